// Named pipes "\\.\pipe\NAME" as Unix-domain stream sockets at $XDG_RUNTIME_DIR/NAME (else
// in a folder of the user's own, /tmp/velmora-pipes-<uid>). The client program listens on both
// and accepts each once; the bridge connects.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

// The socket path of pipe `name` (UTF-8), or empty when the name is refused: empty, holding
// "/", ".." or NUL, or too long for a socket address; or when there is no pipe folder.
// Without XDG_RUNTIME_DIR the pipe folder is PrivatePipeFolder("/tmp"): a shared folder would
// let another user take the names first.
std::string PipePath(std::string_view name);

// The folder `base`/velmora-pipes-<uid> of the running user, made (0700) when missing; empty
// when what stands there is no such folder: a link, something of another user, or a folder
// that others may enter.
std::string PrivatePipeFolder(const std::string& base);

// Why PrivatePipeFolder(base) is empty, naming the folder ("/tmp/velmora-pipes-1000 is a
// symbolic link", "... belongs to user 1001, not 1000", "... is open to others (mode 0755)",
// ...); "" when the folder is used. Makes the folder when missing, as PrivatePipeFolder does.
std::string PrivatePipeFolderRefusal(const std::string& base);

// Why the pipes have no folder: without XDG_RUNTIME_DIR, the refusal of the folder under /tmp
// (PrivatePipeFolderRefusal); "" when there is one.
std::string PipeFolderRefusal();

// Whether the client has created pipe `name`: a socket file stands at its path. Never
// connects: the client accepts each pipe once.
bool PipeExists(std::string_view name);

// Connects to pipe `name`. The peer must run as our own user.
// An invalid descriptor on failure, errno set (EINVAL for a refused name, EACCES for a
// peer of another user).
UniqueFd ConnectPipe(std::string_view name);

// One end of a connected pipe, shared by the threads that read or write it. Writes are
// serialised (each goes out whole before the next begins); a closed pipe never touches its
// old descriptor number again, which the system hands out anew at once.
class PipeEnd {
public:
    PipeEnd() = default;  // holds nothing: reads and writes fail
    explicit PipeEnd(UniqueFd fd);
    ~PipeEnd();
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    // Writes every byte (with MSG_NOSIGNAL) or reports failure; a short write is a failure.
    bool Write(const void* data, size_t size);
    bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }

    // Reads what is there, up to `size` bytes (waiting for at least one). -1 on end of file,
    // an error, or a closed pipe.
    ssize_t Read(void* data, size_t size);

    // Makes the write under way (also one blocked on a full socket) and every later write
    // fail; reads go on. For a process that is closing down while the peer stopped reading.
    void CancelWrites();

    // Shuts the socket down (waking a blocked reader and writer), then releases it. Once.
    void Close();

    bool IsOpen() const { return m_fd >= 0 && !m_closing.load(); }

private:
    std::atomic<int> m_fd{-1};  // fixed from construction until Close releases it
    std::mutex m_stateLock;     // orders Close and CancelWrites around the descriptor
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_writesCancelled{false};
    bool m_closed = false;
    std::mutex m_writeLock;
    std::mutex m_readLock;
};

}  // namespace platform
