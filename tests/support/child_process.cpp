/*
 * Runs a program through posix_spawn. Its standard input is /dev/null or a pipe, its output goes
 * to a pipe or is appended to a file, and it gets the test's environment with the given overrides.
 * The parent keeps the pipe's read end in m_out and the write end of the input pipe in m_in.
 * ReadSome appends to m_output until end of file, and WaitForLine scans that text from m_scanned.
 * Ended and Wait reap the child and store its status. An m_pid of -1 marks that there is no live
 * child, which Signal and the destructor rely on.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/fd.h"

// The process environment, copied into the child's environment below.
extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options()) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's copies of the pipe ends out of the child; the descriptors the
    // child gets through dup2 no longer have the flag, so only those survive the exec.
    if (options.outputFile.empty() && pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.pipeInput && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.outputFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Standard error is duplicated onto the file; with piped output it stays the test's own.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> args;
    // posix_spawn takes non-const char*; the strings belong to argv, which outlives the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    // Drops each inherited entry whose name an override also sets, then appends the overrides; for
    // example {"HOME=/x"} replaces HOME and keeps every other variable.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : options.environment)
            replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    for (const std::string& o : options.environment) env.push_back(o);
    std::vector<char*> envp;
    // The pointers point into env, which must not change until posix_spawn has returned.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // args[0] is used as a path with no PATH search, which is why the constructor needs a path.
    int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the child's ends in the parent lets the parent see end of file once the child closes
    // its output, and lets the child see end of input after CloseInput.
    if (out[1] >= 0) close(out[1]);
    if (in[0] >= 0) close(in[0]);
    m_out = out[0];
    m_in = in[1];
    // The constructor throws here, so the destructor will not run; the descriptors are closed
    // before that.
    if (rc != 0) {
        if (m_out >= 0) close(m_out);
        if (m_in >= 0) close(m_in);
        m_out = m_in = -1;
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

bool ChildProcess::WriteInput(const std::string& bytes) {
    // Fails at once after CloseInput, or when the input was never a pipe.
    return m_in >= 0 && platform::WriteAll(m_in, bytes);
}

void ChildProcess::CloseInput() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
}

// Does not block: it tries waitpid with WNOHANG once and keeps the result, so later calls just
// report it.
bool ChildProcess::Ended(int* status) {
    if (!m_ended && m_pid > 0) {
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_ended = true;
            m_status = st;
            // With m_pid at -1, Signal and the destructor never act on a reaped pid.
            m_pid = -1;
        }
    }
    if (m_ended && status) *status = m_status;
    return m_ended;
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_in >= 0) close(m_in);
}

// Blocks until some output arrives; at end of file or on error it closes m_out, so every later
// call returns false at once.
bool ChildProcess::ReadSome() {
    if (m_out < 0) return false;
    char buf[4096];
    const ssize_t n = platform::ReadSome(m_out, buf, sizeof buf);
    if (n <= 0) {
        close(m_out);
        m_out = -1;
        return false;
    }
    m_output.append(buf, static_cast<size_t>(n));
    return true;
}

// m_scanned marks text already looked at, so lines that do not match are consumed and never
// returned later; an unfinished last line waits for more output.
std::string ChildProcess::WaitForLine(const std::string& prefix) {
    for (;;) {
        size_t end;
        while ((end = m_output.find('\n', m_scanned)) != std::string::npos) {
            std::string line = m_output.substr(m_scanned, end - m_scanned);
            m_scanned = end + 1;
            // An empty prefix matches the first complete line.
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
        }
        if (!ReadSome()) return std::string();
    }
}

void ChildProcess::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

int ChildProcess::Wait() {
    if (m_ended) {
        while (ReadSome()) {
        }
        return m_status;
    }
    if (m_pid <= 0) throw std::logic_error("no child to wait for");
    int status = 0;
    // Polls every 10 ms, retrying on EINTR; after 60000 ms it sends SIGKILL once and keeps polling
    // until the child is reaped.
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (waited == 60000) kill(m_pid, SIGKILL);
        usleep(10000);
    }
    m_pid = -1;
    m_ended = true;
    m_status = status;
    // Reads the output that is left until end of file, so output() is complete when Wait returns.
    while (ReadSome()) {
    }
    return status;
}

}  // namespace testsupport
