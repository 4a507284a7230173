#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    m_out = fds[0];
    if (rc != 0) {
        close(m_out);
        m_out = -1;
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
}

bool ChildProcess::ReadSome() {
    if (m_out < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(m_out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            return false;
        }
        m_output.append(buf, static_cast<size_t>(n));
        return true;
    }
}

std::string ChildProcess::WaitForLine(const std::string& prefix) {
    for (;;) {
        size_t end;
        while ((end = m_output.find('\n', m_scanned)) != std::string::npos) {
            std::string line = m_output.substr(m_scanned, end - m_scanned);
            m_scanned = end + 1;
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
        }
        if (!ReadSome()) return std::string();
    }
}

void ChildProcess::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

int ChildProcess::Wait() {
    if (m_pid <= 0) throw std::logic_error("no child to wait for");
    int status = 0;
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (waited == 60000) kill(m_pid, SIGKILL);
        usleep(10000);
    }
    m_pid = -1;
    while (ReadSome()) {
    }
    return status;
}

}  // namespace testsupport
