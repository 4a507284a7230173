/*
 * Names local stream sockets under XDG_RUNTIME_DIR, or otherwise under a per-user folder in /tmp
 * that must be a private folder of the effective user. Connections are kept only when the
 * listening side runs as the same user. PipeEnd wraps one connected socket for concurrent use.
 * Reads and writes each take their own lock, while CancelWrites and Close take a state lock and
 * shut the socket down to wake a blocked call before the descriptor is closed.
 * PrivatePipeFolderRefusal explains in words why the fallback folder was not accepted.
 */
#include "platform/pipe.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/own_files.h"

namespace platform {

std::string PipePath(std::string_view name) {
    // Names with a slash, "..", or a NUL are refused, so the name can never leave the folder.
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return {};
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // An empty result from PrivatePipeFolder means the /tmp folder failed its checks, and the
    // empty path then refuses the name.
    std::string path = runtime && *runtime ? std::string(runtime) : PrivatePipeFolder("/tmp");
    if (path.empty()) return {};
    path += '/';
    path.append(name.data(), name.size());
    // sun_path must hold the path and its terminator, so a path as long as the field is refused.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
    return path;
}

namespace {

// The private folder of the running user under `base`, made when missing (what stands there
// is judged by the caller).
std::string MakePrivatePipeFolder(const std::string& base) {
    // The effective user id in the name keeps users apart in the shared base folder.
    const std::string folder = base + "/velmora-pipes-" + std::to_string(::geteuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

}  // namespace

std::string PrivatePipeFolder(const std::string& base) {
    const std::string folder = MakePrivatePipeFolder(base);
    return IsPrivateFolder(folder.c_str(), ::geteuid()) ? folder : std::string();
}

std::string PrivatePipeFolderRefusal(const std::string& base) {
    const std::string folder = MakePrivatePipeFolder(base);
    const uid_t uid = ::geteuid();
    // The checks below follow IsPrivateFolder's order, so the first condition that fails is the
    // one reported.
    if (IsPrivateFolder(folder.c_str(), uid)) return {};
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return folder + " cannot be made or examined: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != uid)
        return folder + " belongs to user " + std::to_string(st.st_uid) + ", not " +
               std::to_string(uid);
    char mode[8];
    // The mode is printed as four octal digits, for example "0755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return folder + " is open to others (mode " + mode + ", 0700 needed)";
}

std::string PipeFolderRefusal() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return {};
    return PrivatePipeFolderRefusal("/tmp");
}

bool PipeExists(std::string_view name) {
    const std::string path = PipePath(name);
    if (path.empty()) return false;
    struct stat st;
    // stat follows links, so a link to a socket counts as present.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

UniqueFd ConnectPipe(std::string_view name) {
    const std::string path = PipePath(name);
    if (path.empty()) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return UniqueFd();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // PipePath already limited the length, so the path with its terminator fits sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int rc;
    do {
        rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return UniqueFd();
    ucred peer{};
    socklen_t len = sizeof peer;
    // SO_PEERCRED gives the credentials of the listening process; a socket served by another user
    // is refused with EACCES.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return UniqueFd();
    if (peer.uid != ::geteuid()) {
        errno = EACCES;
        return UniqueFd();
    }
    return fd;
}

// Takes the descriptor out of the UniqueFd, which is left owning nothing.
PipeEnd::PipeEnd(UniqueFd fd) : m_fd(fd.Release()) {}

PipeEnd::~PipeEnd() { Close(); }

bool PipeEnd::Write(const void* data, size_t size) {
    std::lock_guard<std::mutex> g(m_writeLock);
    // Checked under the write lock, so Close, which waits for this lock, cannot close the number
    // in the middle of a send.
    if (m_fd < 0 || m_closing.load() || m_writesCancelled.load()) return false;
    // Blocks while the socket is full; CancelWrites and Close shut the socket down, which
    // wakes the send with EPIPE.
    return WriteAll(m_fd, data, size);
}

ssize_t PipeEnd::Read(void* data, size_t size) {
    std::lock_guard<std::mutex> g(m_readLock);
    if (m_fd < 0 || m_closing.load()) return -1;
    for (;;) {
        const ssize_t n = ::recv(m_fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero, from an orderly shutdown by the peer, is reported as -1 just like an error.
        if (n <= 0) return -1;
        return n;
    }
}

void PipeEnd::CancelWrites() {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_writesCancelled = true;
    // Only the sending direction is shut, so reads keep working and the peer sees end of input.
    if (m_fd >= 0 && !m_closing.load()) ::shutdown(m_fd, SHUT_WR);
}

void PipeEnd::Close() {
    std::lock_guard<std::mutex> g(m_stateLock);
    // A second Close returns at once.
    if (m_closed) return;
    m_closing = true;
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    // The woken reader and writer leave; only then is the number given back to the system.
    std::scoped_lock both(m_writeLock, m_readLock);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_closed = true;
}

}  // namespace platform
