/*
 * Drives AudioCapute2 through Init, Start, GetData, Stop and Close, with the device chosen by
 * SAYLOOM_WAVEIN. The device is either a file-backed WAV tone or an ALSA capture from a test
 * .asoundrc. Init names the thread whose queue receives waveIn notices. GetData takes at most one
 * message from the calling thread's queue without waiting, and returns 1 with copied data or -1.
 * Tests Drain the queue after Stop so stale notices do not reach the next test. The ALSA tests
 * swap `readi` to inject -EPIPE or -ENODEV, with ExitRecorder, FakeClock and GlogCapture observing
 * exits, sleeps and log lines.
 */
#include "audio/capture_audio2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "asoundrc.h"
#include "bridge_seams.h"
#include "glog_capture.h"
#include "platform/alsa.h"
#include "platform/thread_messages.h"
#include "platform/wav.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

using ASR::AudioCapute2;
using testsupport::Tone;

// File devices from tones, selected for the test's lifetime.
class FileDevices {
public:
    // Each tone becomes a mono 16 kHz WAV in the temp dir. The comma-joined list is set only after
    // every file exists.
    explicit FileDevices(const std::vector<std::vector<int16_t>>& monoTones) {
        std::string selection = "file:";
        for (size_t i = 0; i < monoTones.size(); ++i) {
            const std::string path = m_dir / ("mic" + std::to_string(i) + ".wav");
            platform::WriteWavFile(path, 1, 16000, monoTones[i]);
            // Two tones give "file:<dir>/mic0.wav,<dir>/mic1.wav". Only the second and later paths
            // get a leading comma.
            selection += (i ? "," : "") + path;
        }
        m_wavein.Set(selection.c_str());
    }

private:
    // m_dir is declared first, so it is destroyed last and the files outlive both variable
    // settings.
    testsupport::TempDir m_dir;
    testsupport::ScopedEnv m_wavein{"SAYLOOM_WAVEIN", nullptr};
    testsupport::ScopedEnv m_scale{"SAYLOOM_TIME_SCALE", "0"};
};

// Polls GetData as the feed thread does until a buffer comes (1) or ten seconds pass (-1).
int NextBlock(AudioCapute2& c, void* buf, uint32_t capacity, uint32_t* got) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (c.GetData(buf, capacity, got) == 1) return 1;
        // Each empty poll sleeps 200 µs, so ten seconds allow tens of thousands of polls.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

// Collects `bytes` of recording, or what came before a poll ran dry.
std::vector<int16_t> Collect(AudioCapute2& c, size_t bytes) {
    std::vector<int16_t> all;
    std::vector<char> buf(32000);
    uint32_t got = 0;
    // `got / 2` turns bytes into 16-bit samples. With `bytes` = 32000 and 3200-byte blocks, this
    // stops after 10 blocks, or 16000 samples. A block that overshoots is kept whole.
    while (all.size() * 2 < bytes && NextBlock(c, buf.data(), uint32_t(buf.size()), &got) == 1) {
        const int16_t* s = reinterpret_cast<const int16_t*>(buf.data());
        all.insert(all.end(), s, s + got / 2);
    }
    return all;
}

// Discards every message left on the current thread's queue, so a later GetData or test starts
// from an empty queue.
void Drain() {
    while (platform::PeekThreadMessage(nullptr)) {
    }
}

// Three channels and 96001 Hz are refused, while 96000 Hz stereo and 8000 Hz are accepted. 0 Hz
// with 0 channels is also accepted. Afterwards a single object shows its block size, its refusal
// of a second Init, and its refusal of Init even after Stop.
TEST(AudioCapute2, InitRefusesWhatTheDeviceCannotTake) {
    struct Case {
        uint32_t rate, channels;
        int want;
    } cases[] = {{16000, 3, -1}, {96001, 1, -1}, {96000, 2, 1}, {8000, 1, 1}, {0, 0, 1}};
    for (const Case& c : cases) {
        AudioCapute2 cap;
        EXPECT_EQ(cap.Init(1, 0, c.rate, c.channels, 16, 3200), c.want)
            << c.rate << " Hz, " << c.channels << " channels";
    }
    AudioCapute2 cap;
    // Before Init the block size is 2048 bytes. Init replaces it with the value passed in.
    EXPECT_EQ(cap.m_uPerSampleSize, 2048u);
    ASSERT_EQ(cap.Init(1, 0, 16000, 1, 16, 3200), 1);
    EXPECT_EQ(cap.m_uPerSampleSize, 3200u);
    EXPECT_EQ(cap.Init(1, 0, 16000, 1, 16, 3200), -1);
    cap.Stop();
    EXPECT_EQ(cap.Init(1, 0, 16000, 1, 16, 3200), -1);  // used once
}

// Start and GetData return -1 before Init. After Init, an empty queue makes GetData return at once
// and leave `got` unchanged. Close returns 1 on each call.
TEST(AudioCapute2, NothingHappensBeforeInitOrWithoutAMessage) {
    AudioCapute2 cap;
    uint32_t got = 7;
    char buf[16] = {};
    EXPECT_EQ(cap.Start(), -1);
    EXPECT_EQ(cap.GetData(buf, sizeof buf, &got), -1);
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 16, 3200), 1);
    // Clears the queue so the GetData below finds no message at all.
    Drain();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(cap.GetData(buf, sizeof buf, &got), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));  // no wait
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(cap.Close(), 1);
    EXPECT_EQ(cap.Close(), 1);
}

// 80000 samples at 16 kHz is 5 s, or 160000 bytes, or exactly 50 blocks of 3200 bytes. Every block
// must be full and the joined samples must equal the tone.
TEST(AudioCapute2, SessionValuesGiveHundredMillisecondBlocksOfTheRecording) {
    const auto tone = Tone(440, 16000, 80000);
    FileDevices devices({tone});
    AudioCapute2 cap;
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 16, 3200), 1);
    ASSERT_EQ(cap.Start(), 1);
    std::vector<char> buf(32000);
    std::vector<int16_t> all;
    int blocks = 0;
    uint32_t got = 0;
    while (blocks < 50 && NextBlock(cap, buf.data(), uint32_t(buf.size()), &got) == 1) {
        ++blocks;
        EXPECT_EQ(got, 3200u);
        const int16_t* s = reinterpret_cast<const int16_t*>(buf.data());
        all.insert(all.end(), s, s + got / 2);
    }
    EXPECT_EQ(blocks, 50);
    EXPECT_EQ(all, tone);  // 10 buffers circulate: nothing lost, nothing doubled
    EXPECT_EQ(cap.Stop(), 1);
    // Clears the notices that Stop may leave behind on this thread's queue.
    Drain();
}

TEST(AudioCapute2, OtherMessagesAreConsumedAndGiveNothing) {
    FileDevices devices({Tone(440, 16000, 16000)});
    AudioCapute2 cap;
    const uint32_t me = platform::CurrentThreadId();
    ASSERT_EQ(cap.Init(me, 0, 16000, 1, 16, 3200), 1);
    Drain();
    char buf[3200];
    uint32_t got = 0;
    // A message that is not a waveIn notice must still be removed from the queue by GetData.
    platform::PostThreadMessage(me, 0x0400, 1, 2);  // not a waveIn notice
    EXPECT_EQ(cap.GetData(buf, sizeof buf, &got), -1);
    EXPECT_FALSE(platform::PeekThreadMessage(nullptr));
}

// The second Start returns -1. The first device must still deliver the whole 16000-sample tone.
TEST(AudioCapute2, SecondStartIsRefusedAndTheFirstDeviceKeepsWorking) {
    FileDevices devices({Tone(440, 16000, 16000)});
    AudioCapute2 cap;
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 16, 3200), 1);
    ASSERT_EQ(cap.Start(), 1);
    EXPECT_EQ(cap.Start(), -1);
    EXPECT_EQ(Collect(cap, 32000).size(), 16000u);
    cap.Stop();
    Drain();
}

TEST(AudioCapute2, CopiesNoMoreThanTheCallerHasRoomFor) {
    FileDevices devices({Tone(440, 16000, 16000)});
    AudioCapute2 cap;
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 16, 3200), 1);
    ASSERT_EQ(cap.Start(), 1);
    std::vector<char> buf(3200, '\x5a');
    uint32_t got = 0;
    // With room for 1000 bytes of a 3200-byte block, only 1000 are copied. The 2200 bytes past
    // that keep their 0x5a fill.
    ASSERT_EQ(NextBlock(cap, buf.data(), 1000, &got), 1);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(std::count(buf.begin() + 1000, buf.end(), '\x5a'), 2200);
    // A null buffer only learns the count.
    ASSERT_EQ(NextBlock(cap, nullptr, 0, &got), 1);
    // With a null buffer, `got` reports the full block size of 3200.
    EXPECT_EQ(got, 3200u);
    cap.Stop();
    Drain();
}

// Posts a data notice with a header this capture never queued and a close notice, both from a
// device id it does not own. It then stops its own device and polls 100 times. No poll may yield
// data, the queue must end empty, nothing may exit, and "-8" must not appear in the log.
TEST(AudioCapute2, NoticesOfClosedOrForeignDevicesAreIgnored) {
    bridgetest::ExitRecorder exits;
    bridgetest::GlogCapture log;
    FileDevices devices({Tone(440, 16000, 16000)});
    AudioCapute2 cap;
    const uint32_t me = platform::CurrentThreadId();
    ASSERT_EQ(cap.Init(me, 0, 16000, 1, 16, 3200), 1);
    ASSERT_EQ(cap.Start(), 1);
    char buf[3200];
    uint32_t got = 0;
    // A header that is not one of ours, from a device that is not ours.
    platform::WaveHdr stray{};
    platform::PostThreadMessage(me, platform::MM_WIM_DATA, 999999, intptr_t(&stray));
    platform::PostThreadMessage(me, platform::MM_WIM_CLOSE, 999999, 0);
    // Stop closes the device: the buffers it hands back and its close notice are stale now.
    cap.Stop();
    int ones = 0;
    // A hundred polls are enough to consume the two stray messages plus whatever Stop posted, as
    // the empty-queue check after this requires.
    for (int i = 0; i < 100; ++i) ones += cap.GetData(buf, sizeof buf, &got) == 1;
    EXPECT_EQ(ones, 0);
    EXPECT_FALSE(platform::PeekThreadMessage(nullptr));
    EXPECT_TRUE(exits.Codes().empty());
    EXPECT_FALSE(log.Contains("-8"));
}

// Devices from a test .asoundrc, so real ALSA reads run; `readi` can be replaced.
class AlsaDevice {
public:
    // Adds a capture named "mic" holding 160000 samples (10 s) of mono 16 kHz tone. The ALSA
    // configuration is reloaded so the new .asoundrc is read.
    AlsaDevice() {
        m_rc.AddCapture("mic", Tone(440, 16000, 160000), 1, 16000);
        m_rc.Install();
        platform::alsa::ReloadConfig();
    }
    // Restores the default ALSA ops so a replaced `readi` does not leak into later tests.
    ~AlsaDevice() { platform::alsa::Ops() = {}; }

private:
    testsupport::AsoundRc m_rc;
    testsupport::ScopedEnv m_wavein{"SAYLOOM_WAVEIN", "alsa:mic"};
};

// This lives at namespace scope because the replacement `readi` lambdas capture nothing.
std::atomic<int> g_reads{0};

// Every fourth read reports -EPIPE. 64000 bytes must still arrive as 32000 samples, with no "-8"
// in the log and no exit.
TEST(AudioCapute2, AnOverrunIsNoCaptureError) {
    bridgetest::ExitRecorder exits;
    bridgetest::FakeClock clock;
    bridgetest::GlogCapture log;
    AlsaDevice device;
    g_reads = 0;
    platform::alsa::Ops().readi = [](snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t n) {
        return ++g_reads % 4 == 0 ? snd_pcm_sframes_t(-EPIPE) : snd_pcm_readi(pcm, buf, n);
    };
    AudioCapute2 cap;
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 16, 3200), 1);
    ASSERT_EQ(cap.Start(), 1);
    EXPECT_EQ(Collect(cap, 64000).size(), 32000u);
    cap.Stop();
    Drain();
    EXPECT_FALSE(log.Contains("-8"));
    EXPECT_TRUE(exits.Codes().empty());
}

// From the fourth read on, every read reports -ENODEV. The test polls until an exit is recorded.
// It expects exit code 1, a log entry with errorCode "-8", and at least 5000 ms slept on the fake
// clock.
TEST(AudioCapute2, ARemovedDeviceIsReportedAndEndsTheProcess) {
    bridgetest::ExitRecorder exits;
    bridgetest::FakeClock clock;
    bridgetest::GlogCapture log;
    AlsaDevice device;
    g_reads = 0;
    platform::alsa::Ops().readi = [](snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t n) {
        return ++g_reads > 3 ? snd_pcm_sframes_t(-ENODEV) : snd_pcm_readi(pcm, buf, n);
    };
    AudioCapute2 cap;
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 16, 3200), 1);
    ASSERT_EQ(cap.Start(), 1);
    std::vector<char> buf(3200);
    uint32_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exits.Codes().empty() && std::chrono::steady_clock::now() < deadline) {
        cap.GetData(buf.data(), 3200, &got);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    EXPECT_TRUE(log.Contains("\"errorCode\" : \"-8\"")) << log.Text();
    EXPECT_GE(clock.TotalSlept(), std::chrono::milliseconds(5000));
    cap.Stop();
    Drain();
}

TEST(AudioCapute2, ARefusedFormatIsLoggedWithTheWaveInCode) {
    bridgetest::GlogCapture log;
    FileDevices devices({Tone(440, 16000, 1600)});
    AudioCapute2 cap;
    // Init accepts 8 bits. The refusal comes only at Start, which logs the message followed by the
    // waveIn code 32.
    ASSERT_EQ(cap.Init(platform::CurrentThreadId(), 0, 16000, 1, 8, 3200), 1);
    EXPECT_EQ(cap.Start(), -1);
    EXPECT_TRUE(log.Contains("设备不支持设定的输入格式 32")) << log.Text();
    AudioCapute2 noDevice;
    // Device index 5 gets through Init but fails at Start, which logs code 2.
    ASSERT_EQ(noDevice.Init(platform::CurrentThreadId(), 5, 16000, 1, 16, 3200), 1);
    EXPECT_EQ(noDevice.Start(), -1);
    EXPECT_TRUE(log.Contains("设备不支持设定的输入格式 2"));
    AudioCapute2 noRate;  // Init sets no lower bound; the device refuses 0 Hz
    ASSERT_EQ(noRate.Init(platform::CurrentThreadId(), 0, 0, 1, 16, 3200), 1);
    EXPECT_EQ(noRate.Start(), -1);
    Drain();
}

}  // namespace
