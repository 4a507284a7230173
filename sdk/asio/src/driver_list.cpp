// The driver list: what SAYLOOM_ASIO names, or one driver per ALSA sound card.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "alsa_driver.h"
#include "asiodrv/asiodrv.h"
#include "file_driver.h"
#include "platform/alsa.h"
#include "platform/device_selection.h"
#include "platform/pacer.h"

namespace asiodrv {
namespace {

// A listed driver: its display name, and a factory that builds a new driver on each call from
// settings it captured by value.
struct Entry {
    std::string name;
    std::function<std::unique_ptr<Driver>()> make;
};

// entries are built on first use. open holds at most one driver per index, owned here until
// CloseDriver or SetFileDrivers removes it.
struct List {
    std::mutex lock;
    bool built = false;
    std::vector<Entry> entries;
    std::map<int32_t, std::unique_ptr<Driver>> open;
};

List& TheList() {
    static List* list = new List;  // drivers may still be closed by other singletons at exit
    return *list;
}

std::vector<Entry> FromEnvironment() {
    std::vector<Entry> entries;
    // Only the three kinds below produce entries; any other kind leaves the list empty.
    const platform::DeviceSelection selection = platform::ReadDeviceSelection("SAYLOOM_ASIO");
    using Kind = platform::DeviceSelection::Kind;
    if (selection.kind == Kind::File) {
        FileDriverConfig config;
        config.path = selection.text;
        config.name = platform::DeviceFileName(config.path);
        // The config is copied into the factory, so every open builds its own FileDriver from the
        // same settings.
        entries.push_back({config.name, [config] { return std::make_unique<FileDriver>(config); }});
    } else if (selection.kind == Kind::Alsa) {
        const std::string device = selection.text;
        // A named ALSA device uses the device string as its display name as well.
        entries.push_back(
            {device, [device] { return std::make_unique<AlsaDriver>(device, device); }});
    } else if (selection.kind == Kind::Default) {
        // With no selection, there is one entry per capture device, in the order the devices are
        // listed.
        for (const platform::alsa::CaptureDevice& d : platform::alsa::ListCaptureDevices()) {
            const std::string device = d.pcm, name = d.name;
            entries.push_back(
                {name, [device, name] { return std::make_unique<AlsaDriver>(device, name); }});
        }
    }
    return entries;
}

void BuildLocked(List& list) {
    // The caller holds list.lock. The environment is read once and read again only after
    // SetFileDrivers with no configs clears built.
    if (list.built) return;
    list.entries = FromEnvironment();
    list.built = true;
}

}  // namespace

// Bytes per sample for each supported type; any other type gives 0, which CreateBuffers rejects.
int32_t SampleBytes(int32_t type) {
    switch (type) {
    case kInt16LSB: return 2;
    case kInt24LSB: return 3;
    case kInt32LSB:
    case kFloat32LSB: return 4;
    case kFloat64LSB: return 8;
    default: return 0;
    }
}

int32_t DriverCount() {
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    BuildLocked(list);
    return static_cast<int32_t>(list.entries.size());
}

Result DriverName(int32_t index, char* name, int32_t size) {
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    BuildLocked(list);
    // The index is checked before the output buffer. The name is cut to size - 1 bytes and
    // terminated, so a size of 8 gives at most 7 characters.
    if (index < 0 || static_cast<size_t>(index) >= list.entries.size() || !name || size <= 0)
        return kInvalidParameter;
    const std::string& n = list.entries[index].name;
    const size_t len = std::min(static_cast<size_t>(size) - 1, n.size());
    std::memcpy(name, n.data(), len);
    name[len] = '\0';
    return kOk;
}

Result OpenDriver(int32_t index, Driver** driver) {
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    BuildLocked(list);
    if (!driver) return kInvalidParameter;
    *driver = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= list.entries.size()) return kNotPresent;
    // Opening an index that is already open returns the same driver again. The list keeps
    // ownership, so the caller must not delete it.
    auto& slot = list.open[index];
    if (!slot) slot = list.entries[index].make();
    // A factory that returns null leaves the slot empty, so the next open of that index tries
    // again.
    if (!slot) return kNotPresent;
    *driver = slot.get();
    return kOk;
}

Result CloseDriver(int32_t index) {
    List& list = TheList();
    std::unique_ptr<Driver> closing;
    {
        std::lock_guard<std::mutex> guard(list.lock);
        auto it = list.open.find(index);
        // Closing an index that is not open is not an error.
        if (it == list.open.end()) return kOk;
        // The driver is moved into closing and is destroyed when closing goes out of scope.
        closing = std::move(it->second);
        list.open.erase(it);
    }
    return kOk;  // destroyed outside the list's lock: a driver thread may be joined
}

void SetFileDrivers(const std::vector<FileDriverConfig>& configs) {
    List& list = TheList();
    std::map<int32_t, std::unique_ptr<Driver>> closing;
    {
        std::lock_guard<std::mutex> guard(list.lock);
        // Every open driver is swapped out and destroyed after the lock is released, and pointers
        // from OpenDriver then dangle.
        closing.swap(list.open);
        list.entries.clear();
        // No configs sends the list back to the environment on next use. Otherwise the given
        // configs replace the entries, and indexes refer to them.
        if (configs.empty()) {
            list.built = false;
        } else {
            for (const FileDriverConfig& c : configs)
                list.entries.push_back({c.name, [c] { return std::make_unique<FileDriver>(c); }});
            list.built = true;
        }
    }
}

FileDriver* OpenFileDriver(int32_t index) {
    List& list = TheList();
    std::lock_guard<std::mutex> guard(list.lock);
    auto it = list.open.find(index);
    // Null when the index is not open or its driver is not a FileDriver. The pointer stays valid
    // only until that driver is closed.
    return it == list.open.end() ? nullptr : dynamic_cast<FileDriver*>(it->second.get());
}

void SetPacingClockForTest(PaceNow now, PaceSleep sleepUntil) {
    platform::Pacer::SetClockForTest(now, sleepUntil);
}

// Null drivers are accepted: Pump then returns false and CallCount returns 0.
bool Pump(FileDriver* driver, int32_t halves) { return driver && driver->Pump(halves); }

int32_t CallCount(FileDriver* driver, Call call) { return driver ? driver->CallCount(call) : 0; }

int32_t CallCount(const CallCounts& counts, Call call) {
    // Reads one counter, indexed by the call's enumerator value.
    return counts[static_cast<size_t>(call)].load();
}

}  // namespace asiodrv
