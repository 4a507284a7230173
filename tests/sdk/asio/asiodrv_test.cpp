/*
 * Tests the asiodrv driver contract against two back ends: a multichannel WAV file, and an ALSA
 * capture device built from a test .asoundrc. It also tests the file driver's pacing when a host
 * stalls, and the driver list's names and indexes. Each parameterised test builds a Backend,
 * points the driver-list environment variable at it, and resets the file-driver list, so
 * DriverCount and OpenDriver see only that driver. The driver calls the free callbacks from its
 * own thread. They copy each channel's half into g_capture under its mutex until every channel
 * holds `wanted` samples, while the test thread polls Full.
 */
#include "asiodrv/asiodrv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "asoundrc.h"
#include "platform/alsa.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

// What the callbacks saw: every created channel's samples of every delivered half, in order,
// until `wanted` samples a channel.
struct Capture {
    // Guards infos, size, channels and wanted between the test thread and the driver's callback
    // thread; the atomic counters below are read without it.
    std::mutex lock;
    // The very array passed to CreateBuffers, so the buffer pointers the driver stores in it are
    // the ones Take reads; it must not be reassigned while the driver runs.
    std::vector<asiodrv::BufferInfo> infos;
    // Frames per half, equal to the size given to CreateBuffers; Take copies this many int16
    // samples from each half.
    int32_t size = 0;
    // One sample vector per entry of infos, at the same index.
    std::vector<std::vector<int16_t>> channels;
    // Take stops appending to a channel once it holds this many; a whole half is appended each
    // time, so a channel may end above it.
    size_t wanted = 0;
    // Counts which switch callback the driver used; the tests require one kind only, depending on
    // takesTimeInfo.
    std::atomic<int> timeInfoSwitches{0};
    std::atomic<int> plainSwitches{0};
    // What OnMessage answers when the driver asks whether the host takes time info; TearDown sets
    // it back to true.
    std::atomic<bool> takesTimeInfo{true};

    // True once every channel has reached wanted; with no channels at all it is true at once.
    bool Full() {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& c : channels)
            if (c.size() < wanted) return false;
        return true;
    }
};
// One global, because the callbacks are plain function pointers that carry no context.
Capture g_capture;

// `half` picks buffers[0] or buffers[1]; channels already full are skipped, so halves arriving
// after the target leave them unchanged.
void Take(int32_t half) {
    std::lock_guard<std::mutex> guard(g_capture.lock);
    for (size_t c = 0; c < g_capture.infos.size(); ++c) {
        auto& out = g_capture.channels[c];
        if (out.size() >= g_capture.wanted) continue;
        // Read as int16 because the test checks that each channel reports kInt16LSB.
        const auto* s = static_cast<const int16_t*>(g_capture.infos[c].buffers[half]);
        out.insert(out.end(), s, s + g_capture.size);
    }
}

// Ignores the Time it is given and returns nullptr.
asiodrv::Time* OnTimeInfo(asiodrv::Time*, int32_t half, int32_t) {
    ++g_capture.timeInfoSwitches;
    Take(half);
    return nullptr;
}
// Called only for a host that told the driver it does not take time info.
void OnSwitch(int32_t half, int32_t) {
    ++g_capture.plainSwitches;
    Take(half);
}
void OnRate(double) {}
// Asked through kSelectorSupported, it claims support only for the kSupportsTimeInfo query; asked
// kSupportsTimeInfo itself, it answers takesTimeInfo; any other selector gets 0.
int32_t OnMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == asiodrv::kSelectorSupported) return value == asiodrv::kSupportsTimeInfo;
    return selector == asiodrv::kSupportsTimeInfo ? g_capture.takesTimeInfo.load() : 0;
}
const asiodrv::Callbacks kCallbacks{OnSwitch, OnRate, OnMessage, OnTimeInfo};

// A back end as the list offers it (SAYLOOM_ASIO's value), with the tones its inputs carry.
struct Backend {
    // "file:<path>" or "alsa:card6", written into the environment by SetUp.
    std::string selection;
    // Keeps the WAV file's directory alive until TearDown resets the Backend.
    std::unique_ptr<testsupport::TempDir> dir;
    // Owns the temporary HOME holding .asoundrc; destroying it restores HOME.
    std::unique_ptr<testsupport::AsoundRc> rc;
    // Expected samples per input, indexed by channel, compared bit for bit with what the callbacks
    // captured.
    std::vector<std::vector<int16_t>> tones;
    int rate = 0;
};

constexpr int kRate = 16000;
constexpr int kInputs = 6;
// 16000 / 10 = 1600 frames, 0.1 s, the same length as the WAV that FileBackend writes.
constexpr size_t kFrames = kRate / 10;

// Tone c is at 500 + 500·c Hz, from 500 Hz up to 3000 Hz; for example 500 Hz over 1600 frames at
// 16 kHz is exactly 50 periods.
std::vector<std::vector<int16_t>> Tones() {
    std::vector<std::vector<int16_t>> t;
    // Whole periods in kFrames, so the file driver's loop is seamless.
    for (int c = 0; c < kInputs; ++c) t.push_back(testsupport::Tone(500 + 500 * c, kRate, kFrames));
    return t;
}

// SAYLOOM_ASIO=file: a multichannel WAV file.
void FileBackend(Backend& b) {
    b.dir = std::make_unique<testsupport::TempDir>();
    b.tones = Tones();
    b.rate = kRate;
    // Must match the frequencies in Tones, since the samples read from this file are compared with
    // b.tones.
    std::vector<double> freqs;
    for (int c = 0; c < kInputs; ++c) freqs.push_back(500 + 500 * c);
    // 0.1 s at kRate is kFrames frames per channel.
    const std::string path = testsupport::WriteToneWav(*b.dir / "desk.wav", freqs, kRate, 0.1);
    b.selection = "file:" + path;
}

// SAYLOOM_ASIO=alsa: a device of six inputs read through ALSA's file plug-in. A card has as many
// inputs as its hardware: "multi" fixes the count as a card does.
void AlsaBackend(Backend& b) {
    // The AsoundRc comes first: its temporary directory becomes HOME on Install, and the card6
    // definition is appended to the .asoundrc there.
    b.rc = std::make_unique<testsupport::AsoundRc>();
    b.tones = Tones();
    b.rate = kRate;
    // Defines the plug PCM "tones", which delivers the six interleaved tones and then silence.
    b.rc->AddCapture("tones", testsupport::Interleave(b.tones), kInputs, kRate);
    b.rc->Install();
    // Appends to the file Install has just written, so "tones" and card6 end up in one
    // configuration.
    std::ofstream f(b.rc->Home() + "/.asoundrc", std::ios::app);
    // A multi PCM that binds channel c to slave channel c, so the device reports exactly kInputs
    // channels.
    f << "pcm.card6 {\n  type multi\n  slaves.a { pcm \"tones\" channels " << kInputs
      << " }\n  bindings {\n";
    for (int c = 0; c < kInputs; ++c) f << "    " << c << " { slave a channel " << c << " }\n";
    f << "  }\n}\n";
    f.close();
    // ALSA keeps its parsed configuration; reloading makes it read the new HOME's .asoundrc.
    platform::alsa::ReloadConfig();
    b.selection = "alsa:card6";
}

// The parameter is the function that builds the back end for the test.
class DriverContract : public ::testing::TestWithParam<void (*)(Backend&)> {
protected:
    void SetUp() override {
        // The order matters: the back end must exist, then the environment variable is set, and
        // only then does clearing the file-driver list make the driver rebuild its list from it.
        GetParam()(backend);
        m_asio.Set(backend.selection.c_str());
        asiodrv::SetFileDrivers({});  // the list read anew from SAYLOOM_ASIO
    }
    void TearDown() override {
        // Closes driver 0 in case a test left it open, before the list is cleared for the next
        // test.
        asiodrv::CloseDriver(0);
        asiodrv::SetFileDrivers({});
        // Destroying the Backend removes its files and restores HOME; the reload then makes ALSA
        // forget card6.
        backend = Backend{};
        platform::alsa::ReloadConfig();
        g_capture.takesTimeInfo = true;
    }
    testsupport::ScopedEnv m_scale{"SAYLOOM_TIME_SCALE", "0"};
    // Unset until SetUp sets the back end's selection; ScopedEnv puts back the previous value
    // afterwards.
    testsupport::ScopedEnv m_asio{"SAYLOOM_ASIO", nullptr};
    Backend backend;
};

TEST_P(DriverContract, DeliversEveryInputUntilStopped) {
    ASSERT_EQ(asiodrv::DriverCount(), 1);
    asiodrv::Driver* d = nullptr;
    ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
    ASSERT_TRUE(d->Init(nullptr));
    int32_t inputs = 0, outputs = -1;
    ASSERT_EQ(d->GetChannels(&inputs, &outputs), asiodrv::kOk);
    EXPECT_EQ(inputs, kInputs);
    // outputs starts at -1, so the check proves the driver wrote 0.
    EXPECT_EQ(outputs, 0);
    ASSERT_EQ(d->SetSampleRate(backend.rate), asiodrv::kOk);
    double rate = 0;
    ASSERT_EQ(d->GetSampleRate(&rate), asiodrv::kOk);
    EXPECT_EQ(rate, backend.rate);
    int32_t minimum, maximum, preferred, granularity;
    ASSERT_EQ(d->GetBufferSize(&minimum, &maximum, &preferred, &granularity), asiodrv::kOk);
    EXPECT_LE(minimum, preferred);
    EXPECT_LE(preferred, maximum);
    // Start must fail while no buffers exist.
    EXPECT_NE(d->Start(), asiodrv::kOk) << "no buffers: no start";

    // Refused buffer requests change nothing.
    std::vector<asiodrv::BufferInfo> infos(kInputs);
    // Each entry is an input (first field 1, against `output`'s 0) on channel i, with both buffer
    // pointers to be filled by the driver.
    for (int i = 0; i < kInputs; ++i) infos[i] = {1, i, {nullptr, nullptr}};
    asiodrv::BufferInfo beyond{1, kInputs, {nullptr, nullptr}}, output{0, 0, {nullptr, nullptr}};
    // Refused in turn: a null array, a zero count, a channel one past the last input, an output
    // channel, a size above maximum, and null callbacks; the later successful CreateBuffers shows
    // none of them left state behind.
    EXPECT_NE(d->CreateBuffers(nullptr, 1, preferred, &kCallbacks), asiodrv::kOk);
    EXPECT_NE(d->CreateBuffers(infos.data(), 0, preferred, &kCallbacks), asiodrv::kOk);
    EXPECT_NE(d->CreateBuffers(&beyond, 1, preferred, &kCallbacks), asiodrv::kOk);
    EXPECT_NE(d->CreateBuffers(&output, 1, preferred, &kCallbacks), asiodrv::kOk);
    EXPECT_NE(d->CreateBuffers(infos.data(), kInputs, maximum + 1, &kCallbacks), asiodrv::kOk);
    EXPECT_NE(d->CreateBuffers(infos.data(), kInputs, preferred, nullptr), asiodrv::kOk);
    {
        std::lock_guard<std::mutex> guard(g_capture.lock);
        // Copied into g_capture before CreateBuffers, so the driver writes the buffer pointers
        // into the array Take reads.
        g_capture.infos = infos;
        g_capture.size = preferred;
        g_capture.channels.assign(kInputs, {});
        g_capture.wanted = kFrames;
        g_capture.timeInfoSwitches = 0;
        g_capture.plainSwitches = 0;
    }
    ASSERT_EQ(d->CreateBuffers(g_capture.infos.data(), kInputs, preferred, &kCallbacks),
              asiodrv::kOk);
    EXPECT_NE(d->CreateBuffers(g_capture.infos.data(), kInputs, preferred, &kCallbacks),
              asiodrv::kOk)
        << "already created";
    // Asks about input channel 3, then about channel kInputs, one past the last, which must fail.
    asiodrv::ChannelInfo info{3, 1, 0, 0, 0, {}};
    ASSERT_EQ(d->GetChannelInfo(&info), asiodrv::kOk);
    EXPECT_EQ(info.type, asiodrv::kInt16LSB);
    EXPECT_EQ(info.isActive, 1);
    info.channel = kInputs;
    EXPECT_NE(d->GetChannelInfo(&info), asiodrv::kOk);

    ASSERT_EQ(d->Start(), asiodrv::kOk);
    // Polls at most 1000 × 5 ms, so a driver that never fills the channels fails after about 5 s
    // instead of hanging.
    for (int i = 0; i < 1000 && !g_capture.Full(); ++i) usleep(5000);
    ASSERT_EQ(d->Stop(), asiodrv::kOk);
    // Synchronous: nothing comes once Stop has returned.
    const int switches = g_capture.timeInfoSwitches;
    usleep(20000);
    EXPECT_EQ(g_capture.timeInfoSwitches, switches);
    EXPECT_EQ(g_capture.plainSwitches, 0) << "a host that takes time info gets only that";
    for (int c = 0; c < kInputs; ++c) {
        std::vector<int16_t> got = g_capture.channels[c];
        ASSERT_GE(got.size(), kFrames);
        // The last half may overshoot kFrames, so only the first kFrames samples are compared; an
        // exact match means no sample was dropped, repeated or converted.
        got.resize(kFrames);
        EXPECT_EQ(got, backend.tones[c]) << "input " << c;
    }
    EXPECT_EQ(d->DisposeBuffers(), asiodrv::kOk);
    // A second dispose and a Start without buffers are both refused.
    EXPECT_NE(d->DisposeBuffers(), asiodrv::kOk);
    EXPECT_NE(d->Start(), asiodrv::kOk);
}

TEST_P(DriverContract, HostWithoutTimeInfoGetsPlainSwitches) {
    asiodrv::Driver* d = nullptr;
    ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
    ASSERT_TRUE(d->Init(nullptr));
    ASSERT_EQ(d->SetSampleRate(backend.rate), asiodrv::kOk);
    // Set before CreateBuffers and Start, so whichever of them asks the host gets false.
    g_capture.takesTimeInfo = false;
    {
        std::lock_guard<std::mutex> guard(g_capture.lock);
        g_capture.infos = {{1, 0, {nullptr, nullptr}}};
        // 480 frames per half, so 3 × 1600 = 4800 samples take exactly 10 halves, more than the
        // 1600 frames the tone lasts.
        g_capture.size = 480;
        g_capture.channels.assign(1, {});
        g_capture.wanted = 3 * kFrames;  // past the end of the file
        g_capture.timeInfoSwitches = 0;
        g_capture.plainSwitches = 0;
    }
    ASSERT_EQ(d->CreateBuffers(g_capture.infos.data(), 1, 480, &kCallbacks), asiodrv::kOk);
    ASSERT_EQ(d->Start(), asiodrv::kOk);
    for (int i = 0; i < 1000 && !g_capture.Full(); ++i) usleep(5000);
    // DisposeBuffers is called while running, without Stop, and must stop the driver itself.
    EXPECT_EQ(d->DisposeBuffers(), asiodrv::kOk) << "stops first";
    EXPECT_GT(g_capture.plainSwitches, 0);
    EXPECT_EQ(g_capture.timeInfoSwitches, 0);
    std::vector<int16_t> got = g_capture.channels[0];
    ASSERT_GE(got.size(), kFrames);
    got.resize(kFrames);
    EXPECT_EQ(got, backend.tones[0]);
}

// Names the instances File and Alsa in the test names.
INSTANTIATE_TEST_SUITE_P(Backends, DriverContract, ::testing::Values(&FileBackend, &AlsaBackend),
                         [](const auto& info) {
                             return std::string(info.param == &FileBackend ? "File" : "Alsa");
                         });

// A host whose callback once takes several periods: the file card keeps the wall clock as a
// card does. It hands over the halves it still holds at once, and past its buffer (8 halves)
// it moves its position over the lost ones and asks the host to resynchronise.
namespace stall {

using Clock = std::chrono::steady_clock;
constexpr int32_t kSize = 160;  // 10 ms at 16 kHz
constexpr auto kPeriod = std::chrono::milliseconds(10);
// The fake clock in nanoseconds; SleepUntil only moves it forward, so the pacer runs as fast as
// the machine allows, and time passes only through its sleeps and the stall below.
std::atomic<int64_t> g_nowNs{0};  // the pacers' clock; sleeping moves it on
std::atomic<int> g_stallPeriods{0};
std::atomic<int> g_resyncs{0};
std::mutex g_lock;
// Filled from the callback thread under g_lock, and read by the test after DisposeBuffers.
std::vector<std::pair<int64_t, int64_t>> g_halves;  // (clock ns, sample position)

Clock::time_point Now() { return Clock::time_point(std::chrono::nanoseconds(g_nowNs.load())); }
// A target already passed returns at once and leaves the clock alone; a later target jumps the
// clock to it.
void SleepUntil(Clock::time_point t) {
    const int64_t ns = std::chrono::nanoseconds(t.time_since_epoch()).count();
    if (ns > g_nowNs) g_nowNs = ns;
}
// Records when each half came and its sample position; at the third half it advances the clock by
// g_stallPeriods periods, as if the callback had taken that long.
asiodrv::Time* OnTimeInfo(asiodrv::Time* t, int32_t, int32_t) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_halves.emplace_back(g_nowNs.load(), t->timeInfo.samplePosition);
    // For example, a stall of 20 moves the clock 200 ms on.
    if (g_halves.size() == 3) g_nowNs += std::chrono::nanoseconds(kPeriod).count() * g_stallPeriods;
    return nullptr;
}
// Counts the driver's resync requests, and answers that the host takes time info.
int32_t OnMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == asiodrv::kResyncRequest) ++g_resyncs;
    if (selector == asiodrv::kSelectorSupported) return value == asiodrv::kSupportsTimeInfo;
    return selector == asiodrv::kSupportsTimeInfo;
}
void OnSwitch(int32_t, int32_t) {}
void OnRate(double) {}
const asiodrv::Callbacks kCallbacks{OnSwitch, OnRate, OnMessage, OnTimeInfo};

}  // namespace stall

TEST(FileDriver, AStalledHostGetsTheMissedHalvesOrAnOverrun) {
    struct Case {
        int stall;        // periods the third callback takes
        int64_t skipped;  // frames the position moves past
        int resyncs;
    };
    // A stall of 5 periods fits within the 8 halves the card holds, so nothing is skipped; a stall
    // of 20 loses 20 − 8 = 12 halves, 12 × 160 = 1920 frames, and one resync.
    for (const Case& c : {Case{5, 0, 0}, Case{20, 12 * stall::kSize, 1}}) {
        stall::g_nowNs = 0;
        stall::g_stallPeriods = c.stall;
        stall::g_resyncs = 0;
        stall::g_halves.clear();
        // Installed before the driver is opened and started, so its pacer uses the fake clock.
        asiodrv::SetPacingClockForTest(&stall::Now, &stall::SleepUntil);
        asiodrv::FileDriverConfig config;
        config.inputs = 1;
        config.rate = 16000;
        config.preferredSize = stall::kSize;
        config.timeScale = 1;
        asiodrv::SetFileDrivers({config});
        asiodrv::Driver* d = nullptr;
        ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
        ASSERT_TRUE(d->Init(nullptr));
        asiodrv::BufferInfo info{1, 0, {nullptr, nullptr}};
        ASSERT_EQ(d->CreateBuffers(&info, 1, stall::kSize, &stall::kCallbacks), asiodrv::kOk);
        ASSERT_EQ(d->Start(), asiodrv::kOk);
        // The clock time the test runs to: stall + 10 periods, for example 150 ms for a stall of
        // 5.
        const int64_t end = std::chrono::nanoseconds(stall::kPeriod).count() * (c.stall + 10);
        // Waits at most about 2 s of real time for the fake clock to reach end.
        for (int i = 0; i < 2000 && stall::g_nowNs < end; ++i) usleep(1000);
        ASSERT_EQ(d->DisposeBuffers(), asiodrv::kOk);
        asiodrv::CloseDriver(0);
        // Puts the real clock back before the next case or test.
        asiodrv::SetPacingClockForTest(nullptr, nullptr);

        // By the clock's end every period has had its half, handed over or skipped.
        int64_t handed = 0, skipped = 0, position = 0;
        // Each half should start where the previous one ended; any gap between the two positions
        // counts as skipped frames.
        for (const auto& [ns, at] : stall::g_halves) {
            // Halves stamped after end are left out; a half stamped exactly at end still counts.
            if (ns > end) break;
            skipped += at - position;
            position = at + stall::kSize;
            ++handed;
        }
        EXPECT_EQ(skipped, c.skipped) << c.stall;
        EXPECT_EQ(stall::g_resyncs, c.resyncs) << c.stall;
        // From 0 to end inclusive there are stall + 11 period starts; for a stall of 5 that is 16
        // × 160 = 2560 frames, handed over or skipped.
        EXPECT_EQ(handed * stall::kSize + skipped, (c.stall + 11) * stall::kSize) << c.stall;
    }
    // Clears the configured file drivers, so later tests build their list from the environment
    // again.
    asiodrv::SetFileDrivers({});
}

class DriverList : public ::testing::Test {
protected:
    // Clears the list so the next test reads the environment anew.
    void TearDown() override { asiodrv::SetFileDrivers({}); }
    testsupport::ScopedEnv m_asio{"SAYLOOM_ASIO", nullptr};
};

TEST_F(DriverList, NamesAndIndexes) {
    testsupport::TempDir dir;
    // A one-channel 500 Hz WAV file named desk.wav.
    const std::string path = testsupport::WriteToneWav(dir / "desk.wav", {500}, kRate, 0.1);
    m_asio.Set(("file:" + path).c_str());
    asiodrv::SetFileDrivers({});
    ASSERT_EQ(asiodrv::DriverCount(), 1);
    // Room for three characters and the terminator, so "desk" has to be cut.
    char name[4];
    ASSERT_EQ(asiodrv::DriverName(0, name, sizeof name), asiodrv::kOk);
    EXPECT_STREQ(name, "des") << "the file's base name, cut to fit";
    // Index 1 is one past the single driver; -1 is below zero; both are refused.
    EXPECT_NE(asiodrv::DriverName(1, name, sizeof name), asiodrv::kOk);
    EXPECT_NE(asiodrv::DriverName(-1, name, sizeof name), asiodrv::kOk);
    asiodrv::Driver* d = nullptr;
    EXPECT_NE(asiodrv::OpenDriver(1, &d), asiodrv::kOk);
    // A failed OpenDriver leaves the output pointer null.
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(asiodrv::OpenDriver(-1, &d), asiodrv::kOk);

    // A file card runs at the file's rate only.
    ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
    ASSERT_TRUE(d->Init(nullptr));
    EXPECT_NE(d->SetSampleRate(48000), asiodrv::kOk);
    double rate = 0;
    ASSERT_EQ(d->GetSampleRate(&rate), asiodrv::kOk);
    EXPECT_EQ(rate, kRate);

    // A missing file still gives a driver to open; only Init fails, and its error message names
    // the file.
    m_asio.Set(("file:" + dir / "missing.wav").c_str());
    asiodrv::SetFileDrivers({});
    ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
    EXPECT_FALSE(d->Init(nullptr));
    char error[124];
    d->GetErrorMessage(error);
    EXPECT_NE(std::string(error).find("missing.wav"), std::string::npos) << error;
}

}  // namespace
