// The proxy websocket link against the test proxy on loopback.
#include "link/asr_ali.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "app/exit.h"
#include "app/json_text.h"
#include "app/text.h"
#include "bridge_seams.h"
#include "glog_capture.h"
#include "link_fixture.h"
#include "test_proxy.h"

namespace {

using linktest::Eventually;
using linktest::RecordingReporter;
using linktest::Tone;
using testsupport::ProxyConnection;
using testsupport::TestProxy;

const char kFirstMessage[] = "{\n   \"headtype\" : 1100\n}\n";
const char k1300[] = "{\n   \"headtype\" : 1300\n}\n";
const char k1200[] = "{\n   \"headtype\" : 1200\n}\n";
const char k1500[] = "{\n   \"headtype\" : 1500\n}\n";

struct Result {
    int64_t session;
    int32_t channel;
    uint16_t speaker;
    std::string soundPath;
    std::string json;
    int32_t length;
};
std::mutex g_resultsLock;
std::vector<Result> g_results;
int CollectResult(int64_t session, int32_t channel, uint16_t speaker, std::string soundPath,
                  const char* json, int32_t length) {
    std::lock_guard<std::mutex> g(g_resultsLock);
    g_results.push_back({session, channel, speaker, soundPath, json, length});
    return 1;
}
std::vector<Result> Results() {
    std::lock_guard<std::mutex> g(g_resultsLock);
    return g_results;
}

bool HasConnections(TestProxy& proxy, size_t n, size_t textMessages) {
    return proxy.WaitFor([&](const std::vector<ProxyConnection>& cs) {
        return cs.size() >= n && cs[n - 1].textMessages >= textMessages;
    });
}

class AsrAliTest : public linktest::SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        Json::Value doc;
        ASSERT_TRUE(ASR::ParseJson(R"({"author":{"app_id":"APP-7","license_id":"LIC-9",
            "pub_key":"PUB-KEY-1","pri_key":"PRIVATE-KEY-SECRET","hardwareinfo":"hw"},
            "enableFlowPunctuation":true})",
                                   doc));
        m_settings.author = doc["author"];
        m_settings.enableFlowPunctuation = true;
        m_settings.opus = true;
        m_settings.courtId = ASR::ToGbk("京0101");
        std::lock_guard<std::mutex> g(g_resultsLock);
        g_results.clear();
    }
    // A recognizer holding a link to `host` with the fixture's settings.
    std::unique_ptr<ASR::ASRXX> NewLink(const std::string& host) {
        ASR::ProxyLinkSettings settings = m_settings;
        settings.host = host;
        return std::make_unique<ASR::ASRXX>(std::make_unique<ASR::ASRAli>(std::move(settings)),
                                            &m_reporter);
    }
    std::unique_ptr<ASR::ASRXX> Opened(const std::string& utf8Name = "角色1",
                                       int64_t session = 42) {
        auto link = NewLink(m_proxy.Host());
        EXPECT_EQ(link->Open(session, ASR::ASR_CHANNEL_LEFT, ASR::ToGbk(utf8Name), CollectResult),
                  1);
        return link;
    }
    // Opened, authenticated and ready.
    std::unique_ptr<ASR::ASRXX> Ready(const std::string& utf8Name = "角色1") {
        auto link = Opened(utf8Name);
        EXPECT_TRUE(HasConnections(m_proxy, 1, 2));
        EXPECT_TRUE(Eventually([&] {
            // ready is seen once a frame goes through
            const std::string frame(640, '\0');
            link->SendAudio(frame.data(), 640, 0, 0);
            return m_proxy.Connection(0).audioFrames > 0;
        }));
        return link;
    }
    static std::string Frame(int i) { return std::string(640, char('a' + i % 26)); }

    ASR::ProxyLinkSettings m_settings;
    TestProxy m_proxy;
    RecordingReporter m_reporter;
};

TEST_F(AsrAliTest, AnnouncesItselfExactly) {
    for (int compression : {1, 0}) {
        m_settings.opus = compression == 1;
        auto link = Opened("角色1");
        const int id = compression == 1 ? 0 : 1;
        ASSERT_TRUE(HasConnections(m_proxy, size_t(id) + 1, 2));
        const ProxyConnection c = m_proxy.Connection(id);
        EXPECT_EQ(c.resource, "/proxy/websocket");
        ASSERT_GE(c.messages.size(), 2u);
        EXPECT_FALSE(c.messages[0].binary);
        EXPECT_EQ(c.messages[0].payload, kFirstMessage);
        EXPECT_FALSE(c.messages[1].binary);
        const std::string& auth = c.messages[1].payload;
        // Members in the writer's order.
        size_t last = 0;
        for (const char* name : {"asrmode", "audioType", "author", "bit", "channels", "courtId",
                                 "enableFlowPunctuation", "micName", "samplerate"}) {
            const size_t at = auth.find(std::string("\n   \"") + name + "\" : ");
            ASSERT_NE(at, std::string::npos) << name;
            EXPECT_GT(at, last) << name;
            last = at;
        }
        Json::Value v;
        ASSERT_TRUE(ASR::ParseJson(auth, v));
        EXPECT_EQ(v["asrmode"].asInt(), 30);
        EXPECT_EQ(v["audioType"].asString(), compression == 1 ? "opus" : "pcm");
        EXPECT_EQ(v["author"], m_settings.author);
        EXPECT_EQ(v["bit"].asInt(), 16);
        EXPECT_EQ(v["channels"].asInt(), 1);
        EXPECT_EQ(v["courtId"].asString(), "京0101");  // UTF-8 on the wire
        EXPECT_EQ(v["enableFlowPunctuation"].asBool(), true);
        EXPECT_EQ(v["micName"].asString(), "角色1");  // UTF-8 on the wire
        EXPECT_EQ(v["samplerate"].asInt(), 16000);
        EXPECT_EQ(link->Close(), 0);
    }
}

// Frames are small and due every 20 ms: the link's connection sends each at once instead of
// holding it until the proxy has acknowledged the one before (Nagle's wait).
TEST_F(AsrAliTest, ConnectionSendsSmallFramesAtOnce) {
    auto link = Ready();
    const std::string host = m_proxy.Host();
    const int port = std::stoi(host.substr(host.rfind(':') + 1));
    // The link's end of the connection: the socket of this process whose peer is the proxy.
    int links = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* e = readdir(fds)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (e->d_name[0] == '.' || fd == dirfd(fds) ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0);
        ++links;
    }
    closedir(fds);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(link->Close(), 0);
}

TEST_F(AsrAliTest, SilentBeforeReadyThenHeaderAndFrameAlternate) {
    testsupport::ProxyScript script;
    script.readyAfterMs = -1;
    m_proxy.SetScript(script);
    auto link = Opened();
    ASSERT_TRUE(HasConnections(m_proxy, 1, 2));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(link->SendAudio(Frame(i).data(), 640, 0, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_proxy.Connection(0).messages.size(), 2u);

    m_proxy.SendReady(0);
    ASSERT_TRUE(Eventually([&] {
        link->SendAudio(Frame(0).data(), 640, 0, 0);
        return m_proxy.Connection(0).audioFrames > 0;
    }));
    // 1300 bytes: two chunks of 640 and one of 20.
    const std::string big = Frame(1) + Frame(2) + std::string(20, 'z');
    EXPECT_EQ(link->SendAudio(big.data(), uint32_t(big.size()), 0, 0), 1);
    EXPECT_EQ(link->SendAudio(big.data(), 0, 0, 0), 1);  // nothing
    ASSERT_TRUE(m_proxy.WaitFor([&](const auto& cs) {
        return !cs[0].messages.empty() && cs[0].messages.back().payload == std::string(20, 'z');
    }));
    const ProxyConnection c = m_proxy.Connection(0);
    ASSERT_EQ((c.messages.size() - 2) % 2, 0u);
    for (size_t i = 2; i < c.messages.size(); i += 2) {
        EXPECT_FALSE(c.messages[i].binary);
        EXPECT_EQ(c.messages[i].payload, k1300);
        EXPECT_TRUE(c.messages[i + 1].binary);
    }
    const size_t n = c.messages.size();
    EXPECT_EQ(c.messages[n - 5].payload, Frame(1));
    EXPECT_EQ(c.messages[n - 3].payload, Frame(2));
    EXPECT_EQ(c.messages[n - 1].payload, std::string(20, 'z'));
    link->Close();
}

TEST_F(AsrAliTest, ResultReachesTheCallback) {
    ASR::StartParam::Instance().audioPath = m_dir / "rec";
    auto link = Opened("结果");
    ASSERT_EQ(link->Start(), 1);
    uint16_t speaker = 0x1234;
    link->SetOpt(ASR::ASR_OPT_SPEAKER_ID, &speaker, 2);
    ASSERT_TRUE(HasConnections(m_proxy, 1, 2));
    const std::string members = R"("text":"你好$","mic_id":3)";
    m_proxy.SendResult(0, members);
    ASSERT_TRUE(Eventually([] { return Results().size() == 1; }));
    const Result r = Results()[0];
    EXPECT_EQ(r.session, 42);
    EXPECT_EQ(r.channel, ASR::ASR_CHANNEL_LEFT);
    EXPECT_EQ(r.speaker, 0x1234);
    EXPECT_EQ(r.soundPath, link->RecordPath());
    EXPECT_FALSE(r.soundPath.empty());
    EXPECT_EQ(r.json, "{\n   \"mic_id\" : 3,\n   \"text\" : \"你好$\"\n}\n");
    EXPECT_EQ(r.length, int32_t(std::string("{\"code\":2300,").size() + members.size() + 1));
    link->Stop();
    link->Close();
}

TEST_F(AsrAliTest, UnrecognisedMessagesReportAndKeepTheLink) {
    testsupport::ProxyScript script;
    script.readyAfterMs = -1;
    m_proxy.SetScript(script);
    auto link = Opened();
    ASSERT_TRUE(HasConnections(m_proxy, 1, 2));
    const std::vector<std::string> unrecognised = {
        R"({"code":"2100"})",
        R"({"nocode":1})",
        "[2100]",
        "not json at all",
        R"({"code":1e20})",
        R"({"code":null})",
        R"({"code":9999})",
        R"({"code":true})",
        R"({"code":[2100]})",
        R"({"code":{"a":1}})",
        "",
        R"("2100")",
    };
    for (const std::string& text : unrecognised) m_proxy.SendText(0, text);
    m_proxy.SendBinary(0, "{\"code\":7}");
    m_proxy.SendText(0, R"({"code":2400})");
    m_proxy.SendText(0, R"({"code":2500,"x":1})");
    ASSERT_TRUE(m_reporter.WaitForError(-6, unrecognised.size() + 1));
    // None made the link ready; it still works.
    link->SendAudio(Frame(0).data(), 640, 0, 0);
    m_proxy.SendText(0, R"({"code":2100.7})");  // a real number is truncated: ready
    ASSERT_TRUE(Eventually([&] {
        link->SendAudio(Frame(0).data(), 640, 0, 0);
        return m_proxy.Connection(0).audioFrames > 0;
    }));
    m_proxy.SendResult(0, R"("text":"after")");
    ASSERT_TRUE(Eventually([] { return Results().size() == 1; }));
    EXPECT_EQ(m_reporter.CountErrors(-6), unrecognised.size() + 1);
    link->Close();
}

// A large message is printed and logged cut short, with its length; one past the 1 MiB a link
// takes is refused (the library fails the connection with 1009) and reported like any other
// unusable message (-6).
TEST_F(AsrAliTest, LargeMessagesAreCutInTheLogAndTooLargeOnesRefused) {
    testsupport::ProxyScript script;
    script.readyAfterMs = -1;
    m_proxy.SetScript(script);
    auto link = Opened();
    ASSERT_TRUE(HasConnections(m_proxy, 1, 2));
    bridgetest::GlogCapture log;
    testing::internal::CaptureStdout();
    m_proxy.SendText(0, "{\"code\":9," + std::string(200000, 'x') + "}");
    EXPECT_TRUE(m_reporter.WaitForError(-6, 1));
    m_proxy.SendText(0, std::string(ASR::kMaxProxyMessage + 1, 'y'));
    EXPECT_TRUE(m_reporter.WaitForError(-6, 2));
    EXPECT_TRUE(m_proxy.WaitFor([](const auto& cs) { return cs[0].ended; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(out.size(), 2000u) << out.substr(0, 2000);
    EXPECT_NE(out.find("(200011 bytes)"), std::string::npos) << out.substr(0, 2000);
    for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 1000u);
    EXPECT_TRUE(log.Contains("(200011 bytes)")) << log.Text();
    EXPECT_TRUE(log.Contains("a message over 1048576 bytes")) << log.Text();
    EXPECT_EQ(m_proxy.Connection(0).closeCode, 1009);
    link->Close();
}

// An authentication the library will not send (text that is no UTF-8 in "author") leaves the
// proxy waiting: the client is told (-6).
TEST_F(AsrAliTest, AuthenticationThatCannotBeSentIsReported) {
    m_settings.author = Json::Value();
    m_settings.author["hardwareinfo"] = std::string("\xb1\xed");  // GBK, not UTF-8
    auto link = Opened();
    ASSERT_TRUE(HasConnections(m_proxy, 1, 1));
    ASSERT_TRUE(m_reporter.WaitForError(-6, 1));
    EXPECT_EQ(m_proxy.Connection(0).textMessages, 1u);  // the 1100 alone
    link->Close();
}

// The recognizer and the link log under their modules' names, as the other modules do.
TEST_F(AsrAliTest, LogsUnderTheModulesNames) {
    bridgetest::GlogCapture log;
    {
        auto link = Opened();
        ASSERT_EQ(link->Start(), 1);
        link->Stop();
        link->Close();
    }
    EXPECT_EQ(log.SourceOf("ASRAli构造函数调用成功"), "CommonSrc\\ASRAli");
    EXPECT_EQ(log.SourceOf("ASROpen success"), "CommonSrc\\ASRAli");
    EXPECT_EQ(log.SourceOf("micName  "), "CommonSrc\\ASR");
    EXPECT_EQ(log.SourceOf("文件关闭"), "CommonSrc\\ASR");
}

TEST_F(AsrAliTest, RenamingUnderLoadKeepsPairsTogether) {
    auto link = Ready("旧");
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop; ++i) {
            link->SendAudio(Frame(i).data(), 640, 0, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("名字" + std::to_string(i));
        EXPECT_EQ(link->SetMicName(ASR::ToGbk(names.back())), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(m_proxy.WaitFor([&](const auto& cs) { return cs[0].renames.size() == 20; }));
    stop = true;
    feeder.join();
    EXPECT_EQ(link->MicName(), ASR::ToGbk(names.back()));
    link->Close();
    const ProxyConnection c = m_proxy.Connection(0);
    EXPECT_EQ(c.renames, names);
    for (size_t i = 2; i + 1 < c.messages.size(); ++i) {
        if (c.messages[i].payload == k1300) {
            EXPECT_TRUE(c.messages[i + 1].binary) << i;
        }
        if (c.messages[i].payload == k1500) {
            EXPECT_NE(c.messages[i + 1].payload.find("\"micName\""), std::string::npos) << i;
        }
        if (c.messages[i].binary) {
            EXPECT_EQ(c.messages[i - 1].payload, k1300) << i;
        }
    }
}

// A name of any length or content, and the proxy's own texts, stay short and on their line in
// the log and on the console.
TEST_F(AsrAliTest, OutsideTextInLogLinesIsBounded) {
    bridgetest::GlogCapture logs;
    testing::internal::CaptureStdout();
    const std::string longName = "甲\r\n" + std::string(20000, 'n');
    auto link = Ready("短");
    EXPECT_EQ(link->SetMicName(ASR::ToGbk(longName)), 1);
    ASSERT_TRUE(m_proxy.WaitFor([&](const auto& cs) { return cs[0].renames.size() == 1; }));
    EXPECT_EQ(m_proxy.Connection(0).renames[0], longName);  // the proxy gets the whole name
    m_proxy.SendText(0, "{\"code\":9}\r\nforged line" + std::string(5000, 'p'));
    ASSERT_TRUE(m_reporter.WaitForError(-6));
    link->Close();
    const std::string console = testing::internal::GetCapturedStdout();
    for (const std::string& line : logs.Lines()) {
        EXPECT_LE(line.size(), 800u) << line.substr(0, 200);
        EXPECT_EQ(line.find('\r'), std::string::npos) << line.substr(0, 200);
        if (line.find("nnnn") != std::string::npos || line.find("forged") != std::string::npos) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 200);
        }
    }
    EXPECT_TRUE(logs.Contains("\"甲\\r\\nnnn")) << logs.Text().substr(0, 2000);
    EXPECT_EQ(console.find("\nforged line"), std::string::npos);
    EXPECT_NE(console.find("\\r\\nforged line"), std::string::npos) << console.substr(0, 500);
}

TEST_F(AsrAliTest, RenameBeforeConnectingOrAfterTheEndOnlyStoresTheName) {
    testsupport::ProxyScript script;
    script.readyAfterMs = -1;
    m_proxy.SetScript(script);
    auto unopened = NewLink(m_proxy.Host());
    EXPECT_EQ(unopened->SetMicName(ASR::ToGbk("未连接")), 1);
    EXPECT_EQ(unopened->MicName(), ASR::ToGbk("未连接"));

    auto link = Opened();
    ASSERT_TRUE(HasConnections(m_proxy, 1, 2));
    m_proxy.Close(0, 1000);
    ASSERT_TRUE(m_reporter.WaitForError(-6));
    EXPECT_EQ(link->SetMicName(ASR::ToGbk("之后")), 1);
    EXPECT_EQ(link->MicName(), ASR::ToGbk("之后"));
    EXPECT_TRUE(m_proxy.Connection(0).renames.empty());
}

TEST_F(AsrAliTest, CloseSaysByeAndWaitsForTheHandshake) {
    auto link = Ready();
    EXPECT_EQ(link->Close(), 0);
    // Close returned once the bridge saw the handshake end; the proxy records the close code
    // on its own thread, a moment later.
    ASSERT_TRUE(m_proxy.WaitFor([](const auto& cs) { return !cs.empty() && cs[0].ended; }));
    const ProxyConnection c = m_proxy.Connection(0);
    ASSERT_FALSE(c.messages.empty());
    EXPECT_EQ(c.messages.back().payload, k1200);
    EXPECT_EQ(c.closeCode, 1001);
    EXPECT_EQ(c.closeReason, "");
    EXPECT_EQ(m_reporter.CountErrors(-6), 0u);  // our own close is no connection error
    EXPECT_EQ(link->Close(), -1);

    EXPECT_EQ(NewLink(m_proxy.Host())->Close(), -1);
}

// The process's ending says goodbye on every open link (1200, then the close frame 1001) and
// waits for the handshakes; our own goodbye is no connection error, audio handed over after it
// goes nowhere and ends nothing, and a later Close has nothing left to wait for.
TEST_F(AsrAliTest, EndingSaysGoodbyeOnEveryLink) {
    bridgetest::ExitRecorder exits;
    auto first = Ready();
    auto second = Opened("角色2");
    ASSERT_TRUE(HasConnections(m_proxy, 2, 2));
    ASR::ExitProcessOnce(1);
    EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    ASSERT_TRUE(m_proxy.WaitFor(
        [](const auto& cs) { return cs.size() == 2 && cs[0].ended && cs[1].ended; }));
    for (const ProxyConnection& c : m_proxy.Connections()) {
        ASSERT_FALSE(c.messages.empty());
        EXPECT_EQ(c.messages.back().payload, k1200) << c.id;
        EXPECT_EQ(c.closeCode, 1001) << c.id;
    }
    const size_t frames = m_proxy.Connection(0).audioFrames;
    EXPECT_EQ(first->SendAudio(Frame(0).data(), 640, 0, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_proxy.Connection(0).audioFrames, frames);
    EXPECT_EQ(m_reporter.CountErrors(-6), 0u);
    EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    EXPECT_EQ(first->Close(), 0);
    EXPECT_EQ(second->Close(), 0);
}

// One failure, one report: a drop reaches the client once as -6; the next send ends the
// process five seconds later without a second -6.
// A goodbye said while the link's opening handshake runs goes out as soon as it opens: 1200
// and the close frame, no hello; Close waits for it.
TEST_F(AsrAliTest, GoodbyeDuringTheHandshakeGoesOutWhenItOpens) {
    auto first = Ready();
    m_proxy.StopReading(0);  // holds the proxy: the next handshake waits
    auto second = Opened("角色2");
    second->StartClose(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_proxy.ResumeReading(0);
    EXPECT_EQ(second->Close(), 0);
    ASSERT_TRUE(m_proxy.WaitFor([](const auto& cs) { return cs.size() == 2 && cs[1].ended; }));
    const ProxyConnection c = m_proxy.Connection(1);
    EXPECT_EQ(c.headtypes, std::vector<int>{1200});
    EXPECT_EQ(c.closeCode, 1001);
    EXPECT_EQ(m_reporter.CountErrors(-6), 0u);
    EXPECT_EQ(first->Close(), 0);
}

// Once the process is ending no link connects; that is no failure to report.
TEST_F(AsrAliTest, NoLinkOpensOnceTheProcessIsEnding) {
    bridgetest::ExitRecorder exits;
    ASR::ExitProcessOnce(1);
    auto link = Opened();
    EXPECT_EQ(link->SendAudio(Frame(0).data(), 640, 0, 0), 1);
    EXPECT_FALSE(m_proxy.WaitFor([](const auto& cs) { return !cs.empty(); },
                                 std::chrono::milliseconds(500)));
    EXPECT_EQ(link->Close(), 0);
    EXPECT_TRUE(m_reporter.ErrorCodes().empty());
}

TEST_F(AsrAliTest, PeerDropAfterReadyReportsOnceThenTheNextSendEndsTheProcess) {
    bridgetest::ExitRecorder exits;
    bridgetest::FakeClock clock;
    auto link = Ready();
    m_proxy.Drop(0);
    ASSERT_TRUE(m_reporter.WaitForError(-6));
    EXPECT_TRUE(exits.Codes().empty());  // a close seen by the websocket ends nothing
    EXPECT_EQ(link->SendAudio(Frame(0).data(), 640, 0, 0), 1);
    ASSERT_TRUE(exits.WaitForExits(1, std::chrono::seconds(5)));
    EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    EXPECT_EQ(m_reporter.CountErrors(-6), 1u);
    EXPECT_GE(clock.TotalSlept(), std::chrono::milliseconds(5000));
}

// A failed link ends the process five seconds later; the channel records all the while (the
// wait holds no recognition thread). The fake clock's sleep is held here as long as the test
// needs, standing for those five seconds.
TEST_F(AsrAliTest, RecordingGoesOnAfterTheLinkFails) {
    bridgetest::ExitRecorder exits;
    bridgetest::FakeClock clock;
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
    clock.OnSleep([&](size_t) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return released; });
    });
    const auto release = [&] {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        cv.notify_all();
    };
    auto link = Ready();
    ASSERT_EQ(link->Start(), 1);
    const std::string second = Tone(440, 1.0);
    ASSERT_EQ(link->PutData(second.data(), uint32_t(second.size())), 1);
    ASSERT_TRUE(m_reporter.WaitForVolumes(50));
    m_proxy.Drop(0);
    ASSERT_TRUE(m_reporter.WaitForError(-6));
    const std::string path = ASR::LogText(link->RecordPath());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(link->PutData(second.data(), uint32_t(second.size())), 1);
    const bool processed = m_reporter.WaitForVolumes(250);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    release();
    EXPECT_TRUE(processed);
    // Four seconds at 64 kbit/s, less what the encoder still holds.
    EXPECT_GE(after.st_size, before.st_size + 28000);
    ASSERT_TRUE(exits.WaitForExits(1, std::chrono::seconds(10)));
    EXPECT_EQ(m_reporter.CountErrors(-6), 1u);
    link->Stop();
    link->Close();
}

// In debug mode the process lives on and every later frame fails its send: still one -6, and
// the failures after it are counted in one later log line, not logged one by one.
TEST_F(AsrAliTest, DebugModeReportsALostLinkOnce) {
    ASR::IniHelper::Instance().m_bDebug = true;
    bridgetest::ExitRecorder exits;
    bridgetest::GlogCapture logs;
    auto link = Ready();
    m_proxy.Drop(0);
    ASSERT_TRUE(m_reporter.WaitForError(-6));
    EXPECT_EQ(link->SendAudio(Frame(0).data(), 640, 0, 0), 1);
    ASSERT_TRUE(Eventually([&] { return logs.Contains("websocket send"); }));
    for (int i = 1; i < 200; ++i) EXPECT_EQ(link->SendAudio(Frame(i).data(), 640, 0, 0), 1);
    EXPECT_EQ(link->Close(), 0);
    EXPECT_EQ(m_reporter.CountErrors(-6), 1u);
    EXPECT_TRUE(exits.Codes().empty());
    size_t sendLines = 0;
    for (const std::string& line : logs.Lines()) sendLines += line.find("websocket send") == 0;
    EXPECT_EQ(sendLines, 1u) << logs.Text();
    EXPECT_TRUE(logs.Contains("websocket: 199 later failures of this link not reported again"))
        << logs.Text();
}

// An address a link cannot use is reported as the link's other failures are: once, as -6,
// with a log line that says why and shows no credential; no connection is attempted.
TEST_F(AsrAliTest, UnusableAddressesAreReported) {
    const struct {
        std::string host;
        const char* why;
    } cases[] = {
        {"user:HOST-PW-9@" + m_proxy.Host(), "credentials"},
        {"127.0.0.1:99999", "port"},
        {"127.0.0.1:0", "port"},
        {"127.0.0.1\r\n:80", "control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        RecordingReporter reporter;
        bridgetest::GlogCapture logs;
        ASR::ProxyLinkSettings settings = m_settings;
        settings.host = c.host;
        ASR::ASRXX link(std::make_unique<ASR::ASRAli>(settings), &reporter);
        ASSERT_EQ(link.Open(1, 100, "m", CollectResult), 1);
        EXPECT_EQ(reporter.CountErrors(-6), 1u);
        EXPECT_EQ(link.SendAudio(Frame(0).data(), 640, 0, 0), 1);
        EXPECT_EQ(link.Close(), 0);
        EXPECT_EQ(reporter.CountErrors(-6), 1u);
        EXPECT_TRUE(logs.Contains("连接代理平台失败,")) << logs.Text();
        EXPECT_TRUE(logs.Contains(c.why)) << logs.Text();
        EXPECT_FALSE(logs.Contains("HOST-PW-9")) << logs.Text();
        for (const std::string& line : logs.Lines())
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(m_proxy.ConnectionCount(), 0u);
}

TEST_F(AsrAliTest, RefusedPortReportsOnce) {
    uint16_t port;
    {
        TestProxy gone;
        port = gone.Port();
    }
    auto link = NewLink("127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(link->Open(1, 100, "m", CollectResult), 1);
    ASSERT_TRUE(m_reporter.WaitForError(-6));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_reporter.CountErrors(-6), 1u);
    // Never ready: audio is dropped without a word.
    EXPECT_EQ(link->SendAudio(Frame(0).data(), 640, 0, 0), 1);
    EXPECT_EQ(m_reporter.CountErrors(-6), 1u);
    EXPECT_EQ(link->Close(), 0);
}

TEST_F(AsrAliTest, ProxyThatStopsReadingCostsBoundedMemory) {
    testsupport::ProxyScript script;
    script.receiveBufferBytes = 4096;
    m_proxy.SetScript(script);
    bridgetest::ExitRecorder exits;
    bridgetest::FakeClock clock;
    ASR::IniHelper::Instance().m_nAudioCompression = 0;
    auto link = Ready();
    m_proxy.StopReading(0);
    // What the link holds for 30 s of audio (its queue and the library's messages, about 4 MB
    // in all) stays while 10 minutes go by (some 28 MB when nothing bounds it); measured as
    // memory the process holds.
    const size_t before = linktest::HeldBytes();
    const std::string frame = Frame(1);
    size_t peak = 0;
    for (int i = 0; i < 30000; ++i) {
        link->SendAudio(frame.data(), 640, 0, 0);
        if (i % 100 == 0) peak = std::max(peak, linktest::HeldBytes());
    }
    peak = std::max(peak, linktest::HeldBytes());
    EXPECT_LE(peak, before + (8u << 20)) << "grew by " << (peak - before);
    ASSERT_TRUE(m_reporter.WaitForError(-2));
    // One report per stretch of dropping, not one per dropped frame (the system's buffers
    // take some of the audio before the queue stays full).
    EXPECT_LE(m_reporter.CountErrors(-2), 5u);
    EXPECT_TRUE(exits.Codes().empty());
    m_proxy.ResumeReading(0);
    // Once the proxy reads again, audio flows again.
    const size_t sent = m_proxy.Connection(0).audioFrames;
    EXPECT_TRUE(Eventually(
        [&] {
            link->SendAudio(Frame(0).data(), 640, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return m_proxy.Connection(0).audioFrames > sent + 1600;
        },
        std::chrono::seconds(30)));
    link->Close();
}

TEST_F(AsrAliTest, NoCredentialReachesTheLog) {
    bridgetest::GlogCapture capture;
    EXPECT_EQ(ASR::ASRAli::UrlForLog("ws://user:pw@host:8080/proxy/websocket"),
              "ws://***@host:8080/proxy/websocket");
    EXPECT_EQ(ASR::ASRAli::UrlForLog("ws://host/proxy/websocket"), "ws://host/proxy/websocket");
    // One masking for every address shown: hosts, URLs, credentials without a password.
    const std::pair<const char*, const char*> masked[] = {
        {"admin:pw@10.1.2.3:8080", "***@10.1.2.3:8080"},
        {"http://a:b@h/proxy/hotword/addOrUpdate", "http://***@h/proxy/hotword/addOrUpdate"},
        {"token@h", "***@h"},
        {"h:1", "h:1"},
        {"ws://h/a@b", "ws://h/a@b"},
        {"", ""},
    };
    for (const auto& [in, out] : masked) EXPECT_EQ(ASR::HideCredentials(in), out) << in;
    {
        auto secret = NewLink("admin:PASSWORD-X@" + m_proxy.Host());
        secret->Open(1, 100, "m", CollectResult);
        secret->Close();
    }
    auto link = Opened();
    ASSERT_TRUE(HasConnections(m_proxy, 1, 2));
    link->Close();
    const std::string log = capture.Text();
    EXPECT_NE(log.find("websocket"), std::string::npos);
    for (const char* secret : {"PASSWORD-X", "PRIVATE-KEY-SECRET", "PUB-KEY-1", "LIC-9", "APP-7"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
