// ALSA recording devices behind the waveIn calls.
#include <cctype>
#include <cerrno>

#include "platform/alsa.h"
#include "wave_in_backend.h"

namespace platform::wavein {

namespace {

class AlsaStream : public Stream {
public:
    alsa::Capture capture;

    long Read(int16_t* out, size_t frames) override {
        const long n = capture.Read(out, frames);
        if (n >= 0) return n;
        if (n == -EINTR) return kAborted;
        if (alsa::IsGone(n)) return kGone;
        return n;
    }
    void Abort() override { capture.Abort(); }
    void Resume() override { capture.ClearAbort(); }
};

std::vector<Device> Detect(const std::string& selection) {
    std::vector<Device> out;
    if (selection.empty()) {
        for (const alsa::CaptureDevice& c : alsa::ListCaptureDevices()) {
            Device d{};
            MakeDeviceName(c.name.c_str(), d.name);
            d.id = c.pcm;
            d.channels = 2;
            out.push_back(d);
        }
        return out;
    }
    // ALSA names have commas of their own ("hw:0,0", "hw:CARD=PCH,DEV=0"): a piece that starts
    // with a digit, or sets a parameter without naming a PCM, continues the name before it.
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= selection.size()) {
        size_t comma = selection.find(',', start);
        if (comma == std::string::npos) comma = selection.size();
        const std::string piece = selection.substr(start, comma - start);
        start = comma + 1;
        const bool continues =
            !names.empty() && !piece.empty() &&
            (isdigit(static_cast<unsigned char>(piece[0])) ||
             (piece.find('=') != std::string::npos && piece.find(':') == std::string::npos));
        if (continues)
            names.back() += "," + piece;
        else if (!piece.empty())
            names.push_back(piece);
    }
    for (const std::string& name : names) {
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
    if (rc == 0) return s;
    *error = rc == -EBUSY    ? MMSYSERR_ALLOCATED
             : rc == -EINVAL ? WAVERR_BADFORMAT
                             : MMSYSERR_NODRIVER;
    return nullptr;
}

}  // namespace

const Backend kAlsaBackend = {"alsa", &Detect, &Open};

}  // namespace platform::wavein
