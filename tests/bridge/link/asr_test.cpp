// The channel recognizer over a fake link: framing, volumes, PutData bounds, recordings
// (names, PCM, MP3, appending, two live recognizers of one name), Opus frames, overruns.
#include "link/asr.h"

#include <gtest/gtest.h>
#include <lame/lame.h>
#include <opus/opus.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "app/exit.h"
#include "app/text.h"
#include "bridge_seams.h"
#include "glog_capture.h"
#include "link_fixture.h"
#include "test_proxy.h"

namespace {

using linktest::Eventually;
using linktest::RecordingReporter;
using linktest::Tone;

int DummyCallback(int64_t, int32_t, uint16_t, std::string, const char*, int32_t) { return 1; }

// A link that keeps every chunk; SendAudio can be held to stall the recognition thread.
class FakeLink : public ASR::AsrLink {
public:
    int32_t Open(const std::string&, ASR::LinkEvents* events) override {
        m_events = events;
        return 1;
    }
    // A result from the proxy, as the link's thread hands it on.
    void Result(const std::string& json) { m_events->LinkResult(json, int32_t(json.size())); }
    int32_t SetMicName(const std::string&) override { return 1; }
    void StartClose(std::chrono::steady_clock::time_point) override {}
    int32_t Close() override { return 0; }
    int32_t SendAudio(const void* data, uint32_t len) override {
        std::unique_lock<std::mutex> g(m_lock);
        m_held += m_hold;
        m_cv.notify_all();
        m_cv.wait(g, [&] { return !m_hold; });
        m_chunks.emplace_back(static_cast<const char*>(data), len);
        return 1;
    }
    // Until a send is waiting for Release.
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_held > 0; });
    }
    void Hold() {
        std::lock_guard<std::mutex> g(m_lock);
        m_hold = true;
    }
    void Release() {
        std::lock_guard<std::mutex> g(m_lock);
        m_hold = false;
        m_cv.notify_all();
    }
    std::vector<std::string> Chunks() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_chunks;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    ASR::LinkEvents* m_events = nullptr;
    bool m_hold = false;
    int m_held = 0;  // sends that found the link held
    std::vector<std::string> m_chunks;
};

// A recognizer holding a FakeLink, with the link's record at hand.
class FakeRecognizer : public ASR::ASRXX {
public:
    explicit FakeRecognizer(ASR::AsrReporter* reporter) : FakeRecognizer(new FakeLink, reporter) {}
    // A held link would keep the recognition thread from ending.
    ~FakeRecognizer() override { m_link->Release(); }
    void Hold() { m_link->Hold(); }
    void Release() { m_link->Release(); }
    bool WaitUntilHeld() { return m_link->WaitUntilHeld(); }
    void Result(const std::string& json) { m_link->Result(json); }
    std::vector<std::string> Chunks() const { return m_link->Chunks(); }
    size_t ChunkCount() const { return Chunks().size(); }

private:
    FakeRecognizer(FakeLink* link, ASR::AsrReporter* reporter)
        : ASRXX(std::unique_ptr<ASR::AsrLink>(link), reporter), m_link(link) {}
    FakeLink* m_link;
};

std::string ReadAll(const std::string& gbkPath) {
    return testsupport::ReadFile(ASR::LogText(gbkPath));
}

// Decodes a whole MP3 file with libmp3lame's decoder; also returns the first frame's header.
std::vector<int16_t> DecodeMp3(const std::string& bytes, mp3data_struct* first) {
    hip_t hip = hip_decode_init();
    std::vector<int16_t> out;
    std::vector<short> left(1152 * 4), right(1152 * 4);
    bool haveHeader = false;
    for (size_t at = 0; at < bytes.size(); at += 512) {
        const size_t n = std::min<size_t>(512, bytes.size() - at);
        mp3data_struct info{};
        int got = hip_decode1_headers(
            hip, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data() + at)), n,
            left.data(), right.data(), &info);
        while (got >= 0) {
            if (info.header_parsed && !haveHeader && first) {
                *first = info;
                haveHeader = true;
            }
            out.insert(out.end(), left.begin(), left.begin() + got);
            if (got == 0) break;
            got = hip_decode1_headers(hip, nullptr, 0, left.data(), right.data(), &info);
        }
    }
    hip_decode_exit(hip);
    return out;
}

class AsrTest : public linktest::SettingsFixture {
protected:
    std::unique_ptr<FakeRecognizer> Started(const std::string& utf8Name, int64_t session = 7) {
        auto rec = std::make_unique<FakeRecognizer>(&m_reporter);
        EXPECT_EQ(rec->Open(session, ASR::ASR_CHANNEL_MONO, ASR::ToGbk(utf8Name), DummyCallback),
                  1);
        EXPECT_EQ(rec->Start(), 1);
        return rec;
    }
    RecordingReporter m_reporter;
};

TEST_F(AsrTest, CutsWholeFramesOnly) {
    ASR::IniHelper::Instance().m_nAudioCompression = 0;
    auto rec = Started("角色1");
    const std::string pcm = Tone(440, 0.08);  // 1280 bytes
    ASSERT_EQ(rec->PutData(pcm.data(), 1280), 1);
    ASSERT_TRUE(Eventually([&] { return rec->ChunkCount() == 2; }));
    ASSERT_EQ(rec->PutData(pcm.data(), 600), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(rec->ChunkCount(), 2u);
    ASSERT_EQ(rec->PutData(pcm.data() + 600, 40), 1);
    ASSERT_TRUE(Eventually([&] { return rec->ChunkCount() == 3; }));
    const auto chunks = rec->Chunks();
    EXPECT_EQ(chunks[0], pcm.substr(0, 640));  // compression off: the PCM frame itself
    EXPECT_EQ(chunks[1], pcm.substr(640, 640));
    EXPECT_EQ(chunks[2], pcm.substr(0, 640));
    EXPECT_EQ(m_reporter.Volumes().size(), 3u);
}

TEST_F(AsrTest, VolumeIsTheMeanAbsoluteSample) {
    struct Case {
        const char* name;
        std::function<int16_t(int)> sample;
        int32_t volume;
    };
    const std::vector<Case> cases = {
        {"alternating 1000", [](int i) { return int16_t(i % 2 ? -1000 : 1000); }, 1000},
        {"silence", [](int) { return int16_t(0); }, 0},
        {"all -32768", [](int) { return int16_t(-32768); }, 32768},
        {"remainder dropped", [](int i) { return int16_t(i == 0 ? 639 : 0); }, 1},
        {"ramp", [](int i) { return int16_t(i - 160); }, (160 * 161 / 2 + 159 * 160 / 2) / 320},
    };
    auto rec = Started("v");
    for (size_t k = 0; k < cases.size(); ++k) {
        std::vector<int16_t> frame(320);
        for (int i = 0; i < 320; ++i) frame[i] = cases[k].sample(i);
        ASSERT_EQ(rec->PutData(frame.data(), 640), 1);
        ASSERT_TRUE(m_reporter.WaitForVolumes(k + 1));
        EXPECT_EQ(m_reporter.Volumes()[k], cases[k].volume) << cases[k].name;
    }
}

TEST_F(AsrTest, RefusesWhatItCannotTake) {
    FakeRecognizer rec(&m_reporter);
    const std::string pcm(96001, '\0');
    EXPECT_EQ(rec.Stop(), -1);   // never opened
    EXPECT_EQ(rec.Start(), -1);  // not opened
    uint16_t id = 5;
    EXPECT_EQ(rec.SetOpt(ASR::ASR_OPT_SPEAKER_ID, &id, 2), -1);
    ASSERT_EQ(rec.Open(1, 100, "m", DummyCallback), 1);
    EXPECT_EQ(rec.PutData(pcm.data(), 640), -1);  // not started
    EXPECT_EQ(rec.SetOpt(ASR::ASR_OPT_SPEAKER_ID, &id, 2), 1);
    EXPECT_EQ(rec.SpeakerId(), 5);
    uint16_t other = 9;
    EXPECT_EQ(rec.SetOpt(7, &other, 2), 1);
    EXPECT_EQ(rec.SetOpt(ASR::ASR_OPT_SPEAKER_ID, nullptr, 2), 1);
    EXPECT_EQ(rec.SpeakerId(), 5);
    ASSERT_EQ(rec.Start(), 1);
    EXPECT_EQ(rec.Start(), -1);  // a second Start would replace the ring under the thread
    EXPECT_EQ(rec.PutData(nullptr, 640), -1);
    EXPECT_EQ(rec.PutData(pcm.data(), 0), -1);
    EXPECT_EQ(rec.PutData(pcm.data(), 96001), -1);
    EXPECT_EQ(rec.PutData(pcm.data(), 96000), 1);
    EXPECT_EQ(rec.Stop(), 1);
    EXPECT_EQ(rec.PutData(pcm.data(), 640), -1);
    EXPECT_EQ(rec.Stop(), 1);  // releases nothing twice
    EXPECT_EQ(rec.Close(), 0);
    EXPECT_EQ(rec.PutData(pcm.data(), 640), -1);
}

TEST_F(AsrTest, RecordingNameCarriesTheFirstStartAndASafeRole) {
    struct Case {
        bool debug;
        const char* role;
        const char* file;
    };
    const Case cases[] = {
        {false, "角色1", "2024-03-05-14-07-09-角色1.mp3"},
        {true, "角色1", "2024-03-05-14-07-09-角色1.pcm"},
        {false, "原告/代理人", "2024-03-05-14-07-09-原告_代理人.mp3"},
        {true, "a\\b\tc", "2024-03-05-14-07-09-a_b_c.pcm"},
        // GBK 0x955C and 0x815C end in the byte of "\\": they stay whole.
        {false, "昞\\乗/表", "2024-03-05-14-07-09-昞_乗_表.mp3"},
    };
    for (const Case& c : cases) {
        ASR::IniHelper::Instance().m_bDebug = c.debug;
        auto rec = Started(c.role);
        const std::string expected = ASR::StartParam::Instance().audioPath + "/" + c.file;
        EXPECT_EQ(rec->RecordPath(), ASR::ToGbk(expected)) << c.role;
        struct stat st {};
        EXPECT_EQ(::stat(expected.c_str(), &st), 0) << expected;
        rec->Stop();
    }
    // A later start in the same process keeps the first start's time.
    ASR::SetRecordClockForTest([] { return std::time_t(1709647629 + 60); });
    auto later = Started("角色1");
    EXPECT_NE(later->RecordPath().find("2024-03-05-14-07-09-"), std::string::npos);
}

// A role name longer than a file name may be (90 Chinese characters: 180 bytes in the INI,
// 270 in UTF-8) is cut after its last whole character that fits; the channel records, also
// when a second live channel of that name adds its "-2".
TEST_F(AsrTest, LongRoleNameIsCutToAFileNameThatFits) {
    std::string han90;
    for (int i = 0; i < 90; ++i) han90 += "庭";
    struct Case {
        const char* name;
        std::string role;
        std::string kept;  // the role's part of the file name
    };
    const Case cases[] = {
        {"90 characters", han90, han90.substr(0, 73 * 3)},
        {"limit inside a character", "ab" + han90, "ab" + han90.substr(0, 72 * 3)},
        {"ASCII", std::string(300, 'r'), std::string(220, 'r')},
    };
    for (const bool debug : {false, true}) {
        ASR::IniHelper::Instance().m_bDebug = debug;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (debug ? ", pcm" : ", mp3"));
            auto first = Started(c.role);
            auto second = Started(c.role);
            const std::string ext = debug ? ".pcm" : ".mp3";
            const std::string stem = "2024-03-05-14-07-09-" + c.kept;
            const std::string folder = ASR::StartParam::Instance().audioPath + "/";
            EXPECT_EQ(ASR::LogText(first->RecordPath()), folder + stem + ext);
            EXPECT_EQ(ASR::LogText(second->RecordPath()), folder + stem + "-2" + ext);
            for (const auto* rec : {first.get(), second.get()}) {
                const std::string path = ASR::LogText(rec->RecordPath());
                EXPECT_TRUE(std::filesystem::exists(path)) << path;
                EXPECT_LE(path.size() - folder.size(), 255u);
            }
            EXPECT_EQ(m_reporter.CountErrors(-12), 0u);
        }
    }
}

// "audioPath" from a client that writes it the Windows way: backslashes separate folders, as
// in "micConfigPath"; no folder or file is named with a backslash.
TEST_F(AsrTest, AudioPathWithBackslashes) {
    const std::string root = m_dir.path();
    ASR::StartParam::Instance().audioPath = ASR::ToGbk(root + "\\录音\\");
    auto rec = Started("角色1");
    const std::string expected = root + "/录音/2024-03-05-14-07-09-角色1.mp3";
    EXPECT_EQ(rec->RecordPath(), ASR::ToGbk(expected));
    struct stat st {};
    EXPECT_EQ(::stat(expected.c_str(), &st), 0) << expected;
    rec->Stop();
    for (const auto& e : std::filesystem::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();
}

TEST_F(AsrTest, DebugRecordingIsTheInputPcm) {
    ASR::IniHelper::Instance().m_bDebug = true;
    auto rec = Started("pcm");
    const std::string pcm = Tone(300, 0.5);
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(m_reporter.WaitForVolumes(pcm.size() / 640));
    rec->Stop();
    EXPECT_EQ(ReadAll(rec->RecordPath()), pcm);
}

// The recognizer waits for the frame, the recording does not: a frame is handed to the link
// before it is written to disk, so a slow disk never delays it.
TEST_F(AsrTest, FrameGoesToTheLinkBeforeTheRecording) {
    ASR::IniHelper::Instance().m_bDebug = true;  // raw PCM: each frame is written at once
    auto rec = Started("先发");
    const std::string pcm = Tone(300, 0.04);
    rec->Hold();
    ASSERT_EQ(rec->PutData(pcm.data(), 640), 1);
    ASSERT_TRUE(rec->WaitUntilHeld());
    EXPECT_EQ(ReadAll(rec->RecordPath()).size(), 0u);
    rec->Release();
    ASSERT_EQ(rec->PutData(pcm.data() + 640, 640), 1);
    ASSERT_TRUE(Eventually([&] { return rec->ChunkCount() == 2; }));
    rec->Stop();
    EXPECT_TRUE(ReadAll(rec->RecordPath()) == pcm);
}

TEST_F(AsrTest, Mp3IsMpeg2Layer3MonoAndHoldsAllTheAudio) {
    auto rec = Started("mp3");
    const std::string pcm = Tone(440, 1.0);
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(m_reporter.WaitForVolumes(50));
    rec->Stop();
    const std::string bytes = ReadAll(rec->RecordPath());
    ASSERT_GE(bytes.size(), 4u);
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1] & 0xE0, 0xE0);   // frame sync
    EXPECT_EQ((h[1] >> 3) & 3, 2);  // MPEG-2
    EXPECT_EQ((h[1] >> 1) & 3, 1);  // Layer III
    EXPECT_EQ((h[2] >> 2) & 3, 2);  // 16000 Hz in MPEG-2
    EXPECT_EQ((h[3] >> 6) & 3, 3);  // single channel
    mp3data_struct info{};
    const auto decoded = DecodeMp3(bytes, &info);
    EXPECT_EQ(info.stereo, 1);
    EXPECT_EQ(info.samplerate, 16000);
    // Every frame carries audio: no Info/Xing placeholder frame (silence to every decoder,
    // and wrong once a later session appends). The decoded stream is what was sent, after
    // LAME's 576 samples of encoder delay and the decoder's 529, within one frame of 576: the
    // tail LAME still held at Stop was written, and nothing was put in front.
    const std::string firstFrame = bytes.substr(0, 200);
    EXPECT_EQ(firstFrame.find("Info"), std::string::npos);
    EXPECT_EQ(firstFrame.find("Xing"), std::string::npos);
    const size_t sent = pcm.size() / 2;
    const size_t delays = 576 + 529;
    EXPECT_GE(decoded.size(), sent + delays);
    EXPECT_LT(decoded.size(), sent + delays + 576);
    EXPECT_NEAR(testsupport::DominantFrequency(decoded.data() + 4000, 8000), 440, 10);
}

TEST_F(AsrTest, LaterSessionAppendsAndBothPartsDecode) {
    const std::string first = Tone(440, 0.6);
    const std::string second = Tone(880, 0.6);
    std::string path;
    for (const std::string* pcm : {&first, &second}) {
        RecordingReporter reporter;
        FakeRecognizer rec(&reporter);
        ASSERT_EQ(rec.Open(3, 100, "same", DummyCallback), 1);
        ASSERT_EQ(rec.Start(), 1);
        ASSERT_EQ(rec.PutData(pcm->data(), uint32_t(pcm->size())), 1);
        ASSERT_TRUE(reporter.WaitForVolumes(pcm->size() / 640));
        rec.Stop();
        rec.Close();
        if (path.empty()) path = rec.RecordPath();
        EXPECT_EQ(rec.RecordPath(), path);
    }
    const auto decoded = DecodeMp3(ReadAll(path), nullptr);
    ASSERT_GE(decoded.size(), (first.size() + second.size()) / 2);
    EXPECT_NEAR(testsupport::DominantFrequency(decoded.data() + 2000, 4000), 440, 10);
    EXPECT_NEAR(testsupport::DominantFrequency(decoded.data() + decoded.size() - 6000, 4000), 880,
                10);
}

// A channel that got no audio (an ending during the start-up) leaves no empty recording,
// whether its session stops or the process ends, unless its path was handed out (a result
// named it, or its session captures no audio): that path names a file afterwards. A file
// holding an earlier session's audio is kept.
TEST_F(AsrTest, NoAudioLeavesNoRecordingUnlessItsPathWasHandedOut) {
    for (const bool debug : {false, true}) {
        for (const bool byEnding : {false, true}) {
            for (const char* handedOut : {"", "result", "kept"}) {
                SCOPED_TRACE(std::string(debug ? "pcm, " : "mp3, ") +
                             (byEnding ? "ending, " : "stop, ") + handedOut);
                ASR::IniHelper::Instance().m_bDebug = debug;
                bridgetest::ExitRecorder exits;
                auto rec = Started("无声");
                const std::string path = ASR::LogText(rec->RecordPath());
                ASSERT_TRUE(std::filesystem::exists(path));
                if (handedOut == std::string("result")) rec->Result(R"({"text":"t"})");
                if (handedOut == std::string("kept")) rec->KeepRecording();
                if (byEnding) ASR::ExitProcessOnce(1);
                rec->Stop();
                EXPECT_EQ(std::filesystem::exists(path), *handedOut != '\0');
                std::filesystem::remove(path);
            }
        }
    }
    ASR::IniHelper::Instance().m_bDebug = false;
    const std::string pcm = Tone(440, 0.5);
    std::string path;
    uintmax_t size = 0;
    for (const bool withAudio : {true, false}) {
        auto rec = Started("有声");
        path = ASR::LogText(rec->RecordPath());
        if (withAudio) {
            ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
            ASSERT_TRUE(m_reporter.WaitForVolumes(pcm.size() / 640));
        }
        rec->Stop();
        ASSERT_TRUE(std::filesystem::exists(path));
        if (withAudio) size = std::filesystem::file_size(path);
    }
    EXPECT_GT(size, 0u);
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// The process ends while the recognition thread is behind (held in a send): the frames already
// delivered are processed into the recording before it is finished, so the recording holds all
// of them and every frame whose volume reached the client. Audio after that is refused.
TEST_F(AsrTest, EndingDrainsDeliveredAudioIntoTheRecording) {
    ASR::IniHelper::Instance().m_bDebug = true;  // raw PCM: the recording is the frames
    bridgetest::ExitRecorder exits;
    auto rec = Started("收尾");
    const std::string pcm = Tone(300, 1.0);
    rec->Hold();
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(rec->WaitUntilHeld());
    std::thread ending([] { ASR::ExitProcessOnce(1); });
    ASSERT_TRUE(Eventually([] { return ASR::ProcessEnding(); }));
    // Long enough for a recording finished at once to be finished before the thread goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rec->Release();
    ending.join();
    EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    const std::string recorded = ReadAll(rec->RecordPath());
    EXPECT_EQ(recorded.size(), pcm.size());
    EXPECT_TRUE(recorded == pcm);
    EXPECT_EQ(m_reporter.Volumes().size(), pcm.size() / 640);
    EXPECT_EQ(rec->PutData(pcm.data(), 640), -1);
    rec->Stop();
    EXPECT_EQ(ReadAll(rec->RecordPath()).size(), pcm.size());
}

TEST_F(AsrTest, TwoLiveRecognizersOfOneNameWriteTwoFiles) {
    auto a = Started("同名");
    auto b = Started("同名");
    EXPECT_NE(a->RecordPath(), b->RecordPath());
    EXPECT_EQ(b->RecordPath(), ASR::ToGbk(ASR::StartParam::Instance().audioPath +
                                          "/2024-03-05-14-07-09-同名-2.mp3"));
    a->Stop();
    b->Stop();
    auto c = Started("同名");  // neither is open any more: back to the plain name
    EXPECT_EQ(c->RecordPath(), a->RecordPath());
}

TEST_F(AsrTest, OpusFramesDecodeToTheInputTone) {
    auto rec = Started("opus");
    const std::string pcm = Tone(523, 1.0);
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(Eventually([&] { return rec->ChunkCount() == 50; }));
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> decoded;
    for (const std::string& packet : rec->Chunks()) {
        ASSERT_GT(packet.size(), 0u);
        ASSERT_LE(packet.size(), 320u);
        int16_t out[960];
        const int n = opus_decode(dec, reinterpret_cast<const unsigned char*>(packet.data()),
                                  int(packet.size()), out, 960, 0);
        ASSERT_EQ(n, 320);
        decoded.insert(decoded.end(), out, out + n);
    }
    opus_decoder_destroy(dec);
    EXPECT_NEAR(testsupport::DominantFrequency(decoded.data() + 4000, 8000), 523, 10);
}

TEST_F(AsrTest, OneBufferFullErrorPerOverrun) {
    ASR::IniHelper::Instance().m_nAudioCompression = 0;
    auto rec = Started("slow");
    rec->Hold();
    const std::string block(96000, '\x01');
    ASSERT_EQ(rec->PutData(block.data(), 640), 1);
    ASSERT_TRUE(rec->WaitUntilHeld());
    // More than 30 s behind: eleven blocks of 3 s.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(rec->PutData(block.data(), 96000), 1);
    rec->Release();
    ASSERT_TRUE(Eventually([&] { return m_reporter.Volumes().size() == 1 + 960000 / 640; }));
    EXPECT_EQ(m_reporter.CountErrors(-2), 1u);
}

// A recording that cannot be written is said once, in the log and to the client (-12); the
// channel's other work goes on, results name no recording, and a recording that failed never
// resumes after the hole, also when space comes back.
class RecordingFailureTest : public AsrTest {
protected:
    // Writes larger than `bytes` fail with EFBIG (SIGXFSZ ignored); restored afterwards.
    void LimitFileSize(rlim_t bytes) {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        m_restore = true;
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = m_saved;
        lim.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    void RestoreFileSize() {
        if (m_restore) ::setrlimit(RLIMIT_FSIZE, &m_saved);
        m_restore = false;
    }
    void TearDown() override {
        RestoreFileSize();
        AsrTest::TearDown();
    }
    size_t FailureLines(const bridgetest::GlogCapture& log) {
        size_t n = 0;
        for (const std::string& line : log.Lines())
            n += line.find("录音文件无法创建") != std::string::npos ||
                 line.find("录音文件写入失败") != std::string::npos;
        return n;
    }
    rlimit m_saved{};
    bool m_restore = false;
};

TEST_F(RecordingFailureTest, FolderThatCannotHoldFiles) {
    // A file where the folder's parent should be: neither the folder nor the file can be made
    // (as for a read-only folder, which root could still write to).
    testsupport::WriteFile(m_dir / "plain", "");
    ASR::StartParam::Instance().audioPath = m_dir / "plain/rec";
    bridgetest::GlogCapture log;
    auto rec = Started("角色1");
    EXPECT_EQ(rec->RecordPath(), "");
    const std::string pcm = Tone(440, 0.4);
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(Eventually([&] { return rec->ChunkCount() == 20; }));  // still sent
    rec->Stop();
    EXPECT_EQ(m_reporter.ErrorCodes(), std::vector<int32_t>{-12});
    EXPECT_EQ(FailureLines(log), 1u) << log.Text();
    if (::geteuid() != 0) {
        // A read-only folder, for a user the permission bits bind.
        ASR::StartParam::Instance().audioPath = m_dir / "ro";
        ASSERT_EQ(::mkdir((m_dir / "ro").c_str(), 0555), 0);
        RecordingReporter reporter;
        FakeRecognizer ro(&reporter);
        ASSERT_EQ(ro.Open(8, 100, "ro", DummyCallback), 1);
        ASSERT_EQ(ro.Start(), 1);
        EXPECT_EQ(ro.RecordPath(), "");
        EXPECT_EQ(reporter.ErrorCodes(), std::vector<int32_t>{-12});
    }
}

TEST_F(RecordingFailureTest, WriteFailureStopsTheRecordingForTheSession) {
    bridgetest::GlogCapture log;
    auto rec = Started("满");
    const std::string path = ASR::LogText(rec->RecordPath());
    LimitFileSize(4000);  // half a second of MP3
    const std::string pcm = Tone(440, 2.0);
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(m_reporter.WaitForVolumes(100));
    EXPECT_EQ(rec->RecordPath(), "");
    const std::string cut = testsupport::ReadFile(path);
    EXPECT_LE(cut.size(), 4000u);
    // Space comes back: the recording stays as it was, a whole MP3 stream.
    RestoreFileSize();
    ASSERT_EQ(rec->PutData(pcm.data(), uint32_t(pcm.size())), 1);
    ASSERT_TRUE(m_reporter.WaitForVolumes(200));
    rec->Stop();
    EXPECT_EQ(testsupport::ReadFile(path), cut);
    EXPECT_EQ(rec->ChunkCount(), 200u);  // every frame still reached the link
    EXPECT_EQ(m_reporter.ErrorCodes(), std::vector<int32_t>{-12});
    EXPECT_EQ(FailureLines(log), 1u) << log.Text();
    mp3data_struct info{};
    const auto decoded = DecodeMp3(cut, &info);
    EXPECT_GT(decoded.size(), 0u);
    EXPECT_EQ(info.samplerate, 16000);
}

// Recordings are the running user's alone, whatever the umask: the folder made 0700, the file
// 0600, also a file of ours from before. In a shared "audioPath", what another user planted at
// the recording's name (a link to a file of ours, a file of their own) or a folder of theirs
// is refused like an unwritable folder (-12, recognition goes on) and left untouched.
class RecordingOwnerTest : public RecordingFailureTest {
protected:
    void SetUp() override {
        RecordingFailureTest::SetUp();
        m_umask = ::umask(0);
    }
    void TearDown() override {
        ::umask(m_umask);
        RecordingFailureTest::TearDown();
    }
    // Records 0.2 s as "角色1"; whether the recording was taken, and the errors reported.
    bool Record(RecordingReporter& reporter) {
        FakeRecognizer rec(&reporter);
        EXPECT_EQ(rec.Open(7, ASR::ASR_CHANNEL_MONO, ASR::ToGbk("角色1"), DummyCallback), 1);
        EXPECT_EQ(rec.Start(), 1);
        const std::string pcm = Tone(440, 0.2);
        EXPECT_EQ(rec.PutData(pcm.data(), uint32_t(pcm.size())), 1);
        EXPECT_TRUE(Eventually([&] { return rec.ChunkCount() == 10; }));  // still sent
        const bool taken = !rec.RecordPath().empty();
        rec.Stop();
        return taken;
    }
    std::string Folder() const { return ASR::StartParam::Instance().audioPath; }
    std::string File() const { return Folder() + "/2024-03-05-14-07-09-角色1.mp3"; }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    mode_t m_umask = 0;
};

TEST_F(RecordingOwnerTest, FolderAndFileForTheUserAlone) {
    RecordingReporter reporter;
    ASSERT_TRUE(Record(reporter));
    EXPECT_EQ(0700u, ModeOf(Folder()));
    EXPECT_EQ(0600u, ModeOf(File()));
    const size_t size = testsupport::ReadFile(File()).size();
    EXPECT_GT(size, 0u);
    // A recording of ours from before that others could read: appended to, and ours alone.
    ASSERT_EQ(0, ::chmod(File().c_str(), 0644));
    ASSERT_TRUE(Record(reporter));
    EXPECT_EQ(0600u, ModeOf(File()));
    EXPECT_GT(testsupport::ReadFile(File()).size(), size);
    EXPECT_TRUE(reporter.ErrorCodes().empty());
}

TEST_F(RecordingOwnerTest, PlantedNameIsRefused) {
    const std::string secret = m_dir / "secret";
    testsupport::WriteFile(secret, "keep");
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a link to a file of ours",
         [&] { ASSERT_EQ(0, ::symlink(secret.c_str(), File().c_str())); }, false},
        {"another user's file that all may write",
         [&] {
             testsupport::WriteFile(File(), "theirs");
             ASSERT_EQ(0, ::chmod(File().c_str(), 0666));
             ASSERT_EQ(0, ::chown(File().c_str(), 65534, 65534));
         },
         true},
        {"another user's folder",
         [&] {
             std::filesystem::remove_all(Folder());
             ASSERT_EQ(0, ::mkdir(Folder().c_str(), 0777));
             ASSERT_EQ(0, ::chown(Folder().c_str(), 65534, 65534));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(Folder());
        ASSERT_EQ(0, ::mkdir(Folder().c_str(), 0700));
        c.plant();
        struct stat before {};
        const bool planted = ::lstat(File().c_str(), &before) == 0;
        bridgetest::GlogCapture log;
        RecordingReporter reporter;
        EXPECT_FALSE(Record(reporter));
        EXPECT_EQ(reporter.ErrorCodes(), std::vector<int32_t>{-12});
        EXPECT_EQ(FailureLines(log), 1u) << log.Text();
        struct stat after {};
        EXPECT_EQ(planted, ::lstat(File().c_str(), &after) == 0);
        if (planted) {
            EXPECT_EQ(before.st_size, after.st_size);
            EXPECT_EQ(before.st_mode, after.st_mode);
        }
    }
    EXPECT_EQ("keep", testsupport::ReadFile(secret));
}

}  // namespace
