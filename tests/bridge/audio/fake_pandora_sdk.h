// An array SDK of the tests' own: it records every call, answers as told, and its device can
// run a thread that delivers audio blocks the way the real device does.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/pandora.h"

namespace fakesdk {

// Process-wide fake state reached through S(). `calls` is guarded by `lock` because the device
// thread and test threads both record. Tests set the other fields to steer answers.
struct State {
    std::mutex lock;
    std::vector<std::string> calls;
    // A nonzero value is returned instead of a handle or device. On that path the out-parameter is
    // left untouched.
    int createResult = 0, getHandleResult = 0, mcpResult = 0;
    int mcpCount = -1;
    // The value this returns becomes the result of the SDK's direction call.
    std::function<int(int centre, int width)> direction = [](int, int) { return 0; };
    // What the processing steps write: ready flag, delivered count, byte counts.
    int32_t ready = 1600;
    int32_t delivered = 6;
    // One byte count per output area, copied into the MCP output at kPandoraCountsOffset.
    int32_t counts[6] = {3200, 3200, 3200, 3200, 3200, 3200};
    std::atomic<bool> deviceThread{false};  // start() runs a delivering thread
    // The create call sets this. The device thread calls through it, so it must be set before
    // start.
    YTListener* listener = nullptr;

    void Call(const std::string& c) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
    // Returns a copy taken under the lock, so callers can inspect calls while other threads keep
    // recording.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

// Allocated once and never freed, so it stays valid during static destruction and while late
// threads still run.
inline State& S() {
    static State* s = new State;
    return *s;
}

// Restores every field's defaults under the lock, except `listener`, which keeps the last value
// create stored.
inline void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.clear();
    s.createResult = s.getHandleResult = s.mcpResult = 0;
    s.mcpCount = -1;
    s.direction = [](int, int) { return 0; };
    s.ready = 1600;
    s.delivered = 6;
    for (int32_t& c : s.counts) c = 3200;
    s.deviceThread = false;
}

// `release` records the call, stops any delivering thread, and deletes the device when `destroy`
// is 1. The private destructor leaves `release` as the only way to destroy it.
class Device final : public YunTingDevice {
public:
    int release(int destroy) override {
        S().Call("release " + std::to_string(destroy));
        // The thread is joined before a possible `delete this`, so it never runs on a freed
        // device.
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        if (destroy == 1) delete this;
        return 0;
    }
    int state() override { return 0; }
    int setDirection(int centre, int width, int mic) override {
        S().Call("device direction " + std::to_string(centre) + " " + std::to_string(width) + " " +
                 std::to_string(mic));
        return 0;
    }
    int start() override {
        S().Call("start");
        if (S().deviceThread) {
            m_stop = false;
            // The delivering thread calls onAudio back to back, with no pacing, until m_stop is
            // set.
            m_thread = std::thread([this] {
                // A 16-byte static block, so every callback sees the same bytes at the same
                // address.
                static const char block[16] = "audio";
                while (!m_stop) S().listener->onAudio(block);
            });
        }
        return 0;
    }
    // After stop has joined the thread, a later release finds nothing joinable.
    int stop() override {
        S().Call("stop");
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return 0;
    }

private:
    ~Device() = default;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Only the addresses matter: they serve as the array and MCP handles, and the functions below
// compare against them to spot a wrong handle.
int handleA, handleM;

// Aggregate initialisation, so the lambdas must follow the order of PandoraSdk's members. In order
// they are: create, array handle, MCP handle, direction, finish, array process, MCP process, free
// array, free MCP.
inline const ASR::PandoraSdk& Sdk() {
    static const ASR::PandoraSdk sdk = {
        [](YunTingDevice** d, YTListener* l) {
            S().Call("create");
            S().listener = l;
            if (S().createResult != 0) return S().createResult;
            *d = new Device;
            return 0;
        },
        [](PandoraHandle* h, const char* ini) {
            S().Call(std::string("array handle ") + ini);
            if (S().getHandleResult != 0) return S().getHandleResult;
            *h = &handleA;
            return 0;
        },
        [](PandoraHandle* h, const char* ini, int count) {
            S().Call(std::string("mcp handle ") + ini + " " + std::to_string(count));
            if (S().mcpResult != 0) return S().mcpResult;
            *h = &handleM;
            return 0;
        },
        [](PandoraHandle h, int centre, int width) {
            S().Call("direction " + std::to_string(centre) + " " + std::to_string(width) +
                     (h == &handleA ? "" : " bad handle"));
            return S().direction(centre, width);
        },
        [](PandoraHandle h) {
            S().Call(h == &handleA ? "finish" : "finish bad handle");
            return 0;
        },
        [](PandoraHandle h, const void*, void* record) {
            // Writes the 4-byte `ready` value at kPandoraProcessReadyOffset in the record and
            // returns -1 for a wrong handle.
            if (h != &handleA) return -1;
            const int32_t ready = S().ready;
            std::memcpy(static_cast<char*>(record) + kPandoraProcessReadyOffset, &ready, 4);
            return 0;
        },
        [](PandoraHandle h, const void*, void* out) {
            // Fills six kPandoraAreaSize areas with 'a' to 'f'. It writes each count at
            // kPandoraCountsOffset plus 4 times the index, and the delivered count at
            // kPandoraDeliveredOffset.
            if (h != &handleM) return -1;
            char* o = static_cast<char*>(out);
            for (int i = 0; i < 6; ++i) {
                std::memset(o + i * kPandoraAreaSize, 'a' + i, kPandoraAreaSize);
                std::memcpy(o + kPandoraCountsOffset + 4 * i, &S().counts[i], 4);
            }
            const int32_t delivered = S().delivered;
            std::memcpy(o + kPandoraDeliveredOffset, &delivered, 4);
            return 0;
        },
        [](PandoraHandle* h) {
            S().Call(*h == &handleA ? "free array" : "free array bad handle");
            *h = nullptr;
            return 0;
        },
        [](PandoraHandle* h) {
            S().Call(*h == &handleM ? "free mcp" : "free mcp bad handle");
            *h = nullptr;
            return 0;
        },
    };
    return sdk;
}

// Installs the fake for the fixture's lifetime; the array is closed at the end.
class Installed {
public:
    // Resets state before installing, so each fixture starts from the defaults.
    Installed() {
        Reset();
        ASR::Pandora::SetSdkForTest(&Sdk());
    }
    ~Installed() {
        // The array is closed while the fake is still installed, so Close's SDK calls reach the
        // fake.
        ASR::Pandora::Instance().Close();
        ASR::Pandora::SetSdkForTest(nullptr);
    }
};

}  // namespace fakesdk
