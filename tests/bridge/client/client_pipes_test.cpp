// The start-up's wait for the client's pipes, and their opening.
#include "client/client_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/process_state.h"
#include "bridge_seams.h"
#include "client/error.h"
#include "glog_capture.h"
#include "pipe_peer.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class ClientPipesTest : public ::testing::Test {
protected:
    // Clears both pipes so no test inherits another's connections.
    void TearDown() override {
        ASR::SetCommandPipe(nullptr);
        ASR::SetMessagePipe(nullptr);
    }
    // Counts exact matches of the line the wait logs on each round before it sleeps.
    size_t WaitingLines(const bridgetest::GlogCapture& log) {
        size_t n = 0;
        for (const std::string& line : log.Lines()) n += line == "正在等待服务端管道！";
        return n;
    }
    testsupport::TempDir m_dir;
    // While this is set, pipe names resolve inside the temporary folder; the stale-socket test
    // relies on this.
    testsupport::ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path()};
    // Records each requested sleep instead of sleeping, and calls the OnSleep hook with the
    // sleep's index.
    bridgetest::FakeClock m_clock;
};

// The client creates the message pipe first and the command pipe later; each accepts once.
TEST_F(ClientPipesTest, WaitsOnceASecondUntilBothExistThenConnectsEachOnce) {
    const std::string command = testsupport::UniquePipeName("cmd");
    const std::string message = testsupport::UniquePipeName("msg");
    std::optional<testsupport::PipeListener> commandListener, messageListener;
    // Index 1 is the second sleep and index 3 the fourth. Both pipes therefore exist only after
    // four sleeps of 1000 ms, each preceded by a waiting line.
    m_clock.OnSleep([&](size_t i) {
        if (i == 1) messageListener.emplace(message);
        if (i == 3) commandListener.emplace(command);
    });
    bridgetest::GlogCapture log;
    ASR::WaitForClientPipes(command, message);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<std::chrono::milliseconds>(4, 1000ms));
    EXPECT_EQ(WaitingLines(log), 4u);

    ASR::OpenClientPipes(command, message);
    // Accepting here after OpenClientPipes shows it connected to each pipe.
    platform::UniqueFd commandClient = commandListener->Accept(2s);
    platform::UniqueFd messageClient = messageListener->Accept(2s);
    ASSERT_TRUE(commandClient.Valid());
    ASSERT_TRUE(messageClient.Valid());
    EXPECT_FALSE(commandListener->Accept(100ms).Valid());  // no probing connections
    EXPECT_FALSE(messageListener->Accept(100ms).Valid());

    // Messages go to the message pipe; commands come from the command pipe.
    ASSERT_TRUE(ASR::SendToClient("{}\n"));
    // Each message sent to the client is followed by "$\n".
    EXPECT_EQ(testsupport::ReadUntil(messageClient.Get(), "$\n", 2s), "{}\n$\n");
    ASSERT_TRUE(platform::WriteAll(commandClient.Get(), "{\"commnadType\":0}$"));
    char buf[32];
    // The pipe hands over raw bytes, so the '$' is still present; no framing happens at this
    // level.
    const ssize_t n = ASR::CommandPipe()->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"commnadType\":0}$");
}

TEST_F(ClientPipesTest, RefusedNameIsWaitedForForever) {
    const std::string message = testsupport::UniquePipeName("msg");
    testsupport::PipeListener listener(message);
    struct Enough {};
    // Empty, parent-climbing and slash-containing names are never accepted, so the wait keeps
    // sleeping. The hook ends each round by throwing on its fifth sleep.
    for (const std::string bad : {"", "../x", "a/b"}) {
        const size_t before = m_clock.Sleeps().size();
        // i counts every sleep since the fixture began, so the limit is offset by the sleeps of
        // earlier rounds.
        m_clock.OnSleep([before](size_t i) {
            if (i + 1 == before + 5) throw Enough{};
        });
        EXPECT_THROW(ASR::WaitForClientPipes(bad, message), Enough) << bad;
        EXPECT_EQ(m_clock.Sleeps().size(), before + 5) << bad;
    }
    // The wait never connected to the message pipe, even though it existed the whole time.
    EXPECT_FALSE(listener.Accept(100ms).Valid());
}

// Without XDG_RUNTIME_DIR the pipes live in /tmp/velmora-pipes-<uid>; one that is a link,
// another user's or open to others is refused, and the wait names it once, with the reason,
// in the log and on the console. Each case runs in a child process as a user of its own (a
// folder name no other test or user of the machine touches), prepared by the test as root.
TEST_F(ClientPipesTest, RefusedPipeFolderIsNamedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare a folder as another user's";
    // A uid from 40000 to 59999, picked by process id so that concurrent runs seldom share a
    // folder.
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const std::string folder = "/tmp/velmora-pipes-" + std::to_string(uid);
    // Owned by that uid, so the link in the first case points at a folder that user could
    // otherwise use.
    const std::string elsewhere = m_dir / "elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    ASSERT_EQ(0, ::chown(elsewhere.c_str(), uid, uid));
    const struct {
        const char* what;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), folder.c_str())); },
         folder + " is a symbolic link"},
        {"another user's folder",
         [&] {
             ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
             ASSERT_EQ(0, ::chown(folder.c_str(), uid + 1, uid + 1));
         },
         folder + " belongs to user " + std::to_string(uid + 1) + ", not " + std::to_string(uid)},
        {"a folder open to others",
         [&] {
             ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
             ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
             ASSERT_EQ(0, ::chown(folder.c_str(), uid, uid));
         },
         folder + " is open to others (mode 0755, 0700 needed)"},
    };
    const std::string console = m_dir / "console.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no folder at all.
        std::filesystem::remove_all(folder);
        c.plant();
        const pid_t child = ::fork();
        if (child == 0) {
            // The child: the bridge's wait as that user, three seconds of it, then checks.
            const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Console output goes to the file so the parent can count it. Exit codes 10, 11 and 12
            // tell which stage failed.
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) _exit(10);
            ::unsetenv("XDG_RUNTIME_DIR");
            // The group is changed first, because once the uid is dropped the process can no
            // longer change its group.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(11);
            struct Enough {};
            // The third sleep throws, so the check below expects three waiting lines but only one
            // refusal line.
            m_clock.OnSleep([](size_t i) {
                if (i + 1 == 3) throw Enough{};
            });
            bridgetest::GlogCapture log;
            try {
                ASR::WaitForClientPipes("cmd", "msg");
            } catch (const Enough&) {
            }
            // _exit skips stdio's flush, so stdout is flushed by hand before the file is read.
            std::fflush(stdout);
            size_t said = 0;
            for (const std::string& line : log.Lines())
                said += line == "pipe folder refused: " + c.reason;
            _exit(said == 1 && WaitingLines(log) == 3 ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = testsupport::ReadFile(console);
        size_t onConsole = 0;
        // Counts every occurrence of the reason in the console text.
        for (size_t at = text.find(c.reason); at != std::string::npos;
             at = text.find(c.reason, at + 1))
            ++onConsole;
        EXPECT_EQ(onConsole, 1u) << text;
    }
    // Leaves no folder behind for that uid.
    std::filesystem::remove_all(folder);
}

TEST_F(ClientPipesTest, PipeThatFailsToOpenIsLoggedAndFailsLater) {
    // A socket file that nobody listens on any more.
    const std::string name = testsupport::UniquePipeName("stale");
    const std::string path = m_dir / name;
    // Binding creates the socket file. Closing the socket right after leaves a path that refuses
    // connections.
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating NUL too; the path must fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    s.Reset();
    bridgetest::GlogCapture log;
    // The same stale name is used for both pipes, so each open fails and logs its own failure
    // line.
    ASR::OpenClientPipes(name, name);
    size_t failures = 0;
    for (const std::string& line : log.Lines())
        failures += line.rfind("管道开启失败，错误码为", 0) == 0;
    EXPECT_EQ(failures, 2u);
    // Both pipes stay unusable afterwards: sending reports failure and reading returns −1.
    EXPECT_FALSE(ASR::SendToClient("{}\n"));
    char c;
    EXPECT_EQ(ASR::CommandPipe()->Read(&c, 1), -1);
}

}  // namespace
