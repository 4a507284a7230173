// Result delivery and close-all against the recognition proxy on loopback and a socket-pair
// client: what a result carries, what close-all closes, and how a client gone (or one that
// stops reading) ends the bridge.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_seams.h"
#include "client/message_writer.h"
#include "glog_capture.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "session/mic_modes.h"
#include "session/session_registry.h"
#include "session_world.h"

using sessiontest::SessionWorld;
using sessiontest::WaitUntil;

namespace {

std::string G(const char* utf8) { return platform::Utf8ToAnsi(utf8); }

// A started micType-4 session in the registry under microphone number `mic`.
int64_t OpenListed(SessionWorld& w, int mic, const std::string& role) {
    const int64_t h = ASROpen(1, 0, role, "", w.proxy.Host(), &ASR::OnRecognitionResult);
    EXPECT_GT(h, 0);
    ASR::MicTable::Instance().AppendHandle(h);
    ASR::MicTable::Instance().Insert(h, ASR::MicRecord{std::to_string(mic), role});
    return h;
}

bool AllReady(const testsupport::TestProxy& proxy, size_t n) {
    return const_cast<testsupport::TestProxy&>(proxy).WaitFor([n](const auto& conns) {
        size_t ready = 0;
        for (const auto& c : conns) ready += c.readySent ? 1 : 0;
        return ready == n;
    });
}

bool AllClosedWith1001(testsupport::TestProxy& proxy, size_t n) {
    return proxy.WaitFor([n](const auto& conns) {
        if (conns.size() != n) return false;
        for (const auto& c : conns) {
            bool sent1200 = false;
            for (int h : c.headtypes) sent1200 |= h == 1200;
            if (!sent1200 || c.closeCode != 1001) return false;
        }
        return true;
    });
}

}  // namespace

// The result goes out completed: "msgType" replaced, the recording path, the speaker's name
// from the single-microphone file, "asrType"; members in the writer's order, the proxy's UTF-8
// text unconverted, the bridge's own values converted from GBK.
TEST(ResultDelivery, Members) {
    SessionWorld w(ASR::MicType::WaveIn);
    const ASR::IniHelper& ini = ASR::IniHelper::Instance();
    ASSERT_FALSE(ini.m_strSingleMultiIni.empty());
    platform::WriteProfileStringA(ini.m_strSingleMultiIni, ini.m_secSingleMulti, "00AB", G("张三"));
    ASR::g_bSerialOpen = true;
    const std::string proxyResult = R"({"text":"你好","msgType":"x","name":"proxy"})";
    EXPECT_EQ(1, ASR::OnRecognitionResult(1, 100, 0xAB, G("/录音/a.mp3"), proxyResult.c_str(),
                                          int32_t(proxyResult.size())));
    EXPECT_EQ(1, ASR::OnRecognitionResult(1, 100, 0xAC, "/r.mp3", proxyResult.c_str(),
                                          int32_t(proxyResult.size())));
    ASSERT_TRUE(w.client.WaitFor([](const auto& m) { return m.size() == 2; }));
    const auto messages = w.client.Messages();
    EXPECT_EQ(
        "{\n"
        "   \"asrType\" : \"4\",\n"
        "   \"msgType\" : \"success\",\n"
        "   \"name\" : \"张三\",\n"
        "   \"soundPath\" : \"/录音/a.mp3\",\n"
        "   \"text\" : \"你好\"\n"
        "}\n",
        messages[0]);
    // A speaker id the file does not list keeps the proxy's name.
    Json::Value second;
    ASSERT_TRUE(ASR::ParseJson(messages[1], second));
    EXPECT_EQ("proxy", second["name"].asString());
}

// The console's echo of a sent result is one short line, however long the result and whatever
// it holds.
TEST(ResultDelivery, EchoIsOneShortLine) {
    SessionWorld w(ASR::MicType::WaveIn);
    Json::Value result(Json::objectValue);
    result["text"] = "开\r\n" + std::string(1000000, 'x');
    const std::string text = ASR::StyledJson(result);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, ASR::OnRecognitionResult(1, 100, 0, "/r.mp3", text.c_str(), int32_t(text.size())));
    ASSERT_TRUE(w.client.WaitFor([](const auto& m) { return m.size() == 1; }));
    ASSERT_TRUE(ASR::WaitForClientQueue(std::chrono::seconds(10)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(w.client.Messages()[0].find(std::string(1000000, 'x')), std::string::npos);
    const size_t at = out.find("识别结果发送: :  ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 500);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_LE(line.size(), 400u);
    EXPECT_NE(line.find("\"开\\r\\nxxx"), std::string::npos) << line;
    EXPECT_NE(line.find("bytes)"), std::string::npos) << line;
}

// Type 4 names the result's microphone from the registry: the last entry in handle order with
// that number wins. "mic_id" is read as the JSON library reads an integer (true is 1, a real is
// cut toward zero); a result that is no JSON object, or whose "mic_id" is no such number,
// passes unchanged.
TEST(ResultDelivery, MicNameByMicId) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::MicTable& table = ASR::MicTable::Instance();
    table.Insert(-2, {"3", G("书记员")});
    table.Insert(5, {"1", G("审判长")});
    table.Insert(9, {"3", G("陪审员")});
    struct Case {
        std::string in;
        std::string name;  // "" = no "name" set
        bool unchanged;
    };
    const Case cases[] = {
        {R"({"mic_id":3,"text":"a"})", "陪审员", false},
        {R"({"mic_id":1})", "审判长", false},
        {R"({"mic_id":2})", "", false},
        {R"({"text":"no id"})", "", false},
        {R"({"mic_id":true})", "审判长", false},
        {R"({"mic_id":3.9})", "陪审员", false},
        {R"({"mic_id":-0.5})", "", false},
        {R"({"mic_id":"3"})", "", true},
        {R"({"mic_id":{"n":3}})", "", true},
        {R"({"mic_id":1e30})", "", true},
        {R"({"mic_id":3000000000})", "", true},
        {"[3]", "", true},
        {"not json", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = ASR::FillMicName(c.in);
        if (c.unchanged) {
            EXPECT_EQ(c.in, out);
            continue;
        }
        Json::Value v;
        ASSERT_TRUE(ASR::ParseJson(out, v));
        // A result without "mic_id" gets none: only "name" may be added.
        Json::Value in;
        ASSERT_TRUE(ASR::ParseJson(c.in, in));
        EXPECT_EQ(in.isMember("mic_id"), v.isMember("mic_id")) << out;
        EXPECT_EQ(in.size() + (c.name.empty() ? 0 : 1), v.size()) << out;
        EXPECT_EQ(c.name, v["name"].asString());
    }
    // Whole results that are no object go out as they came, framed.
    EXPECT_EQ(1, ASR::OnRecognitionResult(1, 100, 0, "/r.mp3", "[1,2]", 5));
    ASSERT_TRUE(w.client.WaitFor([](const auto& m) { return m.size() == 1; }));
    EXPECT_EQ("[1,2]", w.client.Messages()[0]);
}

// Close-all: 1200 and close 1001 on every link, the registry empty, both pipes closed, the
// running flag clear for good; after it no result is written and a second close-all does
// nothing.
TEST(ResultDelivery, CloseAllClosesEveryLink) {
    SessionWorld w(ASR::MicType::Iflytek);
    OpenListed(w, 1, "a");
    OpenListed(w, 2, "b");
    ASR::MicTable::Instance().AppendHandle(-1);
    ASR::MicTable::Instance().Insert(-1, {"3", "c"});
    ASSERT_TRUE(AllReady(w.proxy, 2));
    ASR::CloseAll();
    EXPECT_TRUE(AllClosedWith1001(w.proxy, 2));
    EXPECT_TRUE(ASR::LiveSessions().empty());
    EXPECT_TRUE(ASR::MicTable::Instance().Entries().empty());
    EXPECT_TRUE(ASR::MicTable::Instance().Handles().empty());
    EXPECT_FALSE(ASR::g_bRunning);
    EXPECT_FALSE(ASR::MessagePipe()->IsOpen());
    EXPECT_FALSE(ASR::CommandPipe()->IsOpen());
    EXPECT_EQ(-1, ASR::OnRecognitionResult(1, 100, 0, "/r.mp3", "{}", 2));
    ASR::CloseAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(w.client.OfType("success").empty());
}

// The client has gone and two links fail to write a result at the same time: one close-all
// on the closer thread, one ending with code 1 after 5 s; in debug mode no ending.
TEST(ResultDelivery, ClientGoneEndsOnce) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        bridgetest::ExitRecorder exits;
        bridgetest::FakeClock clock;
        bridgetest::GlogCapture log;
        SessionWorld w(ASR::MicType::Iflytek);
        ASR::IniHelper::Instance().m_bDebug = debug;
        OpenListed(w, 1, "a");
        OpenListed(w, 2, "b");
        ASSERT_TRUE(AllReady(w.proxy, 2));
        w.client.Hangup();
        w.proxy.SendResult(0, R"("text":"one")");
        w.proxy.SendResult(1, R"("text":"two")");
        EXPECT_TRUE(AllClosedWith1001(w.proxy, 2));
        ASR::WaitForCloserForTest();
        EXPECT_FALSE(ASR::g_bRunning);
        EXPECT_TRUE(ASR::LiveSessions().empty());
        size_t endings = 0;
        for (const std::string& line : log.Lines())
            endings += line.find("管道没有写入,服务端管道已经关闭。") != std::string::npos;
        EXPECT_EQ(1u, endings);
        if (debug) {
            EXPECT_TRUE(exits.Codes().empty());
        } else {
            ASSERT_TRUE(exits.WaitForExits(1, std::chrono::seconds(5)));
            EXPECT_EQ(std::vector<int>{1}, exits.Codes());
            EXPECT_EQ(std::chrono::milliseconds(5000), clock.TotalSlept());
        }
    }
}

// A client that stops reading while results flow: the links' threads block in their writes,
// and close-all still stops every session; the writes it cut short end nothing.
TEST(ResultDelivery, CloseAllFinishesWhileTheClientStopsReading) {
    bridgetest::ExitRecorder exits;
    SessionWorld w(ASR::MicType::Iflytek, {}, /*readPipe=*/false);
    w.client.SmallBuffer();
    OpenListed(w, 1, "a");
    OpenListed(w, 2, "b");
    ASSERT_TRUE(AllReady(w.proxy, 2));
    const std::string big = R"("text":")" + std::string(20000, 'x') + "\"";
    for (int i = 0; i < 40; ++i) {
        w.proxy.SendResult(0, big);
        w.proxy.SendResult(1, big);
    }
    ASSERT_TRUE(w.proxy.WaitFor([](const auto& conns) {
        return conns.size() == 2 && conns[0].resultsSent == 40 && conns[1].resultsSent == 40;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASR::CloseAll();
    EXPECT_TRUE(AllClosedWith1001(w.proxy, 2));
    EXPECT_TRUE(ASR::LiveSessions().empty());
    ASR::WaitForCloserForTest();
    EXPECT_TRUE(exits.Codes().empty());
}

// A start-up that does not come to its next microphone (stuck inside an open) keeps close-all
// waiting a while, not for good.
TEST(ResultDelivery, CloseAllDoesNotWaitForAStuckStartUp) {
    SessionWorld w(ASR::MicType::Iflytek);
    OpenListed(w, 1, "a");
    ASSERT_TRUE(AllReady(w.proxy, 1));
    std::mutex lock;
    std::condition_variable cv;
    bool held = false, released = false, closed = false;
    std::thread startUp([&] {
        std::lock_guard<std::mutex> g(ASR::MicStartupLock());
        std::unique_lock<std::mutex> l(lock);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    });
    {
        std::unique_lock<std::mutex> l(lock);
        cv.wait(l, [&] { return held; });
    }
    std::thread closer([&] {
        ASR::CloseAll();
        std::lock_guard<std::mutex> l(lock);
        closed = true;
        cv.notify_all();
    });
    bool closedInTime;
    {
        std::unique_lock<std::mutex> l(lock);
        closedInTime = cv.wait_for(l, std::chrono::seconds(20), [&] { return closed; });
        released = true;
        cv.notify_all();
    }
    startUp.join();
    closer.join();
    EXPECT_TRUE(closedInTime);
    EXPECT_TRUE(AllClosedWith1001(w.proxy, 1));
    EXPECT_FALSE(ASR::g_bRunning);
}
