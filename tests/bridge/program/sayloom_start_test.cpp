// The program's first instants, watched from outside as another local user would: a copy of
// Sayloom is stopped (SIGSTOP) at instants from its start and looked at while it stands still,
// then sent SIGTERM or SIGINT. Stopping it makes each look exact, whatever the machine's speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "PRIKEY-4c1d9e0b77a2-never-on-the-command-line";

// What the stopped program shows.
struct Look {
    bool coreLoading = false;   // any of the core's libraries is mapped
    bool keyVisible = false;    // another user reads the key in /proc/<pid>/cmdline
    bool endingsTaken = false;  // SIGTERM and SIGINT are blocked (taken by the program)
};

bool StoppedOrGone(pid_t pid) {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Reads the command line as user nobody (65534) when the test runs as root: what any local
// user can read. The check happens in a child that only makes system calls.
bool KeyVisibleToAnotherUser(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            _exit(3);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) _exit(2);
        static char buf[1 << 16];
        size_t n = 0;
        ssize_t r;
        while (n < sizeof buf && (r = ::read(fd, buf + n, sizeof buf - n)) > 0) n += r;
        ::close(fd);
        _exit(memmem(buf, n, kKey, std::strlen(kKey)) != nullptr ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(reader, ::waitpid(reader, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

Look LookAt(pid_t pid) {
    Look look;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string maps = testsupport::ReadFile(proc + "/maps");
    look.coreLoading = maps.find("libSayloomCore") != std::string::npos ||
                       maps.find("libglog") != std::string::npos;
    look.keyVisible = KeyVisibleToAnotherUser(pid);
    const std::string status = testsupport::ReadFile(proc + "/status");
    const size_t at = status.find("SigBlk:");
    if (at != std::string::npos) {
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        const auto bit = [](int sig) { return 1ULL << (sig - 1); };
        look.endingsTaken = (blocked & bit(SIGTERM)) && (blocked & bit(SIGINT));
    }
    return look;
}

class SayloomStart : public ::testing::Test {
protected:
    SayloomStart() {
        ::mkdir((m_dir / "bin").c_str(), 0700);
        m_program = testsupport::CopyProgramWithLibraries(SAYLOOM_PROGRAM, m_dir / "bin");
        ::mkdir((m_dir / "run").c_str(), 0700);
        // No pipes ever appear: once started, the program waits for them until it is ended.
        m_document = std::string(R"({"pipeName":{"sendPipe":"cmd","receivePipe":"msg"},)") +
                     R"("author":{"app_id":"a","pri_key":")" + kKey + R"("},"micConfigPath":")" +
                     (m_dir / "mic.ini") + R"(","audioPath":")" + (m_dir / "audio") +
                     R"(","ipHost":"127.0.0.1:1","micType":0})";
    }
    std::unique_ptr<testsupport::ChildProcess> Start() {
        testsupport::ChildProcess::Options options;
        options.environment = {"XDG_RUNTIME_DIR=" + (m_dir / "run"), "HOME=" + m_dir.path(),
                               "XDG_DOCUMENTS_DIR=" + (m_dir / "docs")};
        options.outputFile = m_dir / "console.txt";
        return std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{m_program, m_document}, options);
    }
    testsupport::TempDir m_dir;
    std::string m_program;
    std::string m_document;
};

// At every instant: once anything of the core is loaded, the start document is off the command
// line and the ending signals are taken, so SIGTERM or SIGINT ends the program as its other
// endings do (exit code 1). Only before the program's first instruction can a signal end it
// by itself, and then nothing of it has run.
TEST_F(SayloomStart, TheKeyLeavesAndTheSignalsAreTakenBeforeTheCoreLoads) {
    const std::vector<std::chrono::microseconds> instants = {
        0us,  200us, 500us, 1ms,  2ms,   3ms,   5ms,   8ms,   12ms,
        20ms, 30ms,  50ms,  80ms, 130ms, 200ms, 400ms, 800ms, 1500ms};
    size_t taken = 0;
    for (size_t i = 0; i < instants.size(); ++i) {
        const int sig = i % 2 == 0 ? SIGTERM : SIGINT;
        std::unique_ptr<testsupport::ChildProcess> child = Start();
        const pid_t pid = child->pid();
        if (instants[i] > 0us) std::this_thread::sleep_for(instants[i]);
        ASSERT_EQ(0, ::kill(pid, SIGSTOP));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!StoppedOrGone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        const Look look = LookAt(pid);
        SCOPED_TRACE(::testing::Message()
                     << "stopped " << instants[i].count() << " us after start"
                     << ": core " << look.coreLoading << ", key " << look.keyVisible
                     << ", endings taken " << look.endingsTaken);
        if (look.coreLoading) {
            EXPECT_FALSE(look.keyVisible);
            EXPECT_TRUE(look.endingsTaken);
        }
        ASSERT_EQ(0, ::kill(pid, sig));
        ASSERT_EQ(0, ::kill(pid, SIGCONT));
        const int status = child->Wait();
        if (look.endingsTaken) {
            ++taken;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        } else {
            EXPECT_FALSE(look.coreLoading);
        }
    }
    // The late instants fall after the program's first statement, whatever the machine.
    EXPECT_GE(taken, 1u);
}

// Once the program is running and waiting for its pipes, the key is long gone, and an ending
// is still the ordinary one.
TEST_F(SayloomStart, WaitingForThePipesTheKeyIsGoneAndAnEndingIsOrdinary) {
    std::unique_ptr<testsupport::ChildProcess> child = Start();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::ReadFile(m_dir / "console.txt").find("正在等待服务端管道") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(testsupport::ReadFile(m_dir / "console.txt").find("正在等待服务端管道"),
              std::string::npos);
    EXPECT_FALSE(KeyVisibleToAnotherUser(child->pid()));
    child->Signal(SIGTERM);
    const int status = child->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    // The document was read from the copy the launcher kept: the log shows it (without the key).
    const std::string console = testsupport::ReadFile(m_dir / "console.txt");
    EXPECT_NE(console.find("127.0.0.1:1"), std::string::npos);
    EXPECT_EQ(console.find(kKey), std::string::npos);
}

}  // namespace
