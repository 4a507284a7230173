// An owned file descriptor, and read/write loops that survive signals and short transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Closes its descriptor when it goes. Movable, not copyable; -1 means none.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) Reset(o.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }
    int Release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes now and reports whether the close (the last chance to see a write error) worked.
    [[nodiscard]] bool Close() noexcept;
    // A caller that must see the close's result calls Close() first.
    void Reset(int fd = -1) noexcept {
        static_cast<void>(Close());
        m_fd = fd;
    }

private:
    int m_fd;
};

// Writes every byte, retrying on EINTR and short writes. False on any other error (errno set).
// Sockets are written with MSG_NOSIGNAL, so a closed peer gives EPIPE and never SIGPIPE.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);
[[nodiscard]] inline bool WriteAll(int fd, const std::string& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size());
}

// Reads until `size` bytes or end of file, retrying on EINTR. Returns the bytes read, or -1 on
// an error (errno set).
[[nodiscard]] ssize_t ReadAll(int fd, void* data, size_t size);
// The same at `offset`, leaving the file position alone (pread).
[[nodiscard]] ssize_t PreadAll(int fd, void* data, size_t size, uint64_t offset);
// One read of at most `size` bytes, retried when a signal interrupts it: what has arrived, 0 at
// end of file, or -1 on an error (errno set). For streams read as their bytes come.
[[nodiscard]] ssize_t ReadSome(int fd, void* data, size_t size);

// Copies from `in` to `out` at their current offsets until `n` bytes are copied or `in` ends:
// with copy_file_range (the kernel copies, or shares the blocks) where the file systems allow
// it, else by reading and writing. `useCopyFileRange` starts true and turns false once the
// kernel refuses. Returns the bytes copied, or -1 on an error (errno set).
[[nodiscard]] int64_t CopyFileData(int in, int out, uint64_t n, bool& useCopyFileRange);

// Reads from the current position to end of file into `out`. 0, or the errno of the failure.
int ReadToEnd(int fd, std::string& out);

}  // namespace platform
