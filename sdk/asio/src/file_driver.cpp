/*
 * Feeds the shared card driver from one of two sources: a WAV file, read as 16-bit interleaved
 * frames and looped, or one sine tone per input channel. For each half, Fill has FillSource write
 * planar doubles in -1..1 into m_source, then Store converts them into each created channel's
 * sample type. On the delivery thread a wall-clock pacer decides when a half is due; with pump
 * set, halves come only when the host calls Pump. Every host call passes through Injected, which
 * counts it in a possibly shared counter array and fails it when a configured fault matches.
 */
#include "file_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace asiodrv {
namespace {

constexpr double kPi = 3.14159265358979323846;

// One sample in -1..1 as the card's sample type.
void Store(unsigned char* dst, int32_t type, double x) {
    // Input is clamped first, and positive full scale is capped one step below the top, so 1.0
    // gives 32767 in 16 bits while -1.0 gives -32768.
    x = std::clamp(x, -1.0, 1.0);
    switch (type) {
    case kInt16LSB: {
        const int16_t v = static_cast<int16_t>(std::lround(std::min(x * 32768.0, 32767.0)));
        std::memcpy(dst, &v, 2);
        break;
    }
    case kInt24LSB: {
        const int32_t v = static_cast<int32_t>(std::lround(std::min(x * 8388608.0, 8388607.0)));
        // Writes the low three bytes of the 32-bit value, least significant first.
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
    // The table is indexed by the Call value as an integer, so its order must match the
    // enumerators.
    return kNames[static_cast<int>(call)];
}

}  // namespace

namespace {

CardDriver::Shape ShapeOf(const FileDriverConfig& config) {
    CardDriver::Shape shape;
    shape.name = config.name;
    // Every file driver names its channels "Input 1", "Input 2" and so on.
    shape.channelPrefix = "Input ";
    shape.outputs = config.outputs;
    shape.minimumSize = config.minimumSize;
    shape.maximumSize = config.maximumSize;
    shape.preferredSize = config.preferredSize;
    shape.granularity = config.granularity;
    shape.badSizeMessage = "buffer size not supported";
    return shape;
}

}  // namespace

FileDriver::FileDriver(FileDriverConfig config)
    : CardDriver(ShapeOf(config), config.inputs, config.rate),
      m_config(std::move(config)),
      m_calls(m_config.counts ? m_config.counts : std::make_shared<CallCounts>()) {}

// Release runs here, before the pacer, reader and scratch buffers used by the delivery thread are
// destroyed.
FileDriver::~FileDriver() { Release(); }

bool FileDriver::Injected(Call call) {
    // Every call is counted, including one that then fails. A fault with nth 0 fails every call of
    // its kind; otherwise only the nth fails, so nth 2 on start fails the second Start alone.
    const int32_t n = ++(*m_calls)[static_cast<size_t>(call)];
    for (const Fault& f : m_config.faults) {
        if (f.call == call && (f.nth == 0 || f.nth == n)) {
            m_error = std::string(CallName(call)) + " failed (injected fault)";
            return true;
        }
    }
    return false;
}

int32_t FileDriver::TypeOf(int32_t channel) const {
    const auto& types = m_config.channelTypes;
    // Per-channel types cover the channels they list; every later channel uses sampleType.
    return channel >= 0 && static_cast<size_t>(channel) < types.size() ? types[channel]
                                                                       : m_config.sampleType;
}

int32_t FileDriver::CallCount(Call call) const { return (*m_calls)[static_cast<size_t>(call)]; }

bool FileDriver::OpenSource(std::string* error) {
    // With a path, the file's channel count and rate replace the configured ones; without one, the
    // configured inputs and rate stand and tones are generated.
    if (!m_config.path.empty()) {
        std::string why;
        if (!m_wav.Open(m_config.path, &why)) {
            *error = "cannot read " + m_config.path + ": " + why;
            return false;
        }
        m_inputs = m_wav.Format().channels;
        m_rate = m_wav.Format().sampleRate;
    }
    // Zero inputs is accepted; only a negative count fails.
    if (m_inputs < 0) {
        *error = "no inputs";
        return false;
    }
    // Each tone starts at phase 0, that is at sin(0).
    m_phase.assign(static_cast<size_t>(m_inputs), 0.0);
    return true;
}

bool FileDriver::Accepts(double rate) const {
    // The current rate is always accepted. When acceptedRates is given, it alone decides the rest.
    // Otherwise a generator takes any rate from 8000 to 192000 and a file takes no other rate.
    if (rate == m_rate) return true;
    if (!m_config.acceptedRates.empty())
        return std::find(m_config.acceptedRates.begin(), m_config.acceptedRates.end(), rate) !=
               m_config.acceptedRates.end();
    return m_config.path.empty() && rate >= 8000 && rate <= 192000;
}

double FileDriver::ReportedRate() {
    const auto& reports = m_config.reportedRates;
    if (reports.empty()) return m_rate;
    // Reports the configured rates in order and then repeats the last; {48000, 44100} gives 48000,
    // 44100, 44100, and so on.
    const size_t i = std::min<size_t>(static_cast<size_t>(m_rateReports), reports.size() - 1);
    ++m_rateReports;
    return reports[i];
}

void FileDriver::BuffersCreated() {
    // Scratch for one half of every input, not only the created channels: 2 inputs by 256 frames
    // make 512 values.
    m_source.assign(static_cast<size_t>(m_inputs) * m_bufferSize, 0.0);
    m_fileFrames.assign(static_cast<size_t>(m_inputs) * m_bufferSize, 0);
}

Result FileDriver::StartSource(bool* threaded) {
    *threaded = !m_config.pump;
    return kOk;
}

Result FileDriver::OutputReady() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kOutputReady)) return kHardwareFault;
    return kOk;
}

bool FileDriver::Pump(int32_t halves) {
    // The demand lock is held across the whole pump, so StopThread returns only after these halves
    // are delivered.
    std::lock_guard<std::mutex> pump(DemandLock());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Pumping a stopped driver, or one that runs its own thread, delivers nothing and returns
        // false.
        if (!m_running || !m_config.pump) return false;
    }
    for (int32_t i = 0; i < halves; ++i) DeliverHalf();
    return true;
}

void FileDriver::BeginRun() {
    // A card keeps the wall clock: halves a late host missed come at once, and beyond what an
    // ALSA card holds (8 periods) they are lost, the position moves past them and the host is
    // asked to resynchronise, as a real card's driver does.
    m_pacer.emplace(
        m_config.timeScale < 0 ? platform::ReadTimeScale("SAYLOOM_TIME_SCALE") : m_config.timeScale,
        platform::Pacer::Late::kWallClock);
}

bool FileDriver::AwaitHalf() {
    // The pacer is given halves per second, for example 48000 / 480 = 100. A positive return
    // counts lost halves; 3 lost 480-frame halves move both the source and the position on by 1440
    // frames before the host is asked to resynchronise.
    const int64_t lost = m_pacer->Wait(m_rate / m_bufferSize);
    if (lost > 0) {
        SkipSource(lost * m_bufferSize);
        m_position += lost * m_bufferSize;
        if (m_callbacks.asioMessage) m_callbacks.asioMessage(kResyncRequest, 0, nullptr, nullptr);
    }
    // Always true, so only m_stop ends this driver's delivery loop.
    return true;
}

// Moves the source on by `frames` frames, as if they had been delivered.
void FileDriver::SkipSource(int64_t frames) {
    if (m_wav.IsOpen()) {
        const int64_t total = static_cast<int64_t>(m_wav.Frames());
        if (total == 0) return;
        // Whole passes through the file are skipped without reading: skipping 10000 frames of a
        // 4000-frame file reads only 2000.
        int64_t left = frames % total;
        bool rewound = false;
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, m_bufferSize));
            const size_t r = m_wav.Read(m_fileFrames.data(), want);
            if (r == 0) {
                // A second empty read in a row, or a failed rewind, ends the skip instead of
                // looping forever.
                if (rewound || !m_wav.Rewind()) return;
                rewound = true;
                continue;
            }
            rewound = false;
            left -= static_cast<int64_t>(r);
        }
        return;
    }
    for (size_t c = 0; c < m_config.tones.size() && c < m_phase.size(); ++c) {
        const double step = 2 * kPi * m_config.tones[c].frequency / m_rate;
        m_phase[c] = std::fmod(m_phase[c] + step * static_cast<double>(frames), 2 * kPi);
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
            // After the end of the file, reading resumes at its start, so a short file loops even
            // within one half.
            const size_t r = m_wav.Read(m_fileFrames.data() + got * inputs, n - got);
            if (r == 0) {
                if (rewound || !m_wav.Rewind()) break;  // an empty file gives silence
                rewound = true;
                continue;
            }
            rewound = false;
            got += r;
        }
        // Frames that were not read are zeroed, so a read that stops early ends in silence.
        std::fill(m_fileFrames.begin() + got * inputs, m_fileFrames.end(), 0);
        for (size_t c = 0; c < inputs; ++c)
            for (size_t i = 0; i < n; ++i)
                m_source[c * n + i] = m_fileFrames[i * inputs + c] / 32768.0;
        return;
    }
    for (size_t c = 0; c < inputs; ++c) {
        double* dst = &m_source[c * n];
        // A channel without a tone, or with amplitude 0, is silent.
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
        // The phase is kept within one turn so it does not grow without bound and lose precision
        // over a long run.
        m_phase[c] = std::fmod(phase, 2 * kPi);
    }
}

void FileDriver::Fill(int32_t half) {
    FillSource();
    const size_t n = static_cast<size_t>(m_bufferSize);
    for (Channel& c : m_channels) {
        const size_t bytes = static_cast<size_t>(SampleBytes(c.type));
        unsigned char* dst = c.halves[half].data();
        // Each created channel reads its input's row; inputs nobody requested are generated but
        // never delivered.
        const double* src = &m_source[static_cast<size_t>(c.channel) * n];
        for (size_t i = 0; i < n; ++i) Store(dst + i * bytes, c.type, src[i]);
    }
}

// Counts each half handed to the host, readable as CallCount(Call::kDeliver).
void FileDriver::Delivered() { ++(*m_calls)[static_cast<size_t>(Call::kDeliver)]; }

}  // namespace asiodrv
