// File devices: a WAV file recorded as if a microphone heard it, converted to the format asked
// as the Windows audio engine converts for a waveIn client, looped, and paced like a device.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/audio_convert.h"
#include "platform/pacer.h"
#include "platform/wav.h"
#include "wave_in_backend.h"

namespace platform::wavein {

namespace {

class FileStream : public Stream {
public:
    bool Open(const std::string& path, int channels, int rate, MMRESULT* error) {
        if (!m_reader.Open(path) || m_reader.Frames() == 0) {
            *error = MMSYSERR_NODRIVER;
            return false;
        }
        const WavFormat& f = m_reader.Format();
        if (!m_converter.Init(f.channels, int(f.sampleRate), channels, rate)) {
            *error = WAVERR_BADFORMAT;
            return false;
        }
        m_rate = rate;
        m_pacer.SetTimeScale(ReadTimeScale(TimeScaleVariable().c_str()));
        return true;
    }

    long Read(int16_t* out, size_t frames) override {
        if (m_abort) return kAborted;
        m_pacer.Wait(double(m_rate) / double(frames));
        if (m_abort) return kAborted;
        const size_t want = frames * size_t(m_converter.OutChannels());
        while (m_pending.size() - m_taken < want) {
            if (m_taken > 0) {
                m_pending.erase(m_pending.begin(), m_pending.begin() + long(m_taken));
                m_taken = 0;
            }
            m_chunk.resize(1024 * size_t(m_converter.InChannels()));
            size_t got = m_reader.Read(m_chunk.data(), 1024);
            if (got == 0) {  // the end: on from the start, through the same converter
                if (!m_reader.Rewind() || (got = m_reader.Read(m_chunk.data(), 1024)) == 0)
                    return kGone;
            }
            m_converter.Convert(m_chunk.data(), got, &m_pending);
        }
        std::copy(m_pending.begin() + long(m_taken), m_pending.begin() + long(m_taken + want), out);
        m_taken += want;
        return long(frames);
    }

    void Abort() override { m_abort = true; }
    void Resume() override {
        m_abort = false;
        m_pacer.Restart();
    }

private:
    WavReader m_reader;
    AudioConverter m_converter;
    // A device keeps the wall clock: buffers a late reader missed come at once; those beyond
    // what an ALSA device holds (8 periods) are never delivered.
    Pacer m_pacer{1.0, Pacer::Late::kWallClock};
    int m_rate = 0;
    std::vector<int16_t> m_chunk, m_pending;
    size_t m_taken = 0;
    std::atomic<bool> m_abort{false};
};

std::vector<Device> Detect(const DeviceSelection& selection) {
    std::vector<Device> out;
    for (const std::string& path : selection.Items()) {
        WavReader r;
        if (!r.Open(path) || r.Frames() == 0) continue;
        Device d{};
        MakeDeviceName(DeviceFileName(path).c_str(), d.name);
        d.id = path;
        d.channels = r.Format().channels > 2 ? 2 : r.Format().channels;
        out.push_back(d);
    }
    return out;
}

std::unique_ptr<Stream> Open(const Device& device, int channels, int rate, uint32_t,
                             MMRESULT* error) {
    auto s = std::make_unique<FileStream>();
    if (!s->Open(device.id, channels, rate, error)) return nullptr;
    return s;
}

}  // namespace

const Backend kFileBackend = {DeviceSelection::Kind::File, &Detect, &Open};

}  // namespace platform::wavein
