// The serial speaker-id reader against a pseudo-terminal playing the device. Frames are
// handed to the line while the reader sleeps (through the clock seam), so each arrives whole.
#include "speaker_id/serial_speaker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/process_state.h"
#include "app/text.h"
#include "bridge_seams.h"
#include "glog_capture.h"
#include "platform/profile.h"
#include "pty_pair.h"
#include "scoped_env.h"
#include "session/session_control.h"
#include "session/session_registry.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Ids = std::vector<uint16_t>;

class IdSession : public ASR::SessionControl {
public:
    int32_t Stop() override { return 1; }
    int32_t SetOpt(int32_t option, const void* value, int32_t size) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (option == ASR::kOptSpeakerId && size == 2)
            m_ids.push_back(*static_cast<const uint16_t*>(value));
        return 1;
    }
    int32_t SetMicName(int32_t, const std::string&) override { return 1; }
    Ids Received() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ids;
    }
    bool WaitFor(size_t n) const {
        for (int i = 0; i < 10000; ++i) {
            if (Received().size() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    mutable std::mutex m_lock;
    Ids m_ids;
};

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// Eleven bytes 01..0B: with the default positions the id is 0206.
const std::string kFrame0206 = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});

class SerialSpeakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir((m_docs / "Tramwell").c_str(), 0755);
        ListSpeaker("0206", "张三");
        ListSpeaker("0D0A", "李四");
        ASR::MicTable::Instance().Clear();
        ASR::MicTable::Instance().AppendHandle(5);
        ASR::SetSessionLookup([this](ASR::SessionHandle h) -> std::shared_ptr<ASR::SessionControl> {
            return h == 5 ? m_session : nullptr;
        });
        ASR::g_bSerialOpen = false;
        m_clock.OnSleep([this](size_t) { DeliverWhileAsleep(); });
    }
    void TearDown() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        m_clock.OnSleep(nullptr);
        ASR::SetSessionLookup(nullptr);
        ASR::MicTable::Instance().Clear();
        ASR::g_bSerialOpen = false;
    }

    void ListSpeaker(const std::string& key, const std::string& name) {
        platform::WriteProfileStringA(m_docs / "Tramwell/sigleDeviceultiplyMan.ini",
                                      ASR::ToGbk("单麦多人设置"), key, ASR::ToGbk(name));
    }
    // [串口设置] entries (key, value), then Init.
    void Configure(const std::vector<std::pair<std::string, std::string>>& serial) {
        const std::string ini = m_docs / "main.ini";
        for (const auto& [key, value] : serial)
            platform::WriteProfileStringA(ini, ASR::ToGbk("串口设置"), ASR::ToGbk(key), value);
        ASR::IniHelper::Instance().Init(ini);
    }
    void Start() {
        m_thread = std::thread([this] { m_result = ASR::RunSerialSpeaker(m_stop); });
    }
    // The device sends `bytes` the next time the reader sleeps with its port open.
    void Send(const std::string& bytes) {
        std::lock_guard<std::mutex> g(m_pendingLock);
        m_pending.push_back(bytes);
    }
    // Nothing waits to be sent or read, and the reader has finished the last frame: handling
    // a frame takes it through at most two sleeps, so a third since the delivery finds it idle.
    bool WaitIdle() {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard<std::mutex> g(m_pendingLock);
                if (m_pending.empty() && m_pty.QueuedInput() == 0 && m_sleepsSinceDelivery >= 3)
                    return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void StopReader() {
        m_stop = true;
        m_thread.join();
    }

    void DeliverWhileAsleep() {
        std::string frame;
        {
            std::lock_guard<std::mutex> g(m_pendingLock);
            // One frame at a time, onto an empty line, so no two are read as one.
            if (ASR::g_bSerialOpen && !m_pending.empty() && m_pty.QueuedInput() == 0) {
                frame = m_pending.front();
                m_pending.pop_front();
                m_sleepsSinceDelivery = 0;
            } else {
                ++m_sleepsSinceDelivery;
            }
        }
        if (frame.empty()) {
            std::this_thread::sleep_for(1ms);  // idle: let the test thread run
            return;
        }
        m_pty.Write(frame);
        ASSERT_TRUE(m_pty.WaitQueued(frame.size(), 10s));
    }

    testsupport::TempDir m_docs;
    testsupport::PtyPair m_pty;
    testsupport::ScopedEnv m_port{"SAYLOOM_COM_TEMPLATE", m_pty.SlavePath()};
    testsupport::ScopedEnv m_docsVariable{"XDG_DOCUMENTS_DIR", m_docs.path()};
    bridgetest::FakeClock m_clock;
    std::shared_ptr<IdSession> m_session = std::make_shared<IdSession>();
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    int m_result = -1;
    std::mutex m_pendingLock;
    std::deque<std::string> m_pending;
    int m_sleepsSinceDelivery = 0;
};

TEST_F(SerialSpeakerTest, DefaultsAndAFrameGiveTheSpeakerId) {
    Configure({});
    testing::internal::CaptureStdout();
    Start();
    Send(kFrame0206);
    ASSERT_TRUE(m_session->WaitFor(1));
    StopReader();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_session->Received(), Ids{0x0206});
    EXPECT_TRUE(ASR::g_bSerialOpen);
    // The line as the reader left it: 9600 baud, 8 bits, no parity, one stop bit, raw.
    termios t;
    ASSERT_EQ(::tcgetattr(m_pty.MasterFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_NE(out.find("---------------- 0 ----------------- \n"), std::string::npos);
    EXPECT_NE(out.find("01 02 03 04 05 06 07 08 09 0A 0B \n"), std::string::npos) << out;
    EXPECT_NE(out.find("currrentId 0206 \n"), std::string::npos) << out;
    EXPECT_EQ(m_pty.ReadAvailable(), "");  // no command configured: nothing sent
    EXPECT_EQ(m_result, 0);
}

TEST_F(SerialSpeakerTest, CommandAndControlBytesPassUnchanged) {
    Configure({{"发送指令", "C30A1F0D0a11"}});
    testing::internal::CaptureStdout();
    Start();
    EXPECT_EQ(m_pty.ReadExactly(6, 10s), Bytes({0xC3, 0x0A, 0x1F, 0x0D, 0x0A, 0x11}));
    // Control bytes in a frame arrive as they are: the id 0D0A from positions 2 and 6.
    Send(Bytes({0x03, 0x0D, 0x11, 0x13, 0x7F, 0x0A, 0x1A}));
    ASSERT_TRUE(m_session->WaitFor(1));
    StopReader();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("串口发送指令为:C3A1FDA11\n"), std::string::npos) << out;
    EXPECT_EQ(m_session->Received(), Ids{0x0D0A});
}

TEST_F(SerialSpeakerTest, UnknownIdLeavesTheEarlierOne) {
    Configure({});
    Start();
    Send(kFrame0206);
    ASSERT_TRUE(m_session->WaitFor(1));
    Send(Bytes({0, 0x77, 0, 0, 0, 0x77}));  // 7777: not in the map
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(m_session->Received(), Ids{0x0206});
    Send(Bytes({0, 0x0D, 0, 0, 0, 0x0A}));
    ASSERT_TRUE(m_session->WaitFor(2));
    StopReader();
    EXPECT_EQ(m_session->Received(), (Ids{0x0206, 0x0D0A}));
    // The unlisted frame cost an extra 1.5 s pause.
    const auto sleeps = m_clock.Sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 1500ms), sleeps.end());
}

TEST_F(SerialSpeakerTest, NoLiveFirstSessionDropsTheId) {
    Configure({});
    ASR::MicTable::Instance().Clear();
    Start();
    Send(kFrame0206);
    ASSERT_TRUE(WaitIdle());
    ASR::MicTable::Instance().AppendHandle(0);  // a failed open names no session
    ASR::MicTable::Instance().AppendHandle(5);
    Send(kFrame0206);
    ASSERT_TRUE(WaitIdle());
    ASR::MicTable::Instance().Clear();
    ASR::MicTable::Instance().AppendHandle(5);
    Send(kFrame0206);
    ASSERT_TRUE(m_session->WaitFor(1));
    StopReader();
    EXPECT_EQ(m_session->Received(), Ids{0x0206});
}

TEST_F(SerialSpeakerTest, PortOpensAtTheThirdAttempt) {
    const std::string link = m_docs / "ttyLATE";
    m_port.Set(link.c_str());
    Configure({});
    m_clock.OnSleep([&](size_t index) {
        if (index == 1) {
            ASSERT_EQ(::symlink(m_pty.SlavePath().c_str(), link.c_str()), 0);
        }
        DeliverWhileAsleep();
    });
    testing::internal::CaptureStdout();
    Start();
    Send(kFrame0206);
    ASSERT_TRUE(m_session->WaitFor(1));
    StopReader();
    const std::string out = testing::internal::GetCapturedStdout();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(out.find("---------------- " + std::to_string(i) + " -----"), std::string::npos);
    EXPECT_EQ(out.find("---------------- 3 -----"), std::string::npos);
    size_t failures = 0;
    for (size_t p = out.find("Open COM1 failed .....\n"); p != std::string::npos;
         p = out.find("Open COM1 failed .....\n", p + 1))
        ++failures;
    EXPECT_EQ(failures, 2u) << out;
    const auto sleeps = m_clock.Sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], 2000ms);
    EXPECT_EQ(sleeps[1], 2000ms);
}

TEST_F(SerialSpeakerTest, GivesUpAfterFiftyAttempts) {
    m_port.Set((m_docs / "missing%d").c_str());
    Configure({{"串口索引", "7"}});
    Start();
    m_thread.join();
    EXPECT_EQ(m_result, 1);
    EXPECT_FALSE(ASR::g_bSerialOpen);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<std::chrono::milliseconds>(50, 2000ms));
}

TEST_F(SerialSpeakerTest, FrameLengthsClamped) {
    // A burst of 2000 bytes 00 01 02 ...: the buffer keeps its first bytes only.
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += static_cast<char>(i);
    ListSpeaker("0105", "王五");
    struct Case {
        const char* length;
        size_t kept;
        Ids ids;  // from the burst, then the frame 01..0B
    };
    const Case cases[] = {{"0", 1, {}},
                          {"-5", 1, {}},
                          {"100000", 1024, {0x0105, 0x0206}},
                          {"11", 12, {0x0105, 0x0206}}};
    for (const Case& c : cases) {
        SetUp();
        m_stop = false;
        m_session = std::make_shared<IdSession>();
        std::remove((m_docs / "main.ini").c_str());
        Configure({{"数据长度", c.length}});
        testing::internal::CaptureStdout();
        Start();
        Send(burst);
        Send(kFrame0206);
        ASSERT_TRUE(WaitIdle());
        if (!c.ids.empty()) {
            ASSERT_TRUE(m_session->WaitFor(c.ids.size()));
        }
        StopReader();
        const std::string out = testing::internal::GetCapturedStdout();
        // The burst's frame line shows exactly the kept bytes, "%02X " each.
        const size_t at = out.find("\n00 ");
        ASSERT_NE(at, std::string::npos) << c.length;
        const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_EQ(line.size(), c.kept * 3) << c.length;
        EXPECT_EQ(m_session->Received(), c.ids) << c.length;
    }
}

TEST_F(SerialSpeakerTest, InvalidFlagPositionsRefusedOnce) {
    for (const char* flags : {"06", "XY", "2"}) {
        SetUp();
        m_stop = false;
        std::remove((m_docs / "main.ini").c_str());
        bridgetest::GlogCapture logs;
        Configure({{"麦克风标志位", flags}});
        Start();
        Send(kFrame0206);
        Send(kFrame0206);
        ASSERT_TRUE(WaitIdle());
        StopReader();
        EXPECT_TRUE(m_session->Received().empty()) << flags;
        size_t refusals = 0;
        for (const std::string& line : logs.Lines())
            if (line.find("names no two frame positions") != std::string::npos) ++refusals;
        EXPECT_EQ(refusals, 1u) << flags;
    }
}

// A port index "COM%d" cannot name as a port (it would open "COM-1" or "COM1234567890" in the
// working folder) is refused with one log line, before any attempt; so is "COM0".
TEST_F(SerialSpeakerTest, PortIndexThatNamesNoPortIsRefused) {
    m_port.Set((m_docs / "tty%d").c_str());
    for (const char* index : {"-1", "0", "1234567890"}) {
        SCOPED_TRACE(index);
        SetUp();
        m_stop = false;
        std::remove((m_docs / "main.ini").c_str());
        bridgetest::GlogCapture logs;
        Configure({{"串口索引", index}});
        testing::internal::CaptureStdout();
        Start();
        m_thread.join();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m_result, 1);
        EXPECT_FALSE(ASR::g_bSerialOpen);
        EXPECT_TRUE(m_clock.Sleeps().empty());
        EXPECT_EQ(out.find("Open COM"), std::string::npos) << out;
        size_t refusals = 0;
        for (const std::string& line : logs.Lines())
            if (line.find("names no port") != std::string::npos) ++refusals;
        EXPECT_EQ(refusals, 1u) << logs.Text();
    }
}

// A 数据长度 too short for the id positions (frames of 4 bytes, ids at 2 and 6) takes no id:
// said once, not frame after frame in silence.
TEST_F(SerialSpeakerTest, DataLengthTooShortForTheIdIsLoggedOnce) {
    bridgetest::GlogCapture logs;
    Configure({{"数据长度", "3"}});
    Start();
    Send(kFrame0206);
    Send(kFrame0206);
    ASSERT_TRUE(WaitIdle());
    StopReader();
    EXPECT_TRUE(m_session->Received().empty());
    size_t lines = 0;
    for (const std::string& line : logs.Lines())
        if (line.find("hold no id at positions 2 and 6") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1u) << logs.Text();
}

TEST_F(SerialSpeakerTest, LongBurstThenAFrame) {
    Configure({});
    Start();
    for (int i = 0; i < 200 && !ASR::g_bSerialOpen; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ASR::g_bSerialOpen);
    // Far more than a frame holds, line-sized piece after piece. Each piece is handed over
    // whole while the reader sleeps: one large write from here would sit partly in the
    // terminal's own buffers, which it passes on later, so the id frame could join the
    // burst's tail.
    for (int i = 0; i < 25; ++i) Send(std::string(4000, '\x5A'));
    Send(kFrame0206);
    ASSERT_TRUE(m_session->WaitFor(1));
    StopReader();
    EXPECT_EQ(m_session->Received().back(), 0x0206);
}

}  // namespace
