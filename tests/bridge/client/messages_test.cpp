// Messages to the client as bytes on the message pipe.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/exit.h"
#include "app/ini_helper.h"
#include "app/json_text.h"
#include "app/process_state.h"
#include "bridge_seams.h"
#include "client/error.h"
#include "client/message_writer.h"
#include "glog_capture.h"
#include "pipe_peer.h"

namespace {

using namespace std::chrono_literals;

// The message pipe connected to a socket the test reads as the client would.
class MessagePipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_client.Reset(fds[0]);
        m_pipe = std::make_shared<platform::PipeEnd>(platform::UniqueFd(fds[1]));
        ASR::SetMessagePipe(m_pipe);
    }
    void TearDown() override { ASR::SetMessagePipe(nullptr); }

    std::string NextMessage() { return testsupport::ReadUntil(m_client.Get(), "$\n", 5s); }

    platform::UniqueFd m_client;
    std::shared_ptr<platform::PipeEnd> m_pipe;
};

TEST_F(MessagePipeTest, ErrorMessageBytes) {
    bridgetest::GlogCapture log;
    ASR::ReportError(ASR::kErrServerConnection);
    const std::string expected =
        "{\n"
        "   \"errorCode\" : \"-6\",\n"
        "   \"errorMsg\" : \"与服务器连接错误\",\n"
        "   \"msgType\" : \"error\"\n"
        "}\n"
        "$\n";
    EXPECT_EQ(NextMessage(), expected);
    EXPECT_TRUE(log.Contains("Error :{\n   \"errorCode\" : \"-6\""));
    // The GBK entry point gives the same bytes.
    ASR::ReportError(ASR::ToGbk("与服务器连接错误").c_str(), -6);
    EXPECT_EQ(NextMessage(), expected);
}

TEST_F(MessagePipeTest, VolumeMessageBytesWithGbkNameInUtf8) {
    ASR::ReportVolume(37, ASR::ToGbk("麦3").c_str());
    EXPECT_EQ(NextMessage(),
              "{\n"
              "   \"micName\" : \"麦3\",\n"
              "   \"msgType\" : \"volume\",\n"
              "   \"value\" : \"37\"\n"
              "}\n"
              "$\n");
}

// A GBK character may end in the byte of "\\": it reaches the client as the character, not as
// an escaped backslash that breaks it in two.
TEST_F(MessagePipeTest, GbkCharacterEndingInBackslashByteStaysWhole) {
    const std::string gbkName = std::string("\x95\x5c") + "1";
    ASR::ReportVolume(5, gbkName.c_str());
    const std::string got = NextMessage();
    EXPECT_NE(got.find("\"micName\" : \"" + ASR::AnsiToUtf8(gbkName) + "\""), std::string::npos)
        << got;
    EXPECT_EQ(got.find('\\'), std::string::npos) << got;
}

TEST_F(MessagePipeTest, ResultKeepsRealsAndInt64sAndDollars) {
    const std::string proxy =
        R"({"text": "价格$5", "bg": 1.5, "ed": 0.1, "sid": 1734186000123456789, "big": )"
        R"(18446744073709551615, "words": [1, 2], "msgType": "partial", "mic_id": 3})";
    std::string msg = ASR::SetJsonFieldUtf8(proxy, "msgType", "success");
    msg = ASR::SetJsonFieldUtf8(msg, "soundPath", ASR::ToGbk("/录音/a.mp3"));
    msg = ASR::SetJsonFieldUtf8(msg, "asrType", "4");
    ASSERT_TRUE(ASR::SendToClient(msg));
    const std::string expected =
        "{\n"
        "   \"asrType\" : \"4\",\n"
        "   \"bg\" : 1.5,\n"
        "   \"big\" : 18446744073709551615,\n"
        "   \"ed\" : 0.10000000000000001,\n"
        "   \"mic_id\" : 3,\n"
        "   \"msgType\" : \"success\",\n"
        "   \"sid\" : 1734186000123456789,\n"
        "   \"soundPath\" : \"/录音/a.mp3\",\n"
        "   \"text\" : \"价格$5\",\n"
        "   \"words\" : [ 1, 2 ]\n"
        "}\n"
        "$\n";
    const std::string got = NextMessage();
    EXPECT_EQ(got, expected);
    // What the client gets parses back to the object that was meant.
    Json::Value back, meant;
    ASSERT_TRUE(ASR::ParseJson(got.substr(0, got.size() - 2), back));
    ASSERT_TRUE(ASR::ParseJson(proxy, meant));
    meant["msgType"] = "success";
    meant["soundPath"] = "/录音/a.mp3";
    meant["asrType"] = "4";
    EXPECT_EQ(back, meant);
}

TEST(SetJsonField, LeavesWhatIsNoObjectAlone) {
    for (const std::string text : {"not json", "[1, 2]", "\"text\"", "null", "12", ""})
        EXPECT_EQ(ASR::SetJsonField(text, "k", "v"), text);
    EXPECT_EQ(ASR::SetJsonField(R"({"k": 1})", "k", "v"), "{\n   \"k\" : \"v\"\n}\n");
}

TEST_F(MessagePipeTest, FailedWritesAreReportedAndRaiseNoSignal) {
    m_client.Reset();  // the client went away
    EXPECT_FALSE(ASR::SendToClient("{}\n"));
    ASR::ReportVolume(1, "x");  // ignored, and no SIGPIPE ends the test
    ASR::ReportError(ASR::kErrAudioCapture);
    ASR::SetMessagePipe(nullptr);
    EXPECT_FALSE(ASR::SendToClient("{}\n"));
}

TEST_F(MessagePipeTest, ShortWriteIsNoSentFrame) {
    // The client stops reading and closes while a frame larger than the socket buffer is
    // under way: only part of it went out, and that is a failure.
    const std::string big(8 << 20, 'x');
    std::thread closer([&] {
        testsupport::ReadSome(m_client.Get(), 1000, 5s);
        m_client.Reset();
    });
    EXPECT_FALSE(ASR::SendToClient("\"" + big + "\""));
    closer.join();
}

// A client that stops reading never holds up a thread that reports: volumes beyond the bound
// give way (the newest kept), every error is kept, and all of it arrives once the client
// reads again.
TEST_F(MessagePipeTest, ClientThatStopsReadingHoldsUpNoReporter) {
    bridgetest::GlogCapture log;
    constexpr int kVolumes = 20000;  // far more than the socket and the queue hold
    std::atomic<bool> posted{false};
    std::thread reporter([&] {
        for (int i = 1; i <= kVolumes; ++i) {
            if (i % 5000 == 0) ASR::ReportError(ASR::kErrBufferDropped);
            ASR::ReportVolume(i, "mic");
        }
        posted = true;
    });
    for (int i = 0; i < 500 && !posted; ++i) std::this_thread::sleep_for(10ms);
    const bool returned = posted.load();
    if (!returned) m_pipe->CancelWrites();  // the old way: freed only by giving up
    reporter.join();
    ASSERT_TRUE(returned) << "a reporter waited for the client";

    // The client reads again.
    std::vector<int> volumes;
    int errors = 0;
    while (volumes.empty() || volumes.back() != kVolumes) {
        const std::string msg = NextMessage();
        ASSERT_FALSE(msg.empty()) << "the newest volume never came";
        Json::Value v;
        ASSERT_TRUE(ASR::ParseJson(msg.substr(0, msg.size() - 2), v)) << msg;
        if (v["msgType"].asString() == "error") ++errors;
        if (v["msgType"].asString() == "volume")
            volumes.push_back(std::stoi(v["value"].asString()));
    }
    EXPECT_EQ(errors, 4);
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));
    EXPECT_LT(volumes.size(), static_cast<size_t>(kVolumes));
    ASSERT_TRUE(ASR::WaitForClientQueue(5s));
    EXPECT_TRUE(log.Contains("volume messages are dropped")) << log.Text();
    EXPECT_FALSE(log.Contains("results and errors are dropped")) << log.Text();
}

// Results and errors are bounded in memory too: past the bound they are dropped and counted,
// and nothing is told that the write failed (the client has not gone).
TEST_F(MessagePipeTest, ResultsPastTheBoundAreDroppedAndCounted) {
    bridgetest::GlogCapture log;
    const std::string big = "{\"text\" : \"" + std::string(256 << 10, 'x') + "\"}\n";
    std::atomic<int> failed{0};
    const int count = static_cast<int>(2 * ASR::kMaxQueuedBytes / big.size());
    for (int i = 0; i < count; ++i)
        ASR::PostToClient(ASR::ClientMessage::Result, big, [&](bool ok) { failed += !ok; });
    // The client reads again.
    for (int i = 0; i < 1000 && !ASR::WaitForClientQueue(0ms); ++i)
        testsupport::ReadAvailable(m_client.Get(), 1 << 20, 100ms);
    ASSERT_TRUE(ASR::WaitForClientQueue(0ms));
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(log.Contains("results and errors are dropped")) << log.Text();
    EXPECT_TRUE(log.Contains("were dropped: 0 volume, ")) << log.Text();
}

class ExitUnlessDebugTest : public ::testing::Test {
protected:
    void TearDown() override { ASR::IniHelper::Instance().m_bDebug = false; }
    bridgetest::FakeClock m_clock;
};

TEST_F(ExitUnlessDebugTest, WaitsThenEndsWithOne) {
    bridgetest::ExitRecorder exits;
    ASR::IniHelper::Instance().m_bDebug = false;
    ASR::ExitUnlessDebug(5000);
    EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    EXPECT_EQ(m_clock.TotalSlept(), 5000ms);
}

TEST_F(ExitUnlessDebugTest, DebugModeReturnsAtOnce) {
    bridgetest::ExitRecorder exits;
    ASR::IniHelper::Instance().m_bDebug = true;
    ASR::ExitUnlessDebug(5000);
    EXPECT_TRUE(exits.Codes().empty());
    EXPECT_EQ(m_clock.TotalSlept(), 0ms);
}

TEST_F(ExitUnlessDebugTest, LaterCallersNeverCarryOn) {
    std::atomic<bool> secondReturned{false};
    std::thread second;
    {
        bridgetest::ExitRecorder exits;
        ASR::ExitUnlessDebug(0);
        second = std::thread([&] {
            ASR::ExitUnlessDebug(0);
            secondReturned = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(secondReturned.load());
        EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    }  // the recorder releases the held caller
    second.join();
}

TEST(ExitFlushes, RunBeforeTheEndAndNotAfterRemoval) {
    int ran = 0;
    const ASR::ExitFlushId kept = ASR::AddExitFlush([&] { ++ran; });
    const ASR::ExitFlushId removed = ASR::AddExitFlush([&] { ran += 100; });
    ASR::RemoveExitFlush(removed);
    {
        bridgetest::ExitRecorder exits;
        ASR::ExitProcess(3);
        EXPECT_EQ(exits.Codes(), std::vector<int>{3});
    }
    ASR::RemoveExitFlush(kept);
    EXPECT_EQ(ran, 1);
}

}  // namespace
