/*
 * Drives one ALSA capture device as a multichannel card with double-buffered 16-bit inputs. Init
 * probes the device's input count. CreateBuffers allocates two halves per requested channel and
 * records the host callbacks. Start opens the capture stream at the current rate and launches a
 * thread. That thread reads one half of interleaved frames at a time, splits them into the
 * channels' halves and calls the host back. Stop and DisposeBuffers end the thread and close the
 * stream. One mutex guards the configuration, while the reader thread only checks an atomic stop
 * flag.
 */
#include "alsa_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace asiodrv {
namespace {

// A device that accepts any channel count (a plug-in over the null device, a sound server) has
// no inputs of its own; it is used as a stereo card.
constexpr unsigned kUnboundedChannels = 1024;
// Reported as the preferred buffer size, and as the latency until buffers exist.
constexpr int32_t kPreferredSize = 480;

void CopyText(char* dst, size_t size, const std::string& text) {
    // Keeps room for the terminator, so `size` must be at least 1; a 40-character text copied into
    // 32 bytes keeps 31 characters and a '\0'.
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// The device's own input count, or a negative errno when it cannot be opened.
int ProbeInputs(const std::string& device, std::string* error) {
    // Opening non-blocking means a device another program holds fails at once instead of stalling
    // the probe.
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
    // A device with min 1 and max 10000 channels counts as 2 inputs. One with min 4 and max 10000
    // counts as 4, and one with max 8 counts as 8.
    return static_cast<int>(maximum >= kUnboundedChannels ? std::max(2u, minimum) : maximum);
}

}  // namespace

AlsaDriver::AlsaDriver(std::string device, std::string name)
    : m_device(std::move(device)), m_name(std::move(name)) {}

AlsaDriver::~AlsaDriver() { DisposeBuffers(); }

Result AlsaDriver::Fail(Result code, const std::string& message) {
    m_error = message;
    return code;
}

bool AlsaDriver::Init(void*) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Repeated Init keeps the first probe's input count.
    if (m_init) return true;
    const int inputs = ProbeInputs(m_device, &m_error);
    if (inputs < 0) return false;
    m_inputs = inputs;
    m_init = true;
    m_error.clear();
    return true;
}

void AlsaDriver::GetDriverName(char name[32]) { CopyText(name, 32, m_name); }

void AlsaDriver::GetErrorMessage(char message[124]) {
    std::lock_guard<std::mutex> guard(m_lock);
    CopyText(message, 124, m_error);
}

Result AlsaDriver::GetChannels(int32_t* inputs, int32_t* outputs) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (inputs) *inputs = m_inputs;
    if (outputs) *outputs = 0;
    return kOk;
}

Result AlsaDriver::GetLatencies(int32_t* input, int32_t* output) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // Once buffers exist, latency equals the buffer size; before that it is kPreferredSize.
    const int32_t size = m_bufferSize ? m_bufferSize : kPreferredSize;
    if (input) *input = size;
    if (output) *output = size;
    return kOk;
}

Result AlsaDriver::GetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                 int32_t* granularity) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (minimum) *minimum = 32;
    if (maximum) *maximum = 8192;
    if (preferred) *preferred = kPreferredSize;
    if (granularity) *granularity = 1;
    return kOk;
}

Result AlsaDriver::CanSampleRate(double rate) {
    // Only whole-number rates in 8000..192000 pass, so 44100 is accepted and 44100.5 gets
    // kNoClock.
    return rate >= 8000 && rate <= 192000 && rate == static_cast<unsigned>(rate) ? kOk : kNoClock;
}

Result AlsaDriver::GetSampleRate(double* rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!rate) return Fail(kInvalidParameter, "no rate");
    *rate = m_rate;
    return kOk;
}

Result AlsaDriver::SetSampleRate(double rate) {
    // CanSampleRate takes no lock, so it runs before this method locks; the lock here only guards
    // writing the error text.
    if (CanSampleRate(rate) != kOk) {
        std::lock_guard<std::mutex> guard(m_lock);
        return Fail(kNoClock, "rate not supported");
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // The stream is opened with the rate at Start, so changing it while running is refused.
    if (m_running) return Fail(kInvalidMode, "running");
    m_rate = rate;
    return kOk;
}

Result AlsaDriver::GetChannelInfo(ChannelInfo* info) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!info || !info->isInput || info->channel < 0 || info->channel >= m_inputs)
        return Fail(kInvalidParameter, "no such input");
    // A channel is active only if CreateBuffers made buffers for it.
    info->isActive = 0;
    for (const Channel& c : m_channels)
        if (c.channel == info->channel) info->isActive = 1;
    info->channelGroup = 0;
    info->type = kInt16LSB;
    CopyText(info->name, sizeof info->name, "Capture " + std::to_string(info->channel + 1));
    return kOk;
}

Result AlsaDriver::CreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                 const Callbacks* callbacks) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!m_channels.empty()) return Fail(kInvalidMode, "buffers already created");
    if (!infos || count <= 0 || !callbacks) return Fail(kInvalidParameter, "no buffers asked");
    if (bufferSize < 32 || bufferSize > 8192) return Fail(kInvalidMode, "buffer size");
    std::vector<Channel> channels;
    for (int32_t i = 0; i < count; ++i) {
        // Every request is checked before anything is kept, so a bad entry leaves the earlier
        // buffers and state untouched.
        if (!infos[i].isInput || infos[i].channelNum < 0 || infos[i].channelNum >= m_inputs)
            return Fail(kInvalidParameter, "no such input");
        Channel c;
        c.channel = infos[i].channelNum;
        // Two bytes per 16-bit sample: a 480-frame half is 960 bytes.
        c.halves[0].assign(static_cast<size_t>(bufferSize) * 2, 0);
        c.halves[1].assign(static_cast<size_t>(bufferSize) * 2, 0);
        channels.push_back(std::move(c));
    }
    // The stream itself opens with Start, when the rate is final.
    m_channels = std::move(channels);
    for (int32_t i = 0; i < count; ++i) {
        // These pointers stay valid until DisposeBuffers clears m_channels, because the vectors
        // are never resized in between.
        infos[i].buffers[0] = m_channels[i].halves[0].data();
        infos[i].buffers[1] = m_channels[i].halves[1].data();
    }
    m_bufferSize = bufferSize;
    m_callbacks = *callbacks;
    // Time-info delivery is used only when the host has both callbacks and answers 1 to both the
    // supported-selector query and kSupportsTimeInfo itself.
    m_timeInfo =
        m_callbacks.asioMessage && m_callbacks.bufferSwitchTimeInfo &&
        m_callbacks.asioMessage(kSelectorSupported, kSupportsTimeInfo, nullptr, nullptr) == 1 &&
        m_callbacks.asioMessage(kSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    // One read's worth of interleaved frames: bufferSize × inputs samples.
    m_frames.assign(static_cast<size_t>(bufferSize) * m_inputs, 0);
    return kOk;
}

Result AlsaDriver::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_channels.empty()) return Fail(kInvalidMode, "no buffers");
    // A second Start while running leaves the existing stream and thread as they are.
    if (m_running) return kOk;
    std::string why;
    if (m_capture.Open(m_device, static_cast<unsigned>(m_inputs), static_cast<unsigned>(m_rate),
                       static_cast<unsigned>(m_bufferSize), &why) < 0)
        return Fail(kHardwareFault, "cannot start " + m_device + ": " + why);
    m_running = true;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return kOk;
}

void AlsaDriver::StopThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running) return;
        m_stop = true;
        m_running = false;
        // Aborting under the lock wakes a Read blocked in Run so the thread can see m_stop and
        // exit.
        m_capture.Abort();
        t = std::move(m_thread);
    }
    // The join happens outside the lock because a callback on the reader thread may itself call
    // Stop, which takes the lock.
    if (t.get_id() == std::this_thread::get_id())
        t.detach();  // stopped from its own callback: it ends after this half
    else if (t.joinable())
        t.join();
    std::lock_guard<std::mutex> guard(m_lock);
    // The stream is closed only after the reader thread has left Read.
    m_capture.Close();
}

Result AlsaDriver::Stop() {
    StopThread();
    return kOk;
}

Result AlsaDriver::DisposeBuffers() {
    // Stopping first ensures the reader thread no longer writes into the halves about to be freed.
    StopThread();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_channels.empty()) return Fail(kInvalidMode, "no buffers");
    m_channels.clear();
    m_callbacks = Callbacks{};
    m_bufferSize = 0;
    return kOk;
}

Result AlsaDriver::OutputReady() { return kNotPresent; }

void AlsaDriver::Run() {
    const size_t inputs = static_cast<size_t>(m_inputs);
    const size_t n = static_cast<size_t>(m_bufferSize);
    int32_t half = 0;
    int64_t position = 0;
    while (!m_stop) {
        // Reads exactly one half, n frames across all inputs, into m_frames.
        const long r = m_capture.Read(m_frames.data(), n);
        if (m_stop || r < 0) break;  // stopped, or the device failed for good
        for (Channel& c : m_channels) {
            int16_t* dst = reinterpret_cast<int16_t*>(c.halves[half].data());
            const int16_t* src = m_frames.data() + c.channel;
            // De-interleaves one channel: with 4 inputs, channel 2 of frame i sits at index i*4+2.
            for (size_t i = 0; i < n; ++i) dst[i] = src[i * inputs];
        }
        if (m_timeInfo) {
            Time t{};
            t.timeInfo.speed = 1;
            t.timeInfo.systemTimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count();
            // Frames delivered before this half: 0 for the first, then bufferSize more for each
            // half.
            t.timeInfo.samplePosition = position;
            t.timeInfo.sampleRate = m_rate;
            m_callbacks.bufferSwitchTimeInfo(&t, half, 1);
        } else if (m_callbacks.bufferSwitch) {
            m_callbacks.bufferSwitch(half, 1);
        }
        position += m_bufferSize;
        // Halves alternate 0, 1, 0 … so the host reads one while the other fills.
        half ^= 1;
    }
}

}  // namespace asiodrv
