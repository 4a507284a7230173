/*
 * Finds, stops and starts processes through /proc, pidfds and posix_spawn. FindProcessesByName
 * matches the final path component of each /proc entry's exe link. EndProcesses opens a pidfd per
 * process, checks the name again, sends SIGKILL and waits for the pidfds to become readable, using
 * a waiter installed with SetExitWaiter or polling. SplitCommandLine turns one command string into
 * arguments by backslash and double-quote rules. SpawnDetached starts a program with descriptors
 * from 3 up closed, records its pid and reaps earlier recorded children that have finished.
 */
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace platform {

namespace {

std::string ProgramName(const std::string& procEntry) {
    char buf[PATH_MAX];
    // One byte of room is left, and the text is cut to the returned length.
    ssize_t n = ::readlink((procEntry + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string target(buf, static_cast<size_t>(n));
    // The program file was replaced or removed while the process runs.
    static const std::string kDeleted = " (deleted)";
    // A replaced program at /opt/x reads "/opt/x (deleted)", so once the suffix is cut it still
    // matches "x".
    if (target.size() > kDeleted.size() &&
        target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        target.resize(target.size() - kDeleted.size());
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Raw system calls; each returns -1 with errno set on failure.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdKill(int fd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
}

bool PollExit(const std::vector<int>& pidfds, int timeoutMs) {
    std::vector<pollfd> pending;
    // A pidfd becomes readable when its process exits.
    for (int fd : pidfds) pending.push_back({fd, POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The remaining time is recomputed on each pass, so retries share one deadline; once the
        // deadline has passed, poll runs with a zero timeout.
        int rc = ::poll(pending.data(), pending.size(), left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A timeout with processes still running reports false.
        if (rc == 0) return false;
        // Descriptors that reported readiness or an error are dropped, and the rest are polled
        // again.
        std::vector<pollfd> still;
        for (const pollfd& p : pending)
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                still.push_back({p.fd, POLLIN, 0});
        pending.swap(still);
    }
    return true;
}

std::mutex g_waiterMutex;
ExitWaiter g_waiter;

// Children we started and nobody waits for; reaped whenever another one starts.
std::mutex g_childrenMutex;
std::vector<pid_t> g_children;

// Called with g_childrenMutex held. A pid is kept only while waitpid returns 0; a reaped pid or an
// error drops it.
void ReapFinishedChildren() {
    std::vector<pid_t> running;
    for (pid_t pid : g_children) {
        int status;
        pid_t rc = ::waitpid(pid, &status, WNOHANG);
        if (rc == 0) running.push_back(pid);
    }
    g_children.swap(running);
}

}  // namespace

std::vector<pid_t> FindProcessesByName(const std::string& exeName) {
    std::vector<pid_t> pids;
    if (exeName.empty()) return pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Entries such as "self" are skipped: strtol must consume the whole name and give a
        // positive number.
        if (pid <= 0 || *end != '\0') continue;
        if (ProgramName(std::string("/proc/") + entry->d_name) == exeName)
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return pids;
}

void SetExitWaiter(ExitWaiter waiter) {
    std::lock_guard<std::mutex> lock(g_waiterMutex);
    g_waiter = std::move(waiter);
}

EndResult EndProcesses(const std::vector<pid_t>& pids, const std::string& expectedName,
                       int timeoutMs) {
    std::vector<int> fds;
    bool failed = false;
    for (pid_t pid : pids) {
        if (pid == ::getpid()) continue;  // never our own process
        int fd = PidfdOpen(pid);
        if (fd < 0) {
            if (errno != ESRCH) failed = true;  // gone already is fine
            continue;
        }
        // The pid may have been recycled since the scan: the pidfd pins it, check again.
        if (!expectedName.empty() && ProgramName("/proc/" + std::to_string(pid)) != expectedName) {
            ::close(fd);
            continue;
        }
        // The pidfd is still waited on when the signal failed, so its exit is checked too.
        if (PidfdKill(fd) != 0 && errno != ESRCH) failed = true;
        fds.push_back(fd);
    }
    ExitWaiter waiter;
    {
        std::lock_guard<std::mutex> lock(g_waiterMutex);
        // Copied under the lock, so the waiter runs without holding it.
        waiter = g_waiter;
    }
    // With no process signalled there is nothing to wait for, and the result is Ended or Failed at
    // once.
    bool ended = fds.empty() || (waiter ? waiter(fds, timeoutMs) : PollExit(fds, timeoutMs));
    for (int fd : fds) ::close(fd);
    // A timeout is reported ahead of any earlier failure.
    if (!ended) return EndResult::TimedOut;
    return failed ? EndResult::Failed : EndResult::Ended;
}

std::vector<std::string> SplitCommandLine(const std::string& cmd) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = cmd.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };

    // Program name: no escapes.
    std::string program;
    // A quoted program name ends at the next quote, and backslashes in it are kept literally.
    if (i < n && cmd[i] == '"') {
        ++i;
        while (i < n && cmd[i] != '"') program.push_back(cmd[i++]);
        if (i < n) ++i;
    } else {
        while (i < n && !blank(cmd[i])) program.push_back(cmd[i++]);
    }
    args.push_back(program);

    for (;;) {
        while (i < n && blank(cmd[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // Inside quotes, blanks belong to the argument.
        while (i < n && (quoted || !blank(cmd[i]))) {
            if (cmd[i] == '\\') {
                size_t slashes = 0;
                while (i < n && cmd[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                // Backslashes before a quote are halved, and an odd one escapes it: three
                // backslashes and a quote give one backslash and a literal quote, while two give
                // one backslash and the quote toggles quoting.
                if (i < n && cmd[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are kept as they are.
                    arg.append(slashes, '\\');
                }
            } else if (cmd[i] == '"') {
                // Inside quotes a doubled quote gives one literal quote, and quoting stays on.
                if (quoted && i + 1 < n && cmd[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(cmd[i++]);
            }
        }
        // A lone "" is pushed as an empty argument.
        args.push_back(arg);
    }
    return args;
}

int SpawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return ENOENT;
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors from 3 up are closed in the child, while standard input, output and error are
    // inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty signal mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The lock covers reaping, spawning and recording, so two spawns cannot race on g_children.
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    ReapFinishedChildren();
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno; 0 means the child started,
    // and its pid is kept for later reaping.
    if (rc == 0) g_children.push_back(pid);
    return rc;
}

}  // namespace platform
