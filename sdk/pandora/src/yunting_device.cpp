// The array device: records its source on a thread of its own and calls the listener with
// one block per 100 ms. A file source is paced by the wall clock (faster with
// SAYLOOM_TIME_SCALE, as fast as it can with 0); an ALSA source by the device's own clock.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_block.h"
#include "pandora_sdk.h"
#include "platform/alsa.h"
#include "platform/audio_convert.h"
#include "platform/device_selection.h"
#include "platform/pacer.h"
#include "platform/wav.h"

#define PANDORA_EXPORT __attribute__((visibility("default")))

namespace pandora {

namespace {

class Source {
public:
    virtual ~Source() = default;
    virtual int Channels() const = 0;
    // Fills kBlockFrames frames at 16 kHz; false when the source has failed for good.
    virtual bool Read(int16_t* out) = 0;
    virtual void Abort() {}
    // Whether blocks must be paced by the wall clock: a real device delivers at its own rate,
    // and pacing it by ours would overrun it when its clock runs a little fast.
    virtual bool Paced() const { return false; }
};

class FileSource : public Source {
public:
    bool Open(const std::string& path) {
        if (!m_reader.Open(path) || m_reader.Frames() == 0) return false;
        const int ch = m_reader.Format().channels;
        m_channels = ch > kMaxBeams ? kMaxBeams : ch;
        return m_converter.Init(ch, int(m_reader.Format().sampleRate), m_channels, 16000);
    }
    int Channels() const override { return m_channels; }
    bool Paced() const override { return true; }
    bool Read(int16_t* out) override {
        const size_t want = size_t(kBlockFrames) * size_t(m_channels);
        while (m_pending.size() < want) {
            m_chunk.resize(1024 * size_t(m_reader.Format().channels));
            size_t got = m_reader.Read(m_chunk.data(), 1024);
            if (got == 0 &&
                (!m_reader.Rewind() || (got = m_reader.Read(m_chunk.data(), 1024)) == 0))
                return false;
            m_converter.Convert(m_chunk.data(), got, &m_pending);
        }
        std::copy(m_pending.begin(), m_pending.begin() + long(want), out);
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(want));
        return true;
    }

private:
    platform::WavReader m_reader;
    platform::AudioConverter m_converter;
    std::vector<int16_t> m_chunk, m_pending;
    int m_channels = 0;
};

class AlsaSource : public Source {
public:
    bool Open(const std::string& name) {
        return m_capture.Open(name, kAreas, 16000, kBlockFrames) == 0;
    }
    int Channels() const override { return kAreas; }
    bool Read(int16_t* out) override { return m_capture.Read(out, kBlockFrames) == kBlockFrames; }
    void Abort() override { m_capture.Abort(); }

private:
    static constexpr int kAreas = kPandoraAreaCount;
    platform::alsa::Capture m_capture;
};

std::unique_ptr<Source> OpenSource() {
    const platform::DeviceSelection selection = platform::ReadDeviceSelection("SAYLOOM_PANDORA");
    if (selection.kind == platform::DeviceSelection::Kind::File) {
        auto s = std::make_unique<FileSource>();
        if (s->Open(selection.text)) return s;
    } else if (selection.kind == platform::DeviceSelection::Kind::Alsa) {
        auto s = std::make_unique<AlsaSource>();
        if (s->Open(selection.text)) return s;
    }
    return nullptr;
}

class Device final : public YunTingDevice {
public:
    Device(std::unique_ptr<Source> source, YTListener* listener)
        : m_source(std::move(source)), m_listener(listener) {
        m_pacer.SetTimeScale(platform::ReadTimeScale("SAYLOOM_TIME_SCALE"));
    }

    int release(int destroy) override {
        stop();
        if (destroy == 1) delete this;
        return 0;
    }
    int state() override { return m_running ? 1 : 0; }
    // Mic 0 resets every direction; the beams themselves come from the source's channels.
    int setDirection(int, int, int mic) override {
        return mic < 0 || mic > kPandoraAreaCount ? -1 : 0;
    }
    int start() override {
        if (m_thread.joinable()) return -1;
        m_stop = false;
        m_running = true;
        m_pacer.Restart();
        m_thread = std::thread([this] { Run(); });
        return 0;
    }
    int stop() override {
        m_stop = true;
        m_source->Abort();
        if (m_thread.joinable()) m_thread.join();
        m_running = false;
        return 0;
    }

private:
    ~Device() = default;

    void Run() {
        auto block = std::make_unique<DeviceBlock>();
        block->magic = kBlockMagic;
        block->channels = m_source->Channels();
        block->frames = kBlockFrames;
        while (!m_stop) {
            if (m_source->Paced()) m_pacer.Wait(16000.0 / kBlockFrames);
            if (m_stop || !m_source->Read(block->samples)) break;
            m_listener->onAudio(block.get());
        }
        m_running = false;
    }

    std::unique_ptr<Source> m_source;
    YTListener* m_listener;
    // A file source keeps the wall clock, as the device does: blocks a late reader missed come
    // at once, as many as an ALSA device holds.
    platform::Pacer m_pacer{1.0, platform::Pacer::Late::kWallClock};
    std::thread m_thread;
    std::atomic<bool> m_stop{false}, m_running{false};
};

}  // namespace

}  // namespace pandora

extern "C" PANDORA_EXPORT int YunTingDevice_create(YunTingDevice** device, YTListener* listener) {
    if (!device) return -1;
    *device = nullptr;
    if (!listener) return -1;
    platform::alsa::SilenceErrors();
    auto source = pandora::OpenSource();
    if (!source) return -2;
    *device = new pandora::Device(std::move(source), listener);
    return 0;
}
