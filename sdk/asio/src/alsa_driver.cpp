#include "alsa_driver.h"

#include <algorithm>

namespace asiodrv {
namespace {

// A device that accepts any channel count (a plug-in over the null device, a sound server) has
// no inputs of its own; it is used as a stereo card.
constexpr unsigned kUnboundedChannels = 1024;
constexpr int32_t kPreferredSize = 480;

// The device's own input count, or a negative errno when it cannot be opened.
int ProbeInputs(const std::string& device, std::string* error) {
    platform::alsa::SilenceErrors();
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) {
        *error = "cannot open " + device + ": " + snd_strerror(rc);
        return rc;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned minimum = 0, maximum = 0;
    rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc >= 0) rc = snd_pcm_hw_params_get_channels_min(hw, &minimum);
    if (rc >= 0) rc = snd_pcm_hw_params_get_channels_max(hw, &maximum);
    snd_pcm_close(pcm);
    if (rc < 0) {
        *error = "no channels for " + device + ": " + snd_strerror(rc);
        return rc;
    }
    return static_cast<int>(maximum >= kUnboundedChannels ? std::max(2u, minimum) : maximum);
}

}  // namespace

AlsaDriver::AlsaDriver(std::string device, std::string name)
    : CardDriver({std::move(name), "Capture ", 0, 32, 8192, kPreferredSize, 1, "buffer size"}, 0,
                 48000),
      m_device(std::move(device)) {}

AlsaDriver::~AlsaDriver() { Release(); }

bool AlsaDriver::OpenSource(std::string* error) {
    const int inputs = ProbeInputs(m_device, error);
    if (inputs < 0) return false;
    m_inputs = inputs;
    return true;
}

bool AlsaDriver::Accepts(double rate) const {
    return rate >= 8000 && rate <= 192000 && rate == static_cast<unsigned>(rate);
}

// A rate no card takes is refused before the driver is asked whether it is ready.
Result AlsaDriver::SetSampleRate(double rate) {
    if (!Accepts(rate)) {
        std::lock_guard<std::mutex> guard(m_lock);
        return Fail(kNoClock, "rate not supported");
    }
    return CardDriver::SetSampleRate(rate);
}

// The stream itself opens with Start, when the rate is final.
void AlsaDriver::BuffersCreated() {
    m_frames.assign(static_cast<size_t>(m_bufferSize) * m_inputs, 0);
}

Result AlsaDriver::StartSource(bool* threaded) {
    std::string why;
    if (m_capture.Open(m_device, static_cast<unsigned>(m_inputs), static_cast<unsigned>(m_rate),
                       static_cast<unsigned>(m_bufferSize), &why) < 0)
        return Fail(kHardwareFault, "cannot start " + m_device + ": " + why);
    // A reopened stream counts its halves from its own start.
    m_half = 0;
    m_position = 0;
    *threaded = true;
    return kOk;
}

void AlsaDriver::Interrupt() { m_capture.Abort(); }

void AlsaDriver::Stopped() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_capture.Close();
}

// false once the device failed for good.
bool AlsaDriver::AwaitHalf() {
    return m_capture.Read(m_frames.data(), static_cast<size_t>(m_bufferSize)) >= 0;
}

void AlsaDriver::Fill(int32_t half) {
    const size_t inputs = static_cast<size_t>(m_inputs);
    const size_t n = static_cast<size_t>(m_bufferSize);
    for (Channel& c : m_channels) {
        int16_t* dst = reinterpret_cast<int16_t*>(c.halves[half].data());
        const int16_t* src = m_frames.data() + c.channel;
        for (size_t i = 0; i < n; ++i) dst[i] = src[i * inputs];
    }
}

}  // namespace asiodrv
