// The command reader over a socket pair standing in for the command pipe: framing, the
// commands reaching their actions, renames through the session lookup, and the end.
#include "client/command_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/process_state.h"
#include "bridge_seams.h"
#include "glog_capture.h"
#include "platform/fd.h"
#include "session/session_control.h"
#include "session/session_registry.h"

namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Records each call as text under a lock, because the reader thread calls it while the test reads
// Calls.
class FakeSession : public ASR::SessionControl {
public:
    int32_t Stop() override { return Record("stop"), 1; }
    // The option value is read as a 16-bit id only when size is 2; any other size records id 0.
    int32_t SetOpt(int32_t option, const void* value, int32_t size) override {
        const uint16_t id = size == 2 ? *static_cast<const uint16_t*>(value) : 0;
        return Record("opt " + std::to_string(option) + " " + std::to_string(id)), 1;
    }
    int32_t SetMicName(int32_t channel, const std::string& name) override {
        return Record("name " + std::to_string(channel) + " " + name), 1;
    }
    Events Calls() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }

private:
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(s);
    }
    mutable std::mutex m_lock;
    Events m_calls;
};

class CommandReaderTest : public ::testing::Test {
protected:
    // Also called at the start of each table case, so it must leave a fresh socket pair and an
    // empty mic table each time; m_sessions is not cleared here. sv[0] becomes the reader's
    // PipeEnd and sv[1] the client's end.
    void SetUp() override {
        ASR::MicTable::Instance().Clear();
        ASR::IniHelper::Instance().m_bDebug = false;
        // The reader finds sessions through this lookup. It answers from m_sessions and returns
        // nullptr for a handle that is not there.
        ASR::SetSessionLookup([this](ASR::SessionHandle h) -> std::shared_ptr<ASR::SessionControl> {
            auto it = m_sessions.find(h);
            return it == m_sessions.end() ? nullptr : it->second;
        });
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        m_pipe = std::make_shared<platform::PipeEnd>(platform::UniqueFd(sv[0]));
        m_client.Reset(sv[1]);
    }
    void TearDown() override {
        if (m_thread.joinable()) m_thread.join();
        ASR::SetSessionLookup(nullptr);
        ASR::MicTable::Instance().Clear();
        ASR::IniHelper::Instance().m_bDebug = false;
    }

    ASR::CommandActions Actions() {
        ASR::CommandActions a;
        // As the real close-all does, closing also closes the command pipe.
        a.closeAll = [this] {
            Record("closeAll");
            m_pipe->Close();
        };
        a.startWaveInMics = [this] { Record("waveIn"); };
        a.uploadHotWords = [this] { Record("upload"); };
        // Renames go through the real RenameMic, so the mic table and the sessions are exercised
        // together.
        a.renameMic = &ASR::RenameMic;
        return a;
    }
    void Record(const std::string& e) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
    }
    // Swapping empties the list, so each call returns only the events since the previous one.
    Events TakeEvents() {
        std::lock_guard<std::mutex> g(m_lock);
        Events e;
        e.swap(m_events);
        return e;
    }

    void Start() {
        // m_result is read only after the thread is joined.
        m_thread = std::thread([this] { m_result = ASR::RunCommandReader(*m_pipe, Actions()); });
    }
    void Send(const std::string& bytes) { ASSERT_TRUE(platform::WriteAll(m_client.Get(), bytes)); }
    // Closes the client's end and waits for the reader to end.
    void Finish() {
        // Closing the client's end gives the reader end of file, which starts its end procedure.
        m_client.Reset();
        m_thread.join();
    }

    // Registers a session that the lookup will return for h.
    std::shared_ptr<FakeSession> AddSession(ASR::SessionHandle h) {
        auto s = std::make_shared<FakeSession>();
        m_sessions[h] = s;
        return s;
    }

    std::map<ASR::SessionHandle, std::shared_ptr<FakeSession>> m_sessions;
    std::shared_ptr<platform::PipeEnd> m_pipe;
    platform::UniqueFd m_client;
    std::thread m_thread;
    int m_result = -1;
    std::mutex m_lock;
    Events m_events;
};

// commnadType 1 runs the upload action.
const std::string kUpload = "{\"commnadType\":1}";

TEST_F(CommandReaderTest, FramingTable) {
    const std::string longText(ASR::CommandFramer::kMaxCommandBytes + 1, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        Events events;  // before the end procedure's close-all
    };
    // Traces: type 9 and malformed or wrongly typed texts are dropped, and the next text still
    // runs. An over-long text is dropped together with the command that follows it up to '$'. A
    // missing commnadType or type 0 runs close-all, which closes the pipe, so the upload after it
    // is never read. Type 2 runs close-all and then starts the wave-in microphones.
    const Case cases[] = {
        {"back to back", {kUpload + "$" + kUpload + "$"}, {"upload", "upload"}},
        {"split",
         {"{\"commn", "adType\":1}", "$" + kUpload.substr(0, 3), kUpload.substr(3) + "$"},
         {"upload", "upload"}},
        {"line feed after $", {kUpload + "$\n" + kUpload + "$\n"}, {"upload", "upload"}},
        {"NUL inside",
         {kUpload + std::string("\0{}", 3) + "$" + kUpload + "$"},
         {"upload", "upload"}},
        {"lone $", {"$", kUpload + "$"}, {"upload"}},
        {"over-long then valid", {longText + "{\"commnadType\":0}$", kUpload + "$"}, {"upload"}},
        {"invalid then valid", {"{not json$", kUpload + "$"}, {"upload"}},
        {"non-object and wrong types",
         {"[1]$7$\"s\"${\"commnadType\":\"1\"}${\"commnadType\":3,\"data\":5}$", kUpload + "$"},
         {"upload"}},
        {"unknown command", {"{\"commnadType\":9}$", kUpload + "$"}, {"upload"}},
        {"no commnadType closes all; nothing after it is read",
         {"{}$" + kUpload + "$"},
         {"closeAll"}},
        {"command 0", {"{\"commnadType\":0}$" + kUpload + "$"}, {"closeAll"}},
        {"command 2", {"{\"commnadType\":2}$" + kUpload + "$"}, {"closeAll", "waveIn"}},
    };
    for (const Case& c : cases) {
        // Rebuilds the pipe and mic table for this case; Finish already joined the previous
        // thread.
        SetUp();
        bridgetest::ExitRecorder exits;
        Start();
        for (const std::string& w : c.writes) Send(w);
        Finish();
        Events want = c.events;
        want.push_back("closeAll");  // the end procedure
        EXPECT_EQ(TakeEvents(), want) << c.name;
        // Outside debug mode, the end procedure asks to exit with code 1.
        EXPECT_EQ(exits.Codes(), std::vector<int>{1}) << c.name;
    }
}

TEST_F(CommandReaderTest, ByteByByte) {
    bridgetest::ExitRecorder exits;
    Start();
    // Each byte is a separate write, so the framer has to join texts across reads.
    for (char ch : kUpload + "$\n{\"commnadType\":9}$" + kUpload + "$") Send(std::string(1, ch));
    Finish();
    EXPECT_EQ(TakeEvents(), (Events{"upload", "upload", "closeAll"}));
}

TEST_F(CommandReaderTest, WrongTypesAreLoggedAndDropped) {
    bridgetest::GlogCapture logs;
    bridgetest::ExitRecorder exits;
    Start();
    Send("[1]${\"commnadType\":{}}$");
    Finish();
    EXPECT_EQ(TakeEvents(), Events{"closeAll"});
    EXPECT_TRUE(logs.Contains("command dropped: the command is not an object")) << logs.Text();
    EXPECT_TRUE(logs.Contains("command dropped: commnadType")) << logs.Text();
}

TEST_F(CommandReaderTest, PeerCloseEndsWithExitOneOrReturnsInDebugMode) {
    {
        bridgetest::ExitRecorder exits;
        Start();
        Finish();
        EXPECT_EQ(TakeEvents(), Events{"closeAll"});
        EXPECT_EQ(exits.Codes(), std::vector<int>{1});
    }
    SetUp();
    // In debug mode the reader returns 0 instead of exiting.
    ASR::IniHelper::Instance().m_bDebug = true;
    bridgetest::ExitRecorder exits;
    Start();
    Send("{\"commnadType\":0}$");
    m_thread.join();  // the close closed the pipe: the reader ends by itself
    EXPECT_EQ(m_result, 0);
    // Two close-alls: one from command 0 itself and one from the end procedure.
    EXPECT_EQ(TakeEvents(), (Events{"closeAll", "closeAll"}));
    EXPECT_TRUE(exits.Codes().empty());
}

TEST_F(CommandReaderTest, RenameOverTheMicTypeTable) {
    struct Case {
        int micType;
        const char* device;
        Events calls5;  // what session 5 is told
        const char* role5;
        const char* roleMinus1;
    };
    // GBK bytes of the new name pass unchanged.
    const std::string newName = "\xB1\xBB\xB8\xE6";
    // micType 1, 2, 4 and 5 rename channel 1 in the session and the stored role1Name. micType 3
    // renames channel 2 and leaves role1Name alone. micType 6 changes only the stored name, and 0
    // or 7 change nothing. The device name must match byte for byte. A match on the entry with
    // handle −1 changes only its stored name.
    const Case cases[] = {
        {1, "Mic A", {"name 1 " + newName}, "\xB1\xBB\xB8\xE6", "r2"},
        {2, "Mic A", {"name 1 " + newName}, "\xB1\xBB\xB8\xE6", "r2"},
        {4, "Mic A", {"name 1 " + newName}, "\xB1\xBB\xB8\xE6", "r2"},
        {5, "Mic A", {"name 1 " + newName}, "\xB1\xBB\xB8\xE6", "r2"},
        {3, "Mic A", {"name 2 " + newName}, "r1", "r2"},
        {6, "Mic A", {}, "\xB1\xBB\xB8\xE6", "r2"},
        {0, "Mic A", {}, "r1", "r2"},
        {7, "Mic A", {}, "r1", "r2"},
        {1, "mic a", {}, "r1", "r2"},            // byte for byte
        {1, "2", {}, "r1", "\xB1\xBB\xB8\xE6"},  // a pseudo-handle: only the stored name
        {1, "Dup", {}, "r1", "r2"},
    };
    for (const Case& c : cases) {
        ASR::MicTable& table = ASR::MicTable::Instance();
        table.Clear();
        m_sessions.clear();
        // Handle 0 has no session, and handles 3 and 9 share a device name.
        table.Insert(5, {"Mic A", "r1"});
        table.Insert(-1, {"2", "r2"});
        table.Insert(0, {"Dead", "r0"});
        table.Insert(3, {"Dup", "d3"});
        table.Insert(9, {"Dup", "d9"});
        auto s5 = AddSession(5);
        auto s3 = AddSession(3);
        auto s9 = AddSession(9);
        bridgetest::GlogCapture logs;
        // Run is called directly, with no pipe and no thread.
        ASR::CommandReader reader(Actions());
        ASR::ClientCommand cmd;
        cmd.type = ASR::CommandType::RenameMic;
        cmd.deviceName = c.device;
        cmd.micType = c.micType;
        cmd.newMicName = newName;
        reader.Run(cmd);
        const std::string label = std::string(c.device) + " micType " + std::to_string(c.micType);
        EXPECT_EQ(s5->Calls(), c.calls5) << label;
        EXPECT_EQ(table.Find(5)->role1Name, c.role5) << label;
        EXPECT_EQ(table.Find(-1)->role1Name, c.roleMinus1) << label;
        // Every case logs this line, including those that change nothing.
        EXPECT_TRUE(logs.Contains("changeMicName for enough")) << label;
        if (std::string(c.device) == "Dup") {
            // The first entry in handle order.
            EXPECT_EQ(s3->Calls(), Events{"name 1 " + newName});
            EXPECT_TRUE(s9->Calls().empty());
            EXPECT_EQ(table.Find(3)->role1Name, newName);
            EXPECT_EQ(table.Find(9)->role1Name, "d9");
        }
    }
}

TEST_F(CommandReaderTest, RenameOverThePipeAndAfterTheSessionClosed) {
    ASR::MicTable::Instance().Insert(5, {"Mic A", "r1"});
    ASR::MicTable::Instance().Insert(6, {"Mic B", "r1"});
    auto s5 = AddSession(5);  // 6 has closed: the lookup no longer finds it
    bridgetest::ExitRecorder exits;
    Start();
    Send(
        "{\"commnadType\":3,\"data\":{\"deviceName\":\"Mic A\",\"micType\":1,"
        "\"newMicName\":\"\xB1\xBB\xB8\xE6\"}}$"
        "{\"commnadType\":3,\"data\":{\"deviceName\":\"Mic B\",\"micType\":1,"
        "\"newMicName\":\"x\"}}$");
    Finish();
    // Only session 5 is told of a rename; 6 has no session left to tell.
    EXPECT_EQ(s5->Calls(), Events{"name 1 \xB1\xBB\xB8\xE6"});
    // A session the lookup no longer finds still has its stored name updated.
    EXPECT_EQ(ASR::MicTable::Instance().Find(6)->role1Name, "x");
}

}  // namespace
