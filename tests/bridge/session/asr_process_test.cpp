// One recognition session against real parts: waveIn file devices, the channel recognizers
// and their links to a recognition proxy on loopback.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "session_world.h"
#include "tone.h"

using sessiontest::SessionWorld;
using sessiontest::WaitUntil;

namespace {

int NoResult(int64_t, int32_t, uint16_t, std::string, const char*, int32_t) { return 1; }

// A waveIn file device: left 440 Hz, right 1000 Hz.
std::string StereoDevice(SessionWorld& w) {
    const std::string path =
        testsupport::WriteToneWav(w.dir / "stereo.wav", {440, 1000}, 16000, 2.0);
    w.env.Set("SAYLOOM_WAVEIN", "file:" + path);
    return path;
}

long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

}  // namespace

// micType and the channel type given decide the recognizers, their channel ids and the
// channels asked of the device.
TEST(AsrProcess, SessionTable) {
    struct Case {
        int micType, type;
        int asrType, channels, leftId, rightId;
    };
    const Case cases[] = {
        {1, 2, 1, 1, 100, 0}, {3, 2, 1, 1, 100, 0},   {4, 2, 1, 1, 100, 0},
        {2, 1, 1, 1, 100, 0}, {2, 2, 2, 2, 101, 102}, {2, 5, 5, 2, 101, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("micType " + std::to_string(c.micType) + " type " + std::to_string(c.type));
        SessionWorld w(c.micType);
        StereoDevice(w);
        ASR::ASRProcess s(7);
        ASSERT_EQ(1, s.Start(c.type, 0, "L", "R", w.proxy.Host(), &NoResult));
        EXPECT_EQ(c.asrType, s.ASRType());
        EXPECT_EQ(c.channels, s.Channels());
        EXPECT_EQ(c.leftId, s.LeftChannelId());
        EXPECT_EQ(c.rightId, s.RightChannelId());
        const size_t links = c.rightId ? 2 : 1;
        EXPECT_TRUE(w.proxy.WaitFor([&](const auto& conns) {
            size_t authed = 0;
            for (const auto& conn : conns) authed += conn.auth.empty() ? 0 : 1;
            return authed == links;
        }));
        // Start twice: refused, the session stays as it was.
        EXPECT_EQ(-1, s.Start(c.type, 0, "L", "R", w.proxy.Host(), &NoResult));
        EXPECT_EQ(1, s.Stop());
        EXPECT_EQ(-1, s.Stop());
        EXPECT_EQ(1u * links, w.proxy.ConnectionCount());
    }
}

// A stereo device is split sample by sample: even samples to the left recognizer, odd ones to
// the right. A channel type other than 1 and 2 keeps only the left half.
TEST(AsrProcess, StereoSplitReachesTheProxyPerChannel) {
    for (int type : {2, 3}) {
        SCOPED_TRACE(type);
        SessionWorld w(2);
        StereoDevice(w);
        ASR::ASRProcess s(1);
        ASSERT_EQ(1, s.Start(type, 0, "left", "right", w.proxy.Host(), &NoResult));
        const size_t links = type == 2 ? 2 : 1;
        ASSERT_TRUE(w.proxy.WaitFor(
            [&](const auto& conns) {
                if (conns.size() != links) return false;
                for (const auto& c : conns)
                    if (c.audio.size() < 16000) return false;
                return true;
            },
            std::chrono::seconds(30)));
        s.Stop();
        for (const auto& c : w.proxy.Connections()) {
            const std::vector<int16_t> tail(c.audio.end() - 8000, c.audio.end());
            const double f = testsupport::DominantFrequency(tail.data(), tail.size());
            if (c.micName == "left") {
                EXPECT_NEAR(440, f, 10);
            } else if (c.micName == "right") {
                EXPECT_NEAR(1000, f, 10);
            }
            EXPECT_TRUE(c.micName == "left" || (type == 2 && c.micName == "right")) << c.micName;
        }
    }
}

// Without any waveIn device a waveIn session does not start and the client hears -5.
TEST(AsrProcess, NoWaveInDevice) {
    SessionWorld w(2);
    w.env.Set("SAYLOOM_WAVEIN", "none:");
    ASR::ASRProcess s(1);
    EXPECT_EQ(-1, s.Start(1, 0, "a", "", w.proxy.Host(), &NoResult));
    ASSERT_TRUE(w.client.WaitFor([](const auto& m) { return !m.empty(); }));
    const auto errors = w.client.OfType("error");
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("-5", errors[0]["errorCode"].asString());
    EXPECT_FALSE(s.IsStarted());
    EXPECT_EQ(0u, w.proxy.ConnectionCount());
}

// A device that cannot be opened fails the start; the recognizers opened before are closed
// with their links (1200 and close 1001), and the feed thread has ended.
TEST(AsrProcess, FailedDeviceReleasesEverything) {
    SessionWorld w(2);
    StereoDevice(w);
    {
        ASR::ASRProcess s(1);
        EXPECT_EQ(-1, s.Start(2, 5, "a", "b", w.proxy.Host(), &NoResult));
        EXPECT_FALSE(s.IsStarted());
        EXPECT_EQ(nullptr, s.Left());
        EXPECT_EQ(nullptr, s.Right());
        EXPECT_EQ(-1, s.SetOpt(ASR::ASR_OPT_SPEAKER_ID, nullptr, 2));
    }
    EXPECT_TRUE(w.proxy.WaitFor([](const auto& conns) {
        for (const auto& c : conns)
            if (!c.ended) return false;
        return true;
    }));
}

// micType 4 keeps a connection only: 1100 and the authentication go out, no audio and no
// volume, and its recording stays empty (raw PCM in debug mode, so empty means no byte).
TEST(AsrProcess, TranscriptionSessionSendsNoAudio) {
    SessionWorld w(4);
    ASR::IniHelper::Instance().m_bDebug = true;
    ASR::ASRProcess s(1);
    ASSERT_EQ(1, s.Start(2, 0, "judge", "", w.proxy.Host(), &NoResult));
    ASSERT_TRUE(w.proxy.WaitFor([](const auto& c) { return c.size() == 1 && c[0].readySent; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string record = s.Left()->RecordPath();
    s.Stop();
    const auto c = w.proxy.Connection(0);
    ASSERT_GE(c.headtypes.size(), 1u);
    EXPECT_EQ(1100, c.headtypes[0]);
    EXPECT_FALSE(c.auth.empty());
    EXPECT_EQ(0u, c.audioFrames);
    EXPECT_TRUE(w.client.OfType("volume").empty());
    EXPECT_EQ(0, FileSize(record));
}

// A proxy that cannot be reached does not stop the session from recording.
TEST(AsrProcess, UnreachableProxyStillRecords) {
    SessionWorld w(2);
    StereoDevice(w);
    w.proxy.Stop();
    ASR::IniHelper::Instance().m_bDebug = true;  // a failed link must not end the test
    ASR::ASRProcess s(1);
    ASSERT_EQ(1, s.Start(1, 0, "clerk", "", "127.0.0.1:1", &NoResult));
    const std::string record = s.Left()->RecordPath();
    EXPECT_TRUE(WaitUntil([&] { return FileSize(record) > 32000; }, std::chrono::seconds(30)));
    s.Stop();
    EXPECT_GT(FileSize(record), 32000);
}

// The speaker id goes to the left recognizer only; a rename names one channel; both need a
// started session.
TEST(AsrProcess, OptionAndRename) {
    SessionWorld w(2);
    StereoDevice(w);
    ASR::ASRProcess s(1);
    const uint16_t id = 0x1234;
    EXPECT_EQ(-1, s.SetOpt(ASR::ASR_OPT_SPEAKER_ID, &id, 2));
    EXPECT_EQ(-1, s.SetMicName(1, "x"));
    ASSERT_EQ(1, s.Start(2, 0, "a", "b", w.proxy.Host(), &NoResult));
    EXPECT_EQ(1, s.SetOpt(ASR::ASR_OPT_SPEAKER_ID, &id, 2));
    EXPECT_EQ(0x1234, s.Left()->SpeakerId());
    EXPECT_EQ(0, s.Right()->SpeakerId());
    EXPECT_EQ(1, s.SetOpt(999, &id, 2));
    EXPECT_EQ(1, s.SetMicName(2, "bailiff"));
    EXPECT_EQ(1, s.SetMicName(3, "nobody"));
    EXPECT_EQ("bailiff", s.Right()->MicName());
    EXPECT_EQ("a", s.Left()->MicName());
    s.Stop();
    EXPECT_EQ(-1, s.SetMicName(2, "late"));
    EXPECT_EQ(-1, s.SetOpt(ASR::ASR_OPT_SPEAKER_ID, &id, 2));
}
