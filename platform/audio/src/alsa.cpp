/*
 * Wraps ALSA for recording: error silencing, configuration reload, a list of hardware capture
 * devices found card by card, and a Capture stream. Capture::Open opens a PCM through PlugName in
 * non-blocking mode and fixes interleaved S16 at the asked channels and rate. Read then loops over
 * the readi hook in Ops(), waiting in 50 ms steps so that an Abort from another thread is noticed,
 * and repairs overruns and suspends in place. Tests replace the pointers in the shared Ops()
 * object to drive Read's error paths; Open's own prepare call goes to ALSA directly.
 */
#include "platform/alsa.h"

#include <fmt/format.h>

#include <mutex>

namespace platform::alsa {

namespace {

void Quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void SilenceErrors() {
    static std::once_flag once;
    // call_once makes repeated calls from any thread install the handler once.
    std::call_once(once, [] { snd_lib_error_set_handler(&Quiet); });
}

// Frees ALSA's global configuration tree, so the next snd_pcm_open or snd_ctl_open parses the
// files again.
void ReloadConfig() { snd_config_update_free_global(); }

PcmOps& Ops() {
    // One object for the process; Read and its repairs go through whatever pointers tests have set
    // here.
    static PcmOps ops;
    return ops;
}

std::string PlugName(const std::string& pcm) {
    // Names starting with "plug" and "default" pass unchanged; others are quoted with quotes and
    // backslashes escaped, so "hw:CARD=PCH,DEV=0" becomes "plug:'hw:CARD=PCH,DEV=0'".
    if (pcm.rfind("plug", 0) == 0 || pcm == "default") return pcm;
    std::string quoted;
    for (char c : pcm) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "plug:'" + quoted + "'";
}

std::vector<CaptureDevice> ListCaptureDevices() {
    SilenceErrors();
    std::vector<CaptureDevice> out;
    int card = -1;
    // snd_card_next moves card from -1 to the first card and sets -1 after the last; a card whose
    // control cannot be opened or queried is skipped.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* cardInfo;
        snd_ctl_card_info_alloca(&cardInfo);
        if (snd_ctl_card_info(ctl, cardInfo) < 0) {
            snd_ctl_close(ctl);
            continue;
        }
        const std::string cardId = snd_ctl_card_info_get_id(cardInfo);
        const std::string cardName = snd_ctl_card_info_get_name(cardInfo);
        int dev = -1;
        while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
            snd_pcm_info_t* pcmInfo;
            snd_pcm_info_alloca(&pcmInfo);
            snd_pcm_info_set_device(pcmInfo, unsigned(dev));
            snd_pcm_info_set_subdevice(pcmInfo, 0);
            snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
            // Subdevice 0 in the capture direction: the query fails for playback-only devices,
            // which are left out.
            if (snd_ctl_pcm_info(ctl, pcmInfo) < 0) continue;  // no capture stream
            // The PCM is named by the card's id rather than its number; the description joins the
            // card and device names.
            out.push_back({fmt::format("hw:CARD={},DEV={}", cardId, dev),
                           fmt::format("{}: {}", cardName, snd_pcm_info_get_name(pcmInfo))});
        }
        snd_ctl_close(ctl);
    }
    return out;
}

int Capture::Open(const std::string& pcm, unsigned channels, unsigned rate, unsigned periodFrames,
                  std::string* error) {
    Close();
    SilenceErrors();
    // Closes any half-configured PCM and maps a non-negative code to -EINVAL, so a failed Open
    // always returns a negative errno.
    auto fail = [&](int rc, const char* what) {
        if (error) *error = fmt::format("{}: {}", what, snd_strerror(rc));
        if (m_pcm) snd_pcm_close(m_pcm);
        m_pcm = nullptr;
        return rc < 0 ? rc : -EINVAL;
    };
    // Non-blocking, so that Abort is seen within one short wait even on a silent device.
    int rc = snd_pcm_open(&m_pcm, PlugName(pcm).c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) {
        m_pcm = nullptr;
        return fail(rc, "open");
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if ((rc = snd_pcm_hw_params_any(m_pcm, hw)) < 0) return fail(rc, "hw params");
    if ((rc = snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail(rc, "access");
    if ((rc = snd_pcm_hw_params_set_format(m_pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
        return fail(rc, "format");
    if ((rc = snd_pcm_hw_params_set_channels(m_pcm, hw, channels)) < 0) return fail(rc, "channels");
    unsigned r = rate;
    if ((rc = snd_pcm_hw_params_set_rate(m_pcm, hw, r, 0)) < 0) return fail(rc, "rate");
    // A zero wish means 100 ms: at 48000 Hz that is 4800 frames, and the buffer asks for 8
    // periods, 38400 frames. The two near calls are not checked, so an unmet wish does not fail
    // the open.
    snd_pcm_uframes_t period = periodFrames ? periodFrames : rate / 10;
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(m_pcm, hw, &period, &dir);
    snd_pcm_uframes_t buffer = period * 8;
    snd_pcm_hw_params_set_buffer_size_near(m_pcm, hw, &buffer);
    if ((rc = snd_pcm_hw_params(m_pcm, hw)) < 0) return fail(rc, "apply hw params");
    if ((rc = snd_pcm_prepare(m_pcm)) < 0) return fail(rc, "prepare");
    m_channels = channels;
    m_rate = rate;
    // A new stream starts with no overruns and forgets any earlier Abort.
    m_overruns = 0;
    m_abort = false;
    return 0;
}

void Capture::Close() {
    if (m_pcm) snd_pcm_close(m_pcm);
    m_pcm = nullptr;
}

void Capture::Abort() { m_abort = true; }

void Capture::ClearAbort() { m_abort = false; }

long Capture::Read(int16_t* out, size_t frames) {
    if (!m_pcm) return -EBADFD;
    size_t done = 0;
    int failures = 0;
    while (done < frames) {
        if (m_abort) return -EINTR;
        const snd_pcm_sframes_t n =
            Ops().readi(m_pcm, out + done * m_channels, snd_pcm_uframes_t(frames - done));
        if (n >= 0) {
            done += size_t(n);
            failures = 0;
            continue;
        }
        if (IsGone(n)) return long(n);
        if (n == -EINTR) continue;
        if (n == -EAGAIN) {
            // An overrun seen by the wait shows again in the next read, which repairs it.
            const int w = snd_pcm_wait(m_pcm, 50);
            if (IsGone(w)) return w;
            // Failed waits and repairs share one counter that progress resets; the 17th in a row
            // without progress ends the read with that error.
            if (w < 0 && ++failures > 16) return w;
            continue;
        }
        if (n == -EPIPE) {
            ++m_overruns;
        } else if (n == -ESTRPIPE) {
            // A suspended device is resumed, polling every 100 ms while it answers -EAGAIN unless
            // aborted; any other result falls through to prepare.
            int rc;
            while ((rc = snd_pcm_resume(m_pcm)) == -EAGAIN && !m_abort) snd_pcm_wait(m_pcm, 100);
            if (rc == 0) continue;
        }
        // Repairs the stream; a device that fails again and again is reported, not spun on.
        const int rc = Ops().prepare(m_pcm);
        if (IsGone(rc)) return rc;
        // A gone or failing prepare returns its own code; when the counter runs out, the read's
        // error, such as -EPIPE, is returned instead.
        if (rc < 0 || ++failures > 16) return rc < 0 ? rc : long(n);
    }
    return long(done);
}

}  // namespace platform::alsa
