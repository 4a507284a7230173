/*
 * Provides the listening end of a Unix-domain stream socket at the path platform::PipePath gives
 * for a name, plus three readers with a time limit that work on any descriptor. PipeListener
 * unlinks any file at the path before binding and again in Close, so the socket file exists only
 * while it listens. Accept polls the listening socket and hands back an invalid UniqueFd on
 * timeout or after Close. ReadSome, ReadAvailable and ReadUntil each turn their timeout into one
 * deadline and call WaitReadable with the time left, so the whole call is bounded, not each read.
 */
#include "pipe_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pipe.h"

namespace testsupport {

std::string UniquePipeName(const std::string& stem) {
    // The static atomic counter keeps two names with the same stem apart within one process, and
    // the pid keeps test processes running at the same time apart.
    static std::atomic<unsigned> counter{0};
    return "velmora-test-" + stem + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

PipeListener::PipeListener(std::string name) : m_name(std::move(name)) {
    m_path = platform::PipePath(m_name);
    // An empty path means PipePath refused the name, so there is nothing to bind.
    if (m_path.empty()) {
        std::fprintf(stderr, "PipeListener: refused name %s\n", m_name.c_str());
        std::abort();
    }
    ::unlink(m_path.c_str());
    // bind fails when a file already sits at the path, which is why the stale one is unlinked
    // first; SOCK_CLOEXEC keeps the descriptor out of child processes.
    m_listen.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies size() + 1 bytes so the terminating NUL lands in sun_path.
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    if (!m_listen || ::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen.Get(), 8) != 0) {
        std::perror("PipeListener");
        std::abort();
    }
}

PipeListener::~PipeListener() { Close(); }

void PipeListener::Close() {
    // Testing m_listen makes Close idempotent: the destructor after an explicit Close neither
    // resets nor unlinks a second time.
    if (m_listen) {
        m_listen.Reset();
        ::unlink(m_path.c_str());
    }
}

platform::UniqueFd PipeListener::Accept(std::chrono::milliseconds timeout) {
    if (!m_listen) return platform::UniqueFd();
    pollfd p{m_listen.Get(), POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; anything but one ready descriptor yields an invalid
    // result.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return platform::UniqueFd();
    return platform::UniqueFd(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

namespace {

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is truncated to whole milliseconds, so less than 1 ms left counts as expired
    // and poll is not called.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // poll also reports the descriptor on hang-up or error; the caller's next read then returns 0
    // or -1 and its loop stops.
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

std::string ReadSome(int fd, size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (out.size() < size && WaitReadable(fd, deadline)) {
        // Asks only for what is still missing, so out never grows past size.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string ReadAvailable(int fd, size_t size, std::chrono::milliseconds timeout) {
    if (!WaitReadable(fd, std::chrono::steady_clock::now() + timeout)) return {};
    std::string out(size, '\0');
    const ssize_t n = ::read(fd, out.data(), size);
    // A failed read (-1) and end of file both give an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string ReadUntil(int fd, const std::string& terminator, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char c;
    // With an empty terminator the condition holds at once and nothing is read.
    while (!(out.size() >= terminator.size() &&
             out.compare(out.size() - terminator.size(), terminator.size(), terminator) == 0) &&
           WaitReadable(fd, deadline)) {
        // Reading one byte at a time leaves everything after the terminator unread in the
        // descriptor for the next call.
        if (::read(fd, &c, 1) != 1) break;
        out += c;
    }
    return out;
}

}  // namespace testsupport
