/*
 * Opens folders and files that must belong to the effective user and be closed to others. Each
 * descriptor is checked with fstat after opening, so the checks apply to the object actually
 * opened. Every failure path closes what it opened and leaves errno explaining the refusal, which
 * FailClosing keeps across close. OpenOwnFileAt splits a path into folder and name, opens the
 * folder with OpenOwnFolder and the file relative to it with OpenOwnFile, and OwnFileStream can
 * then wrap that descriptor in a stdio stream.
 */
#include "platform/own_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Closes `fd` keeping the errno of the failure that made the caller give up.
int FailClosing(int fd, int error) {
    ::close(fd);
    // close may overwrite errno, so the saved error is put back after it.
    errno = error;
    return -1;
}

}  // namespace

int MakeOwnFolder(const char* path) { return ::mkdir(path, 0700) == 0 ? 0 : errno; }

bool IsPrivateFolder(const char* path, uid_t uid) {
    struct stat st;
    // lstat means a symbolic link to a folder is refused; the 077 bits must all be clear, so 0700
    // passes and 0750 fails.
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
}

int OpenOwnFolder(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return FailClosing(fd, errno);
    if (st.st_uid != ::geteuid()) return FailClosing(fd, EPERM);
    return fd;
}

int OpenOwnFile(int dirFd, const char* name, OwnFileMode mode) {
    const int append = mode == OwnFileMode::Append ? O_APPEND : 0;
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the regular-file check then rejects.
    const int fd = ::openat(
        dirFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | append, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return FailClosing(fd, errno);
    if (!S_ISREG(st.st_mode)) return FailClosing(fd, EINVAL);
    // A file with a second hard link is refused, because another name could reach the same data.
    if (st.st_uid != ::geteuid() || st.st_nlink != 1) return FailClosing(fd, EPERM);
    // Group and other bits are dropped while the owner's are kept: 0644 becomes 0600.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        return FailClosing(fd, errno);
    // Truncation happens only after every check has passed, so a refused file keeps its contents.
    if (mode == OwnFileMode::Truncate && ::ftruncate(fd, 0) != 0) return FailClosing(fd, errno);
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored for the writes that follow.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return FailClosing(fd, errno);
    return fd;
}

int OpenOwnFileAt(const char* path, OwnFileMode mode) {
    const char* slash = std::strrchr(path, '/');
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        // For "/log" the slash is at index 0, so the folder becomes "/" rather than empty; a name
        // without a slash uses ".".
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= sizeof folder) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    const int dirFd = OpenOwnFolder(folder);
    if (dirFd < 0) return -1;
    const int fd = OpenOwnFile(dirFd, slash != nullptr ? slash + 1 : path, mode);
    // errno is saved before closing the folder, so the caller sees why OpenOwnFile failed.
    const int error = errno;
    ::close(dirFd);
    errno = error;
    return fd;
}

std::FILE* OwnFileStream(int fd, OwnFileMode mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, mode == OwnFileMode::Append ? "ab" : "wb");
    // On failure the descriptor is closed here, so the caller owns nothing either way.
    if (file == nullptr) FailClosing(fd, errno);
    return file;
}

}  // namespace platform
