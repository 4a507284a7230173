/*
 * Wraps raw descriptor calls so that callers see whole transfers. Writes loop until every byte is
 * out, reads loop until the buffer is full or the input ends, and each loop retries after EINTR.
 * ReadAll and PreadAll share one loop that passes it the running count, which PreadAll turns into
 * the next file offset. CopyFileData moves file contents with copy_file_range while the kernel
 * accepts it and otherwise falls back to a read-and-write loop. It reports that fallback through
 * its flag, so later calls skip the failing attempt.
 */
#include "platform/fd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {

bool UniqueFd::Close() noexcept {
    // The member is cleared before closing, so a second Close finds -1 and returns true without
    // closing a number that may since have been reused.
    const int fd = m_fd;
    m_fd = -1;
    // A close interrupted by a signal has still released the descriptor on Linux: never retry.
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    bool socket = false;
    struct stat st;
    // Sockets get send with MSG_NOSIGNAL, so a peer that has gone yields EPIPE instead of raising
    // SIGPIPE; if fstat fails, the plain write path is used.
    if (::fstat(fd, &st) == 0) socket = S_ISSOCK(st.st_mode);
    while (size > 0) {
        const ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write advances the pointer and the loop sends the rest: 10 bytes with 4 written
        // leaves 6 for the next pass.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Calls `readSome(at, count, done)` until `size` bytes are in or it reports the end (0).
template <typename ReadSome>
ssize_t ReadFully(void* data, size_t size, ReadSome readSome) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = readSome(p + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero return ends the loop early, so the result can fall short of `size` at end of
        // input: asking 100 bytes of a 60-byte file returns 60.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadAll(int fd, void* data, size_t size) {
    return ReadFully(data, size,
                     [fd](char* at, size_t count, size_t) { return ::read(fd, at, count); });
}

ssize_t ReadSome(int fd, void* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        // Retries only on EINTR; a short or zero count is returned as it is.
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t PreadAll(int fd, void* data, size_t size, uint64_t offset) {
    return ReadFully(data, size, [fd, offset](char* at, size_t count, size_t done) {
        // The offset grows with `done`, so each partial read continues where the last one stopped
        // without moving the descriptor's own position.
        return ::pread(fd, at, count, static_cast<off_t>(offset + done));
    });
}

int64_t CopyFileData(int in, int out, uint64_t n, bool& useCopyFileRange) {
    uint64_t done = 0;
    std::unique_ptr<char[]> buf;
    constexpr size_t kPiece = 128 * 1024;
    while (done < n) {
        const uint64_t left = n - done;
        if (useCopyFileRange) {
            // Each copy_file_range request is capped at 1u << 30 bytes; when the caller asks for
            // UINT64_MAX, the loop keeps asking until the kernel returns 0.
            const size_t want = static_cast<size_t>(left < (1u << 30) ? left : (1u << 30));
            const ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (r > 0) {
                done += static_cast<uint64_t>(r);
                continue;
            }
            if (r == 0) break;  // the end of the input
            if (errno == EINTR) continue;
            // Only these errors switch to the buffered path, and any other error fails the call;
            // the flag stays false in the caller's variable afterwards.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return -1;
            useCopyFileRange = false;
        }
        // The 128 KiB buffer is allocated once, and only when the fallback path is taken.
        if (!buf) buf.reset(new char[kPiece]);
        const ssize_t r = ReadAll(in, buf.get(), left < kPiece ? left : kPiece);
        if (r < 0) return -1;
        if (r == 0) break;
        if (!WriteAll(out, buf.get(), static_cast<size_t>(r))) return -1;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

// Appends to `out` without clearing it. Returns 0 at end of input or the errno of a failed read,
// and bytes read before a failure stay appended.
int ReadToEnd(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace platform
