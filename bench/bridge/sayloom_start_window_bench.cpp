// How long another local user can read the start document's key on a starting bridge's command
// line (/proc/<pid>/cmdline), against a program that does nothing but zero its argument in the
// first statement of main (zero_argument_program.cpp): the least any program that takes its
// document as an argument can show.
//
// A poller running as user nobody (65534; the benchmark runs as root) reads the command line
// over and over from before the program is executed; a start's window is the time from the
// moment the program is let go (its exec) to the poller's last read that still held the key. Each
// repetition starts a copy of Sayloom and the reference in turn, kStarts times each, and takes
// the median window of each side. Budget: three times the reference's window plus 20 ms, the
// little that loading the launcher's libc and copying the document may add on a busy machine
// (before the launcher, the bridge showed the key for 31 ms on an idle machine and 272 to 824 ms
// on a busy one, against the reference's 2 and 9 to 47 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/figure.h"
#include "temp_dir.h"

extern char** environ;

namespace {

constexpr int kStarts = 9;
constexpr const char* kKey = "PRIKEY-9a7c31e0d5b4-window";
constexpr int64_t kPollLimitNs = 10'000'000'000;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The first text of a command line read from /proc (argv[0]).
std::string FirstArgument(const char* data, size_t size) {
    return std::string(data, strnlen(data, size));
}

// The poller: as another user, for each program it is given (the pid of a started child that
// has not yet executed it), it acknowledges once it watches, then polls the command line until
// the program has executed and the key is gone (or the program is), and answers the last
// moment (CLOCK_MONOTONIC, ns) at which it read the key, or -1.
[[noreturn]] void Poll(int in, int out) {
    static char buf[1 << 16];
    const int self = ::open("/proc/self/cmdline", O_RDONLY);
    const ssize_t selfSize = self >= 0 ? ::read(self, buf, sizeof buf) : -1;
    const std::string ownName = selfSize > 0 ? FirstArgument(buf, size_t(selfSize)) : "";
    if (self >= 0) ::close(self);
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
        _exit(3);
    const size_t keyLength = std::strlen(kKey);
    int64_t pid = 0;
    while (ReadAll(in, &pid, sizeof pid)) {
        const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
        int64_t lastSeen = -1;
        const int64_t began = NowNs();
        bool acknowledged = false;
        for (;;) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
            if (fd >= 0) ::close(fd);
            const int64_t now = NowNs();
            if (!acknowledged) {
                const char ack = 1;
                if (::write(out, &ack, 1) != 1) _exit(4);
                acknowledged = true;
            }
            if (n < 0) break;  // gone
            // Empty while the program is being executed (and once it has ended).
            if (n == 0) {
            } else if (memmem(buf, size_t(n), kKey, keyLength) != nullptr) {
                lastSeen = now;
            } else if (FirstArgument(buf, size_t(n)) != ownName) {
                break;  // executed, and the key is gone
            }
            if (now - began > kPollLimitNs) break;
        }
        if (::write(out, &lastSeen, sizeof lastSeen) != sizeof lastSeen) _exit(4);
    }
    _exit(0);
}

class Poller {
public:
    Poller() {
        int toPoller[2], fromPoller[2];
        if (::pipe(toPoller) != 0 || ::pipe(fromPoller) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(toPoller[1]);
            ::close(fromPoller[0]);
            Poll(toPoller[0], fromPoller[1]);
        }
        ::close(toPoller[0]);
        ::close(fromPoller[1]);
        m_to = toPoller[1];
        m_from = fromPoller[0];
    }
    ~Poller() {
        ::close(m_to);
        ::close(m_from);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    // Starts `argv` once the poller watches; the window in seconds from the moment the program
    // was let go to the poller's last read of the key (0 when it never read it), or a
    // negative number on failure.
    double Window(const std::vector<std::string>& argv, char** env) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int release[2];
        if (::pipe(release) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(release[1]);
            char go = 0;
            if (::read(release[0], &go, 1) != 1) _exit(126);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            ::execve(args[0], args.data(), env);
            _exit(127);
        }
        ::close(release[0]);
        if (pid < 0) return -1;
        const int64_t request = pid;
        char ack = 0;
        bool ok =
            ::write(m_to, &request, sizeof request) == sizeof request && ReadAll(m_from, &ack, 1);
        const int64_t released = NowNs();
        ok = ok && ::write(release[1], "g", 1) == 1;
        ::close(release[1]);
        int64_t lastSeen = -1;
        ok = ok && ReadAll(m_from, &lastSeen, sizeof lastSeen);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!ok) return -1;
        return lastSeen < 0 ? 0 : double(lastSeen - released) / 1e9;
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void KeyWindow(benchmark::State& state) {
    testsupport::TempDir dir;
    ::mkdir((dir / "bin").c_str(), 0700);
    ::mkdir((dir / "run").c_str(), 0700);
    const std::string program = testsupport::CopyProgramWithLibraries(SAYLOOM_PROGRAM, dir / "bin");
    // No pipes ever appear: the bridge starts and waits for them until it is killed.
    const std::string document =
        std::string(R"({"pipeName":{"sendPipe":"cmd","receivePipe":"msg"},"author":{"pri_key":")") +
        kKey + R"("},"micConfigPath":")" + (dir / "mic.ini") + R"(","audioPath":")" +
        (dir / "audio") + R"(","ipHost":"127.0.0.1:1","micType":0})";
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
            entry.rfind("XDG_DOCUMENTS_DIR=", 0) == 0 ||
            entry.rfind("SAYLOOM_COM_TEMPLATE=", 0) == 0)
            continue;
        envText.push_back(entry);
    }
    envText.push_back("XDG_RUNTIME_DIR=" + (dir / "run"));
    envText.push_back("HOME=" + dir.path());
    envText.push_back("XDG_DOCUMENTS_DIR=" + (dir / "docs"));
    envText.push_back("SAYLOOM_COM_TEMPLATE=/nonexistent/ttySAYLOOM%d");
    std::vector<char*> env;
    for (std::string& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    Poller poller;
    for (auto _ : state) {
        std::vector<double> ours, reference;
        for (int i = 0; i < kStarts; ++i) {
            const double o = poller.Window({program, document}, env.data());
            const double r = poller.Window({ZERO_ARGUMENT_PROGRAM, document}, env.data());
            if (o < 0 || r < 0) {
                state.SkipWithError("a program could not be started or watched");
                return;
            }
            ours.push_back(o);
            reference.push_back(r);
        }
        const double oursSeconds = Median(ours);
        const double referenceSeconds = Median(reference);
        state.SetIterationTime(std::max(oursSeconds, 1e-9));
        state.counters["paired.anchor"] = std::max(referenceSeconds, 1e-9);
        bench::Budget(state, 3 * referenceSeconds * 1e3 + 20);
        bench::Target(state, 1.0);
    }
}

}  // namespace

BENCHMARK(KeyWindow)
    ->Name("sayloom_start_key_window/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
