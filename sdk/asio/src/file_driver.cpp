#include "file_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/pacer.h"

namespace asiodrv {
namespace {

constexpr double kPi = 3.14159265358979323846;

void CopyText(char* dst, size_t size, const std::string& text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// One sample in -1..1 as the card's sample type.
void Store(unsigned char* dst, int32_t type, double x) {
    x = std::clamp(x, -1.0, 1.0);
    switch (type) {
    case kInt16LSB: {
        const int16_t v = static_cast<int16_t>(std::lround(std::min(x * 32768.0, 32767.0)));
        std::memcpy(dst, &v, 2);
        break;
    }
    case kInt24LSB: {
        const int32_t v = static_cast<int32_t>(std::lround(std::min(x * 8388608.0, 8388607.0)));
        dst[0] = static_cast<unsigned char>(v & 0xff);
        dst[1] = static_cast<unsigned char>((v >> 8) & 0xff);
        dst[2] = static_cast<unsigned char>((v >> 16) & 0xff);
        break;
    }
    case kInt32LSB: {
        const int32_t v =
            static_cast<int32_t>(std::llround(std::min(x * 2147483648.0, 2147483647.0)));
        std::memcpy(dst, &v, 4);
        break;
    }
    case kFloat32LSB: {
        const float v = static_cast<float>(x);
        std::memcpy(dst, &v, 4);
        break;
    }
    case kFloat64LSB: std::memcpy(dst, &x, 8); break;
    default: break;
    }
}

const char* CallName(Call call) {
    static const char* const kNames[] = {
        "init",          "getChannels", "getBufferSize",  "canSampleRate",  "setSampleRate",
        "getSampleRate", "outputReady", "createBuffers",  "getChannelInfo", "getLatencies",
        "start",         "stop",        "disposeBuffers", "deliver"};
    return kNames[static_cast<int>(call)];
}

}  // namespace

FileDriver::FileDriver(FileDriverConfig config)
    : m_config(std::move(config)),
      m_calls(m_config.counts ? m_config.counts : std::make_shared<CallCounts>()) {
    m_inputs = m_config.inputs;
    m_rate = m_config.rate;
}

FileDriver::~FileDriver() { ReleaseBuffers(); }

bool FileDriver::Fails(Call call, const char* what) {
    const int32_t n = ++(*m_calls)[static_cast<size_t>(call)];
    for (const Fault& f : m_config.faults) {
        if (f.call == call && (f.nth == 0 || f.nth == n)) {
            m_error = std::string(what ? what : CallName(call)) + " failed (injected fault)";
            return true;
        }
    }
    return false;
}

int32_t FileDriver::TypeOf(int32_t channel) const {
    const auto& types = m_config.channelTypes;
    return channel >= 0 && static_cast<size_t>(channel) < types.size() ? types[channel]
                                                                       : m_config.sampleType;
}

Result FileDriver::Fail(Result code, const std::string& message) {
    m_error = message;
    return code;
}

int32_t FileDriver::CallCount(Call call) const { return (*m_calls)[static_cast<size_t>(call)]; }

bool FileDriver::Init(void*) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kInit, "init")) return false;
    if (m_init) return true;
    if (!m_config.path.empty()) {
        std::string why;
        if (!m_wav.Open(m_config.path, &why)) {
            m_error = "cannot read " + m_config.path + ": " + why;
            return false;
        }
        m_inputs = m_wav.Format().channels;
        m_rate = m_wav.Format().sampleRate;
    }
    if (m_inputs < 0) {
        m_error = "no inputs";
        return false;
    }
    m_phase.assign(static_cast<size_t>(m_inputs), 0.0);
    m_init = true;
    m_error.clear();
    return true;
}

void FileDriver::GetDriverName(char name[32]) {
    std::lock_guard<std::mutex> guard(m_lock);
    CopyText(name, 32, m_config.name);
}

void FileDriver::GetErrorMessage(char message[124]) {
    std::lock_guard<std::mutex> guard(m_lock);
    CopyText(message, 124, m_error);
}

Result FileDriver::GetChannels(int32_t* inputs, int32_t* outputs) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kGetChannels, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (inputs) *inputs = m_inputs;
    if (outputs) *outputs = m_config.outputs;
    return kOk;
}

Result FileDriver::GetLatencies(int32_t* input, int32_t* output) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kGetLatencies, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    const int32_t size = m_bufferSize ? m_bufferSize : m_config.preferredSize;
    if (input) *input = size;
    if (output) *output = size;
    return kOk;
}

Result FileDriver::GetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                 int32_t* granularity) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kGetBufferSize, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (minimum) *minimum = m_config.minimumSize;
    if (maximum) *maximum = m_config.maximumSize;
    if (preferred) *preferred = m_config.preferredSize;
    if (granularity) *granularity = m_config.granularity;
    return kOk;
}

bool FileDriver::Accepts(double rate) const {
    if (rate == m_rate) return true;
    if (!m_config.acceptedRates.empty())
        return std::find(m_config.acceptedRates.begin(), m_config.acceptedRates.end(), rate) !=
               m_config.acceptedRates.end();
    return m_config.path.empty() && rate >= 8000 && rate <= 192000;
}

Result FileDriver::CanSampleRate(double rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kCanSampleRate, nullptr)) return kHardwareFault;
    return Accepts(rate) ? kOk : kNoClock;
}

Result FileDriver::GetSampleRate(double* rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kGetSampleRate, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!rate) return Fail(kInvalidParameter, "no rate");
    const auto& reports = m_config.reportedRates;
    if (reports.empty()) {
        *rate = m_rate;
    } else {
        const size_t i = std::min<size_t>(static_cast<size_t>(m_rateReports), reports.size() - 1);
        *rate = reports[i];
        ++m_rateReports;
    }
    return kOk;
}

Result FileDriver::SetSampleRate(double rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kSetSampleRate, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!Accepts(rate)) return Fail(kNoClock, "rate not supported");
    if (m_running) return Fail(kInvalidMode, "running");
    m_rate = rate;
    return kOk;
}

Result FileDriver::GetChannelInfo(ChannelInfo* info) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kGetChannelInfo, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!info || !info->isInput || info->channel < 0 || info->channel >= m_inputs)
        return Fail(kInvalidParameter, "no such input");
    info->isActive = 0;
    for (const Channel& c : m_channels)
        if (c.channel == info->channel) info->isActive = 1;
    info->channelGroup = 0;
    info->type = TypeOf(info->channel);
    CopyText(info->name, sizeof info->name, "Input " + std::to_string(info->channel + 1));
    return kOk;
}

Result FileDriver::CreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                 const Callbacks* callbacks) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kCreateBuffers, nullptr)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!m_channels.empty()) return Fail(kInvalidMode, "buffers already created");
    if (!infos || count <= 0 || !callbacks) return Fail(kInvalidParameter, "no buffers asked");
    if (bufferSize < m_config.minimumSize || bufferSize > m_config.maximumSize)
        return Fail(kInvalidMode, "buffer size not supported");
    std::vector<Channel> channels;
    for (int32_t i = 0; i < count; ++i) {
        if (!infos[i].isInput || infos[i].channelNum < 0 || infos[i].channelNum >= m_inputs)
            return Fail(kInvalidParameter, "no such input");
        Channel c;
        c.channel = infos[i].channelNum;
        c.type = TypeOf(c.channel);
        const int32_t bytes = SampleBytes(c.type);
        if (bytes == 0) return Fail(kInvalidMode, "sample type not supported");
        c.halves[0].assign(static_cast<size_t>(bufferSize) * bytes, 0);
        c.halves[1].assign(static_cast<size_t>(bufferSize) * bytes, 0);
        channels.push_back(std::move(c));
    }
    m_channels = std::move(channels);
    for (int32_t i = 0; i < count; ++i) {
        infos[i].buffers[0] = m_channels[i].halves[0].data();
        infos[i].buffers[1] = m_channels[i].halves[1].data();
    }
    m_bufferSize = bufferSize;
    m_callbacks = *callbacks;
    m_timeInfo =
        m_callbacks.asioMessage &&
        m_callbacks.asioMessage(kSelectorSupported, kSupportsTimeInfo, nullptr, nullptr) == 1 &&
        m_callbacks.asioMessage(kSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    if (m_timeInfo && !m_callbacks.bufferSwitchTimeInfo) m_timeInfo = false;
    m_source.assign(static_cast<size_t>(m_inputs) * bufferSize, 0.0);
    m_fileFrames.assign(static_cast<size_t>(m_inputs) * bufferSize, 0);
    m_half = 0;
    m_position = 0;
    return kOk;
}

Result FileDriver::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kStart, nullptr)) return kHardwareFault;
    if (m_channels.empty()) return Fail(kInvalidMode, "no buffers");
    if (m_running) return kOk;
    m_running = true;
    m_stop = false;
    if (!m_config.pump) m_thread = std::thread([this] { Run(); });
    return kOk;
}

Result FileDriver::Stop() {
    std::unique_lock<std::mutex> guard(m_lock);
    if (Fails(Call::kStop, nullptr)) return kHardwareFault;
    guard.unlock();
    return StopLocked();
}

// Ends delivery: once it returns, no callback runs.
Result FileDriver::StopLocked() {
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running) return kOk;
        m_stop = true;
        m_running = false;
        t = std::move(m_thread);
    }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stopped from its own callback: it ends after this half
        else
            t.join();
    }
    std::lock_guard<std::mutex> wait(m_pumpLock);
    return kOk;
}

Result FileDriver::DisposeBuffers() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (Fails(Call::kDisposeBuffers, nullptr)) return kHardwareFault;
    }
    return ReleaseBuffers();
}

Result FileDriver::ReleaseBuffers() {
    StopLocked();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_channels.empty()) return Fail(kInvalidMode, "no buffers");
    m_channels.clear();
    m_callbacks = Callbacks{};
    m_bufferSize = 0;
    return kOk;
}

Result FileDriver::OutputReady() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Fails(Call::kOutputReady, nullptr)) return kHardwareFault;
    return kOk;
}

bool FileDriver::Pump(int32_t halves) {
    std::lock_guard<std::mutex> pump(m_pumpLock);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running || !m_config.pump) return false;
    }
    for (int32_t i = 0; i < halves; ++i) DeliverHalf();
    return true;
}

void FileDriver::Run() {
    platform::Pacer pacer(m_config.timeScale < 0 ? platform::ReadTimeScale("SAYLOOM_TIME_SCALE")
                                                 : m_config.timeScale);
    while (!m_stop) {
        pacer.Wait(m_rate / m_bufferSize);
        if (m_stop) break;
        DeliverHalf();
    }
}

// The source's next half, planar in m_source.
void FileDriver::FillSource() {
    const size_t n = static_cast<size_t>(m_bufferSize);
    const size_t inputs = static_cast<size_t>(m_inputs);
    if (m_wav.IsOpen()) {
        size_t got = 0;
        bool rewound = false;
        while (got < n) {
            const size_t r = m_wav.Read(m_fileFrames.data() + got * inputs, n - got);
            if (r == 0) {
                if (rewound || !m_wav.Rewind()) break;  // an empty file gives silence
                rewound = true;
                continue;
            }
            rewound = false;
            got += r;
        }
        std::fill(m_fileFrames.begin() + got * inputs, m_fileFrames.end(), 0);
        for (size_t c = 0; c < inputs; ++c)
            for (size_t i = 0; i < n; ++i)
                m_source[c * n + i] = m_fileFrames[i * inputs + c] / 32768.0;
        return;
    }
    for (size_t c = 0; c < inputs; ++c) {
        double* dst = &m_source[c * n];
        if (c >= m_config.tones.size() || m_config.tones[c].amplitude == 0) {
            std::fill(dst, dst + n, 0.0);
            continue;
        }
        const Tone& t = m_config.tones[c];
        const double step = 2 * kPi * t.frequency / m_rate;
        double phase = m_phase[c];
        for (size_t i = 0; i < n; ++i) {
            dst[i] = t.amplitude * std::sin(phase);
            phase += step;
        }
        m_phase[c] = std::fmod(phase, 2 * kPi);
    }
}

void FileDriver::DeliverHalf() {
    FillSource();
    const size_t n = static_cast<size_t>(m_bufferSize);
    for (Channel& c : m_channels) {
        const size_t bytes = static_cast<size_t>(SampleBytes(c.type));
        unsigned char* dst = c.halves[m_half].data();
        const double* src = &m_source[static_cast<size_t>(c.channel) * n];
        for (size_t i = 0; i < n; ++i) Store(dst + i * bytes, c.type, src[i]);
    }
    if (m_timeInfo) {
        Time t{};
        t.timeInfo.speed = 1;
        t.timeInfo.systemTimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        t.timeInfo.samplePosition = m_position;
        t.timeInfo.sampleRate = m_rate;
        m_callbacks.bufferSwitchTimeInfo(&t, m_half, 1);
    } else if (m_callbacks.bufferSwitch) {
        m_callbacks.bufferSwitch(m_half, 1);
    }
    m_position += m_bufferSize;
    m_half ^= 1;
    ++(*m_calls)[static_cast<size_t>(Call::kDeliver)];
}

}  // namespace asiodrv
