/*
 * Checks the Pandora array singleton against the fakesdk state, which records each SDK call as a
 * string and lets a test choose each call's result, and then against the SDK bound from the build.
 * Open takes angle pairs and a count, asks the SDK for the array and processing handles, sets one
 * direction per microphone and makes a byte ring per microphone. OnAudio copies each delivered
 * area into its ring, and Close tears everything down in a fixed order. The singleton keeps its
 * rings across opens, so tests drain them before checking contents, and it allows only one open at
 * a time.
 */
#include "audio/pandora.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "asoundrc.h"
#include "fake_pandora_sdk.h"
#include "glog_capture.h"
#include "platform/alsa.h"
#include "platform/folders.h"
#include "platform/wav.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

using ASR::Pandora;

// Keeps the calls that do not start with prefix. rfind(prefix, 0) can only match at position 0, so
// prefix "mcp" drops "mcp handle …", while "device direction" does not count as starting with
// "direction".
std::vector<std::string> Without(const std::vector<std::string>& calls, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) != 0) out.push_back(c);
    return out;
}

// Reads up to max bytes from ring mic and trims the buffer to the count actually read. Ring(mic)
// is dereferenced, so mic must name a ring that exists. The default max is larger than anything a
// check here expects to read.
std::string Drain(int mic, int32_t max = 400000) {
    std::string out(size_t(max), '\0');
    int32_t n = 0;
    Pandora::Instance().Ring(mic)->Read(out.data(), max, &n);
    out.resize(size_t(n));
    return out;
}

TEST(Pandora, EachPairBecomesACentreAndAWidth) {
    fakesdk::Installed sdk;
    bridgetest::GlogCapture log;
    // Any direction with a negative width is refused with code 7. Of the five pairs below, only
    // (300, 60) gives one.
    fakesdk::S().direction = [](int, int width) { return width < 0 ? 7 : 0; };
    // Five pairs, each turned into centre (a + b) / 2 and width b − a. For example, (300, 60)
    // gives 180 and −240, and (−45, 44) gives −1 / 2 = 0 and 89.
    const int angles[] = {0, 90, 90, 180, -45, 45, 300, 60, -45, 44};
    ASSERT_EQ(Pandora::Instance().Open(angles, 5), 0);
    const std::string ini = platform::ProgramDir() + "/pandora.ini";
    // The device index sent with each direction counts from 1, and the processing handle receives
    // the count 5. "finish" still follows, even though the fourth direction was refused.
    EXPECT_EQ(fakesdk::S().Calls(), (std::vector<std::string>{
                                        "create",
                                        "array handle " + ini,
                                        "mcp handle " + ini + " 5",
                                        "device direction 45 90 1",
                                        "direction 45 90",
                                        "device direction 135 90 2",
                                        "direction 135 90",
                                        "device direction 0 90 3",
                                        "direction 0 90",
                                        "device direction 180 -240 4",
                                        "direction 180 -240",
                                        "device direction 0 89 5",  // truncated toward zero
                                        "direction 0 89",
                                        "finish",
                                    }));
    EXPECT_TRUE(Pandora::IsOpen());
    EXPECT_TRUE(log.Contains("潘多拉麦克风数量为5"));
    // The log names each pair by its raw angles, not by its centre and width.
    EXPECT_TRUE(log.Contains("潘多拉麦克风角度300  60"));
    EXPECT_TRUE(log.Contains("潘多拉麦克风角度设置失败 7"));  // refused, and the loop went on
}

TEST(Pandora, CountsAboveSixUseSixZeroOpensWithoutMicrophones) {
    {
        fakesdk::Installed sdk;
        bridgetest::GlogCapture log;
        int angles[16];
        // Eight pairs, (0,10), (10,20) … (70,80): two more than the limit of six.
        for (int i = 0; i < 8; ++i) angles[2 * i] = i * 10, angles[2 * i + 1] = i * 10 + 10;
        ASSERT_EQ(Pandora::Instance().Open(angles, 8), 0);
        EXPECT_TRUE(
            log.Contains("潘多拉麦克风数量配置大于6，将取6个麦克风角度，设置麦克风数量为6"));
        const auto calls = fakesdk::S().Calls();
        EXPECT_EQ(calls[2], "mcp handle " + platform::ProgramDir() + "/pandora.ini 6");
        // Counts only the plain "direction" calls, since "device direction" starts with "device".
        // So 6 means one call per pair kept.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.rfind("direction", 0) == 0; }),
                  6);
        EXPECT_EQ(Pandora::Instance().MicCount(), 6);
        // The configured count stays 8, while MicCount and the rings follow the clamped 6.
        EXPECT_EQ(Pandora::Instance().ConfiguredCount(), 8);
        for (int i = 0; i < 6; ++i) EXPECT_NE(Pandora::Instance().Ring(i), nullptr);
        EXPECT_EQ(Pandora::Instance().Ring(6), nullptr);
    }
    fakesdk::Installed sdk;
    // With no angles the open still succeeds and sets no direction. The mcp entry is filtered out,
    // so its count argument is not pinned here.
    ASSERT_EQ(Pandora::Instance().Open(nullptr, 0), 0);
    EXPECT_EQ(Without(fakesdk::S().Calls(), "mcp"),
              (std::vector<std::string>{
                  "create", "array handle " + platform::ProgramDir() + "/pandora.ini", "finish"}));
    EXPECT_EQ(Pandora::Instance().MicCount(), 0);
}

TEST(Pandora, EachAreaGoesToItsRingWithinTheRecordsBounds) {
    fakesdk::Installed sdk;
    const int angles[] = {0, 60, 60, 120, 120, 180, 180, 240};
    ASSERT_EQ(Pandora::Instance().Open(angles, 4), 0);
    for (int i = 0; i < 4; ++i) Drain(i);  // rings kept from earlier opens
    Pandora& p = Pandora::Instance();
    fakesdk::State& s = fakesdk::S();

    // The SDK claims 9 microphones and counts beyond its areas: only what the record holds,
    // and only the rings this open made, receive audio.
    s.delivered = 9;
    // Per area: 100 is copied whole, 200000 is clipped to the 80000 bytes the record holds, −5
    // copies nothing, and 50 is copied whole. The last two counts belong to microphones 4 and 5,
    // which have no rings from this open. Each area's bytes are the letter for its index, 'a' for
    // area 0.
    const int32_t counts[6] = {100, 200000, -5, 50, 3200, 3200};
    std::copy(counts, counts + 6, s.counts);
    p.OnAudio("block");
    EXPECT_EQ(Drain(0), std::string(100, 'a'));
    EXPECT_EQ(Drain(1), std::string(80000, 'b'));
    EXPECT_EQ(Drain(2), "");
    EXPECT_EQ(Drain(3), std::string(50, 'd'));

    // With 2 delivered, only areas 0 and 1 are copied; ring 2 stays empty even though its count is
    // now 10.
    s.delivered = 2;  // fewer delivered than opened
    for (int32_t& c : s.counts) c = 10;
    p.OnAudio("block");
    EXPECT_EQ(Drain(0), std::string(10, 'a'));
    EXPECT_EQ(Drain(1), std::string(10, 'b'));
    EXPECT_EQ(Drain(2), "");

    // A negative delivered count copies nothing, not even area 0.
    s.delivered = -3;  // nonsense
    p.OnAudio("block");
    EXPECT_EQ(Drain(0), "");

    s.delivered = 4;
    // With ready at 0 no area is copied, even though 4 are delivered.
    s.ready = 0;  // the processing step has nothing ready
    p.OnAudio("block");
    EXPECT_EQ(Drain(0), "");
}

TEST(Pandora, CloseStopsBeforeItFreesAndKeepsTheRings) {
    fakesdk::Installed sdk;
    bridgetest::GlogCapture log;
    const int angles[] = {0, 90};
    ASSERT_EQ(Pandora::Instance().Open(angles, 1), 0);
    ASSERT_EQ(Pandora::Instance().StartDevice(), 0);
    ASR::ByteRing* ring = Pandora::Instance().Ring(0);
    // One block puts at least 1024 bytes into ring 0, which the read below takes in full.
    Pandora::Instance().OnAudio("block");
    char buf[1024];
    int32_t n = 0;
    EXPECT_TRUE(Pandora::Instance().ReadRing(0, buf, 1024, &n));
    EXPECT_EQ(n, 1024);
    // Marks where Close's own calls begin, so only those are compared.
    const size_t before = fakesdk::S().Calls().size();
    EXPECT_EQ(Pandora::Instance().Close(), 0);
    const auto calls = fakesdk::S().Calls();
    // Close first sets device 0 to the whole circle (centre 0, width 360). It then stops, frees
    // the array handle, frees the processing handle, and releases the device last.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()),
              (std::vector<std::string>{"device direction 0 360 0", "stop", "free array",
                                        "free mcp", "release 1"}));
    EXPECT_TRUE(log.Contains("关闭潘多拉"));
    EXPECT_FALSE(Pandora::IsOpen());
    // The ring a feed thread may still hold stays valid; reads through the array stop.
    EXPECT_EQ(Pandora::Instance().Ring(0), ring);
    EXPECT_FALSE(Pandora::Instance().ReadRing(0, buf, 1024, &n));
    EXPECT_EQ(n, 0);
    // Closing again calls nothing.
    EXPECT_EQ(Pandora::Instance().Close(), 0);
    EXPECT_EQ(fakesdk::S().Calls().size(), calls.size());
    // After Close, StartDevice fails with −1 until the next successful Open.
    EXPECT_EQ(Pandora::Instance().StartDevice(), -1);
}

TEST(Pandora, AFailedOpenLeavesNothingOpen) {
    const int angles[] = {0, 90};
    struct Case {
        const char* name;
        // Pointer to the fakesdk result field that this case sets to a failure.
        int fakesdk::State::*result;
        std::vector<std::string> tail;  // what is undone, in order
    } cases[] = {
        {"create", &fakesdk::State::createResult, {}},
        {"array handle", &fakesdk::State::getHandleResult, {"release 1"}},
        {"mcp handle", &fakesdk::State::mcpResult, {"free array", "release 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakesdk::Installed sdk;
        fakesdk::S().*c.result = -4;
        EXPECT_NE(Pandora::Instance().Open(angles, 1), 0);
        EXPECT_FALSE(Pandora::IsOpen());
        const auto calls = fakesdk::S().Calls();
        // Guards the end-minus-size iterator taken on the next line.
        ASSERT_GE(calls.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - long(c.tail.size()), calls.end()), c.tail);
        // A failed open never reaches the direction step.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& x) { return x.rfind("direction", 0) == 0; }),
                  0);
        EXPECT_EQ(Pandora::Instance().StartDevice(), -1);
        // A later open succeeds.
        fakesdk::S().*c.result = 0;
        EXPECT_EQ(Pandora::Instance().Open(angles, 1), 0);
        EXPECT_TRUE(Pandora::IsOpen());
        EXPECT_NE(Pandora::Instance().Open(angles, 1), 0);  // one open at a time
    }
}

// The stand-in SDK itself, bound from the build: beams are the channels of SAYLOOM_PANDORA
// (`source`), a WAV file or an ALSA PCM (from a test .asoundrc).
void ExpectBeams(const std::string& source, const std::vector<double>& freqs,
                 const char* timeScale = "4") {
    // SAYLOOM_PANDORA selects the source the beams come from, and SAYLOOM_TIME_SCALE sets how its
    // audio is paced against the wall clock.
    const testsupport::ScopedEnv pandora("SAYLOOM_PANDORA", source);
    const testsupport::ScopedEnv scale("SAYLOOM_TIME_SCALE", timeScale);
    Pandora& p = Pandora::Instance();
    const int n = int(freqs.size());
    // Only three pairs are given, so freqs may hold at most three entries.
    const int angles[] = {0, 60, 60, 120, 120, 180};
    ASSERT_EQ(p.Open(angles, n), 0);
    // Empties whatever earlier opens left in the rings.
    for (int i = 0; i < n; ++i) Drain(i);
    ASSERT_EQ(p.StartDevice(), 0);
    std::vector<std::vector<int16_t>> got(static_cast<size_t>(n));
    // 8000 samples is half a second of 16 kHz audio per beam.
    auto enough = [&] {
        return std::all_of(got.begin(), got.end(), [](const auto& g) { return g.size() >= 8000; });
    };
    // Gives up after ten seconds if a beam never fills; the size assertion below then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < n; ++i) {
            int16_t buf[4096];
            int32_t count = 0;
            // count is in bytes, so count / 2 16-bit samples are appended.
            p.ReadRing(i, buf, sizeof buf, &count);
            got[size_t(i)].insert(got[size_t(i)].end(), buf, buf + count / 2);
        }
    }
    // Closes before any assertion, since a failing ASSERT returns from this function and would
    // otherwise leave the device open.
    p.Close();
    for (int i = 0; i < n; ++i) {
        ASSERT_GE(got[size_t(i)].size(), 8000u) << i;
        // Skips the first 400 samples (25 ms at 16 kHz) and checks the next 7600.
        const std::vector<int16_t> settled(got[size_t(i)].begin() + 400,
                                           got[size_t(i)].begin() + 8000);
        // Each beam must carry its channel's tone to within 1 Hz, and Breaks must report nothing
        // for it.
        EXPECT_NEAR(testsupport::EstimateFrequency(settled, 16000), freqs[size_t(i)], 1) << i;
        EXPECT_EQ(testsupport::Breaks(settled, freqs[size_t(i)], 16000), std::vector<size_t>{})
            << i;
    }
}

TEST(PandoraStandIn, BeamsAreTheChannelsOfAFile) {
    testsupport::TempDir dir;
    const std::string wav = dir / "array.wav";
    // Three channels at 48000 Hz for two seconds; the frequency check reads them back as 16000 Hz
    // beams.
    testsupport::WriteToneWav(wav, {300, 500, 700}, 48000, 2.0);
    ExpectBeams("file:" + wav, {300, 500, 700});  // a pace the reader keeps up with: no overrun
}

TEST(PandoraStandIn, BeamsAreTheChannelsOfAnAlsaDevice) {
    testsupport::AsoundRc rc;
    // A two-channel capture at 16000 Hz, with one tone per channel.
    rc.AddCapture("array",
                  testsupport::Interleave(
                      {testsupport::Tone(300, 16000, 48000), testsupport::Tone(500, 16000, 48000)}),
                  2, 16000);
    rc.Install();
    // Makes ALSA reread its configuration so the installed file is seen.
    platform::alsa::ReloadConfig();
    // A device delivers at its own rate, which the wall clock (here a hundred times slower)
    // does not hold back.
    ExpectBeams("alsa:array", {300, 500}, "0.01");
    platform::alsa::ReloadConfig();
}

TEST(PandoraStandIn, NoSourceMeansTheDeviceCannotBeCreated) {
    // With SAYLOOM_PANDORA unset the SDK cannot be created, so Open fails and nothing stays open.
    const testsupport::ScopedEnv pandora("SAYLOOM_PANDORA", nullptr);
    const int angles[] = {0, 90};
    EXPECT_NE(Pandora::Instance().Open(angles, 1), 0);
    EXPECT_FALSE(Pandora::IsOpen());
}

}  // namespace
