// The debug view on a real X server (Xvfb): frames shown from several host threads at once,
// windows that appear and go away again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lensbay_host.h"

using namespace lensbaytest;

// The GUI toolkit's own libraries keep a few allocations for the process's life.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt5\nleak:libxcb\n";
}

namespace {

// An Xvfb of this test's own; empty display() when Xvfb cannot start.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // Ends with this process, however it ends, and keeps none of its output pipes open.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], 3);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {0};
        ssize_t n = 0, got = 0;
        while (got < static_cast<ssize_t>(sizeof buf) - 1 &&
               (n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) {
            got += n;
            if (buf[got - 1] == '\n') break;
        }
        close(fds[0]);
        if (got > 1 && buf[got - 1] == '\n') m_display = ":" + std::string(buf, got - 1);
    }
    ~Xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Whether a window is mapped on `display`: only the debug view shows any there. (Its title is
// not searched: xdotool matches the Latin-1 title, which the toolkit leaves as "????".)
bool WindowShown(const std::string& display) {
    const std::string cmd =
        "DISPLAY=" + display + " xdotool search --onlyvisible --name . >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(CaptureView, WindowsFromSeveralHostThreads) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const testsupport::ScopedEnv display("DISPLAY", x.display());
    // The toolkit's own choice, as a host would have it.
    const testsupport::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    const auto camera = Camera(0, "gen:160x120@30");
    auto run = std::async(std::launch::async, [] {
        std::vector<std::thread> hosts;
        std::vector<int> frames(3, 0);
        for (int t = 0; t < 3; ++t)
            hosts.emplace_back([t, &frames] {
                const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
                SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1);
                if (Lib().Open(h) != 1) return;
                for (int i = 0; i < 40; ++i) frames[t] += Grab(h).data != nullptr;
                Lib().Close(h);
                Lib().Destroy(h);
            });
        for (auto& h : hosts) h.join();
        return frames;
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "host threads showing frames deadlocked";
        std::_Exit(1);
    }
    for (int n : run.get()) EXPECT_EQ(n, 40);

    // One instance: its window appears while it is open and goes with its close.
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    EXPECT_TRUE(WaitFor([&] {
        Grab(h);
        return WindowShown(x.display());
    })) << "no debug window on "
        << x.display();
    ASSERT_EQ(Lib().Close(h), 1);
    EXPECT_TRUE(WaitFor([&] { return !WindowShown(x.display()); }));
    Lib().Destroy(h);
}

}  // namespace
