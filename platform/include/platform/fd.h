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
    bool Close() noexcept;
    void Reset(int fd = -1) noexcept {
        Close();
        m_fd = fd;
    }

private:
    int m_fd;
};

// Writes every byte, retrying on EINTR and short writes. False on any other error (errno set).
// Sockets are written with MSG_NOSIGNAL, so a closed peer gives EPIPE and never SIGPIPE.
bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, const std::string& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size());
}

// Reads until `size` bytes or end of file, retrying on EINTR. Returns the bytes read, or -1 on
// an error (errno set).
ssize_t ReadAll(int fd, void* data, size_t size);
// The same at `offset`, leaving the file position alone (pread).
ssize_t PreadAll(int fd, void* data, size_t size, uint64_t offset);

// Copies from `in` to `out` at their current offsets until `n` bytes are copied or `in` ends:
// with copy_file_range (the kernel copies, or shares the blocks) where the file systems allow
// it, else by reading and writing. `useCopyFileRange` starts true and turns false once the
// kernel refuses. Returns the bytes copied, or -1 on an error (errno set).
int64_t CopyFileData(int in, int out, uint64_t n, bool& useCopyFileRange);

// Reads from the current position to end of file into `out`. 0, or the errno of the failure.
int ReadToEnd(int fd, std::string& out);

}  // namespace platform
