// One recognition session against real parts: waveIn file devices, the channel recognizers
// and their links to a recognition proxy on loopback.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "scoped_env.h"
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
        ASR::MicType micType;
        int type;
        int asrType, channels, leftId, rightId;
    };
    using ASR::MicType;
    const Case cases[] = {
        {MicType::Asio, 2, 1, 1, 100, 0},     {MicType::Pandora, 2, 1, 1, 100, 0},
        {MicType::Iflytek, 2, 1, 1, 100, 0},  {MicType::WaveIn, 1, 1, 1, 100, 0},
        {MicType::WaveIn, 2, 2, 2, 101, 102}, {MicType::WaveIn, 5, 5, 2, 101, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("micType " + std::to_string(static_cast<int>(c.micType)) + " type " +
                     std::to_string(c.type));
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

// A session's links are handed the process's settings: compression, the INI's court code and
// the start document's "author" and "enableFlowPunctuation" reach the authentication.
TEST(AsrProcess, LinksAnnounceTheProcessSettings) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::IniHelper& ini = ASR::IniHelper::Instance();
    ini.ReadValue(ini.m_secTranscribe, ini.m_keyDeviceId, ASR::ToGbk("京0101"));  // written
    ini.m_nAudioCompression = 0;
    ASR::StartParam& start = ASR::StartParam::Instance();
    start.document["author"]["app_id"] = "APP-3";
    start.enableFlowPunctuation = true;
    ASR::ASRProcess s(1);
    ASSERT_EQ(1, s.Start(1, 0, "judge", "", w.proxy.Host(), &NoResult));
    ASSERT_TRUE(w.proxy.WaitFor([](const auto& c) { return c.size() == 1 && !c[0].auth.empty(); }));
    s.Stop();
    ini.m_nAudioCompression = 1;
    Json::Value auth;
    ASSERT_TRUE(ASR::ParseJson(w.proxy.Connection(0).auth, auth));
    EXPECT_EQ("pcm", auth["audioType"].asString());
    EXPECT_EQ("京0101", auth["courtId"].asString());
    EXPECT_EQ("APP-3", auth["author"]["app_id"].asString());
    EXPECT_TRUE(auth["enableFlowPunctuation"].asBool());
}

// One session over each kind of source reads its own input: the card's second input, the
// second waveIn device, the array's second microphone each play 1000 Hz beside 440 Hz on the
// first, and only 1000 Hz reaches the proxy. Stopping releases the source: the shared card
// and array close for every session.
TEST(AsrProcess, EverySourceFeedsItsOwnInput) {
    using ASR::MicType;
    struct Source {
        const char* name;
        MicType micType;
        // Opens what the session reads (its input 1 plays 1000 Hz); false when it cannot.
        std::function<bool(SessionWorld&)> open;
        std::function<bool()> sharedOpen;
    };
    testsupport::ScopedEnv noCards("SAYLOOM_ASIO", "none:");
    testsupport::ScopedEnv waveIn("SAYLOOM_WAVEIN", nullptr), array("SAYLOOM_PANDORA", nullptr);
    const Source sources[] = {
        {"card", MicType::Asio,
         [](SessionWorld&) {
             asiodrv::FileDriverConfig card;
             card.inputs = 2;
             card.tones = {{440, 0.3}, {1000, 0.3}};
             card.timeScale = 4;
             asiodrv::SetFileDrivers({card});
             return ASRAsioInit(0, 2) >= 0;
         },
         [] { return Asio::AsioDev::IsInstanceInit(); }},
        {"waveIn", MicType::WaveIn,
         [&](SessionWorld& w) {
             const std::string a = testsupport::WriteToneWav(w.dir / "a.wav", {440}, 16000, 1.0);
             const std::string b = testsupport::WriteToneWav(w.dir / "b.wav", {1000}, 16000, 1.0);
             waveIn.Set(("file:" + a + "," + b).c_str());
             return true;
         },
         [] { return false; }},
        {"array", MicType::Pandora,
         [&](SessionWorld& w) {
             const std::string path =
                 testsupport::WriteToneWav(w.dir / "array.wav", {440, 1000}, 16000, 1.0);
             array.Set(("file:" + path).c_str());
             const int angles[] = {0, 90, 90, 180};
             return ASR::Pandora::Instance().Open(angles, 2) == 0 &&
                    ASR::Pandora::Instance().StartDevice() == 0;
         },
         [] { return ASR::Pandora::IsOpen(); }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        SessionWorld w(source.micType);
        ASSERT_TRUE(source.open(w));
        ASR::ASRProcess s(1);
        ASSERT_EQ(1, s.Start(1, 1, "second", "", w.proxy.Host(), &NoResult));
        ASSERT_TRUE(w.proxy.WaitFor(
            [](const auto& conns) { return conns.size() == 1 && conns[0].audio.size() >= 16000; },
            std::chrono::seconds(30)));
        EXPECT_EQ(source.micType != MicType::WaveIn, source.sharedOpen());
        EXPECT_EQ(1, s.Stop());
        EXPECT_FALSE(source.sharedOpen());
        const auto c = w.proxy.Connection(0);
        const std::vector<int16_t> tail(c.audio.end() - 8000, c.audio.end());
        EXPECT_NEAR(1000, testsupport::DominantFrequency(tail.data(), tail.size()), 10);
    }
    asiodrv::SetFileDrivers({});
}

// A stereo device is split sample by sample: even samples to the left recognizer, odd ones to
// the right. A channel type other than 1 and 2 keeps only the left half.
TEST(AsrProcess, StereoSplitReachesTheProxyPerChannel) {
    for (int type : {2, 3}) {
        SCOPED_TRACE(type);
        SessionWorld w(ASR::MicType::WaveIn);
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
    SessionWorld w(ASR::MicType::WaveIn);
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
    SessionWorld w(ASR::MicType::WaveIn);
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
// volume, and its recording stays empty (raw PCM in debug mode, so empty means no byte) but
// stays: every result names it.
TEST(AsrProcess, TranscriptionSessionSendsNoAudio) {
    SessionWorld w(ASR::MicType::Iflytek);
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
    SessionWorld w(ASR::MicType::WaveIn);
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
    SessionWorld w(ASR::MicType::WaveIn);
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
