// ALSA recording devices behind the waveIn calls.
#include <cerrno>

#include "platform/alsa.h"
#include "wave_in_backend.h"

namespace platform::wavein {

namespace {

// Adapts an ALSA capture to Stream by mapping its error codes onto the cases the worker handles.
class AlsaStream : public Stream {
public:
    alsa::Capture capture;

    long Read(int16_t* out, size_t frames) override {
        const long n = capture.Read(out, frames);
        if (n >= 0) return n;
        // -EINTR becomes kAborted, so the worker loops back without its 10 ms pause; other
        // failures that do not mean a removed device pass through unchanged and are retried.
        if (n == -EINTR) return kAborted;
        if (alsa::IsGone(n)) return kGone;
        return n;
    }
    void Abort() override { capture.Abort(); }
    void Resume() override { capture.ClearAbort(); }
};

// With no selection text, lists every ALSA capture device, named from its name and opened by its
// PCM name. Otherwise each item is taken as a PCM name without checking it. Both paths report two
// channels.
std::vector<Device> Detect(const DeviceSelection& selection) {
    std::vector<Device> out;
    if (selection.text.empty()) {
        for (const alsa::CaptureDevice& c : alsa::ListCaptureDevices()) {
            Device d{};
            MakeDeviceName(c.name.c_str(), d.name);
            d.id = c.pcm;
            d.channels = 2;
            out.push_back(d);
        }
        return out;
    }
    for (const std::string& name : selection.Items()) {
        Device d{};
        MakeDeviceName(name.c_str(), d.name);
        d.id = name;
        d.channels = 2;
        out.push_back(d);
    }
    return out;
}

std::unique_ptr<Stream> Open(const Device& device, int channels, int rate, uint32_t bufferFrames,
                             MMRESULT* error) {
    auto s = std::make_unique<AlsaStream>();
    const int rc = s->capture.Open(device.id, unsigned(channels), unsigned(rate), bufferFrames);
    // EBUSY maps to MMSYSERR_ALLOCATED, EINVAL to WAVERR_BADFORMAT, and any other failure to
    // MMSYSERR_NODRIVER.
    if (rc == 0) return s;
    *error = rc == -EBUSY    ? MMSYSERR_ALLOCATED
             : rc == -EINVAL ? WAVERR_BADFORMAT
                             : MMSYSERR_NODRIVER;
    return nullptr;
}

}  // namespace

const Backend kAlsaBackend = {DeviceSelection::Kind::Alsa, &Detect, &Open};

}  // namespace platform::wavein
