// ALSA pieces shared by the recording back ends (waveIn, multichannel driver, microphone array).
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::alsa {

// ALSA prints its own errors on stderr; we report through our own paths. Idempotent.
void SilenceErrors();

// Forgets ALSA's cached configuration, so a changed ~/.asoundrc or ALSA_CONFIG_PATH is read
// again by the next open (tests point ALSA at their own definitions).
void ReloadConfig();

struct CaptureDevice {
    std::string pcm;   // what to open, e.g. "hw:CARD=PCH,DEV=0"
    std::string name;  // UTF-8 description for people, e.g. "HDA Intel PCH: ALC892 Analog"
};

// The machine's capture devices: every PCM device of every card with a capture stream.
// Configuration-only PCMs ("default", "null", plug-ins) are not devices: no card, no device.
std::vector<CaptureDevice> ListCaptureDevices();

// The calls a capture stream makes that tests replace to inject overruns and removal.
struct PcmOps {
    snd_pcm_sframes_t (*readi)(snd_pcm_t*, void*, snd_pcm_uframes_t) = snd_pcm_readi;
    int (*prepare)(snd_pcm_t*) = snd_pcm_prepare;
};
PcmOps& Ops();

// A device that is gone for good, not a recoverable hiccup.
inline bool IsGone(long err) { return err == -ENODEV || err == -EBADFD; }

// One capture stream of interleaved signed 16-bit samples, opened through ALSA's "plug" so
// ALSA converts rate, channels and sample type from whatever the device has.
class Capture {
public:
    Capture() = default;
    ~Capture() { Close(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // 0, or a negative errno (the device refused, is busy, or does not exist).
    // `periodFrames` is a wish: ALSA picks the nearest it supports.
    int Open(const std::string& pcm, unsigned channels, unsigned rate, unsigned periodFrames,
             std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return m_pcm != nullptr; }
    unsigned Channels() const { return m_channels; }
    unsigned Rate() const { return m_rate; }

    // Reads exactly `frames` frames, blocking. An overrun (-EPIPE) or suspend is repaired and
    // counted, and reading goes on: the caller sees a gap, never an error. Returns `frames`, or a
    // negative errno: IsGone() when the device has been removed, else a failure ALSA could not
    // repair.
    long Read(int16_t* out, size_t frames);
    uint64_t Overruns() const { return m_overruns.load(); }

    // From another thread: a Read in progress (or the next one) returns -EINTR within ~50 ms,
    // until ClearAbort.
    void Abort();
    void ClearAbort();

private:
    snd_pcm_t* m_pcm = nullptr;
    unsigned m_channels = 0, m_rate = 0;
    std::atomic<uint64_t> m_overruns{0};
    std::atomic<bool> m_abort{false};
};

// "plug:'NAME'" unless NAME already is a plug PCM: ALSA then converts whatever we ask for.
std::string PlugName(const std::string& pcm);

}  // namespace platform::alsa
