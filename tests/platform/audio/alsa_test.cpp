/*
 * Tests capture through ALSA against capture devices that a generated asoundrc backs with known
 * tones, plus device listing and the building of plug device names. The fixture installs the
 * configuration and reloads it before each test. It resets the Ops() hooks afterwards, so a test
 * may swap one ALSA call (readi) for a fake and the next test still gets the real call.
 */
#include "platform/alsa.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "asoundrc.h"
#include "tone.h"

namespace {

bool MachineHasSoundCard() { return access("/dev/snd", F_OK) == 0; }

class AlsaCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // "mono16" is one channel at 16000 Hz: opened in that same format, reads must return the
        // tone sample for sample.
        rc.AddCapture("mono16", testsupport::Tone(440, 16000, 16000), 1, 16000);
        // "stereo48" carries 440 Hz on the left and 1000 Hz on the right at 48000 Hz; the test
        // opens it as 16 kHz mono, so it exercises both downmixing and resampling.
        rc.AddCapture("stereo48",
                      testsupport::Interleave({testsupport::Tone(440, 48000, 48000),
                                               testsupport::Tone(1000, 48000, 48000)}),
                      2, 48000);
        rc.Install();
        platform::alsa::ReloadConfig();
    }
    void TearDown() override {
        // Clears any hook a test installed, so the next test reads through the real ALSA call.
        platform::alsa::Ops() = {};
        platform::alsa::ReloadConfig();
    }
    testsupport::AsoundRc rc;
};

TEST_F(AlsaCapture, ReadsThroughPlugInTheFormatAsked) {
    platform::alsa::Capture c;
    std::string error;
    ASSERT_EQ(c.Open("mono16", 1, 16000, 1600, &error), 0) << error;
    std::vector<int16_t> got(16000);
    ASSERT_EQ(c.Read(got.data(), 16000), 16000);
    EXPECT_EQ(got, testsupport::Tone(440, 16000, 16000));

    ASSERT_EQ(c.Open("stereo48", 1, 16000, 1600, &error), 0) << error;
    std::vector<int16_t> mono(15000);
    ASSERT_EQ(c.Read(mono.data(), mono.size()), 15000);
    // The downmix must keep both channels: each tone stays clearly audible in the mono result
    // rather than one channel being dropped.
    EXPECT_GT(testsupport::ToneLevel(mono, 440, 16000), 2000);
    EXPECT_GT(testsupport::ToneLevel(mono, 1000, 16000), 2000);
}

TEST_F(AlsaCapture, OverrunIsRepairedAndCountedRemovalIsReported) {
    // The counter is static so the captureless lambda, which must convert to a plain function
    // hook, can reach it; it is reset on each run.
    static int calls;
    calls = 0;
    platform::alsa::Ops().readi = [](snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t n) {
        // Only the second readi call reports an overrun (-EPIPE); both Reads still return all 1600
        // frames, so Read recovers inside the call and counts the overrun exactly once.
        return ++calls == 2 ? snd_pcm_sframes_t(-EPIPE) : snd_pcm_readi(pcm, buf, n);
    };
    platform::alsa::Capture c;
    ASSERT_EQ(c.Open("mono16", 1, 16000, 1600), 0);
    std::vector<int16_t> got(3200);
    EXPECT_EQ(c.Read(got.data(), 1600), 1600);
    EXPECT_EQ(c.Read(got.data(), 1600), 1600);
    EXPECT_EQ(c.Overruns(), 1u);

    platform::alsa::Ops().readi = [](snd_pcm_t*, void*, snd_pcm_uframes_t) {
        return snd_pcm_sframes_t(-ENODEV);
    };
    const long r = c.Read(got.data(), 1600);
    EXPECT_TRUE(platform::alsa::IsGone(r)) << r;
}

TEST_F(AlsaCapture, UnknownDeviceFailsQuietly) {
    // A failed Open must print nothing; ALSA's own error messages would otherwise reach stderr.
    testing::internal::CaptureStderr();
    platform::alsa::Capture c;
    EXPECT_LT(c.Open("no_such_pcm", 1, 16000, 1600), 0);
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AlsaDevices, NoCardMeansNoDevicesAndNothingOnStderr) {
    if (MachineHasSoundCard()) GTEST_SKIP() << "this machine has a sound card";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(platform::alsa::ListCaptureDevices().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AlsaDevices, PlugNameQuotesTheSlave) {
    // A device name that is not already a plug device is wrapped as plug:'…', and a quote inside
    // the name is escaped with a backslash.
    EXPECT_EQ(platform::alsa::PlugName("hw:CARD=PCH,DEV=0"), "plug:'hw:CARD=PCH,DEV=0'");
    EXPECT_EQ(platform::alsa::PlugName("plughw:0"), "plughw:0");
    EXPECT_EQ(platform::alsa::PlugName("a'b"), "plug:'a\\'b'");
}

}  // namespace
