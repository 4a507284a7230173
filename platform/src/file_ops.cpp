#include "platform/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/win_error.h"

namespace platform {

uint32_t GetFileAttributesOf(const std::string& path) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return kInvalidFileAttributes;
    uint32_t attrs = 0;
    if (S_ISLNK(st.st_mode)) {
        attrs |= kFileAttributeReparsePoint;
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            attrs |= kFileAttributeDirectory;
    } else if (S_ISDIR(st.st_mode)) {
        attrs |= kFileAttributeDirectory;
    }
    if (!(st.st_mode & S_IWUSR)) attrs |= kFileAttributeReadonly;
    return attrs == 0 ? kFileAttributeNormal : attrs;
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

uint32_t CopyFileTo(const std::string& from, const std::string& to, bool failIfExists) {
    Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.get() < 0) return WinErrorFromErrno(errno);
    struct stat st;
    if (::fstat(src.get(), &st) != 0) return WinErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;

    // Truncating the source through another name of it would destroy it.
    struct stat dstSt;
    if (::stat(to.c_str(), &dstSt) == 0 && dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino)
        return failIfExists ? kErrorFileExists : kErrorSharingViolation;

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    Fd dst(::open(to.c_str(), flags, st.st_mode & 07777));
    if (dst.get() < 0) return errno == ENOENT ? kErrorPathNotFound : WinErrorFromErrno(errno);

    std::vector<char> buffer(1 << 20);
    uint32_t result = kErrorSuccess;
    for (;;) {
        ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = WinErrorFromErrno(errno);
            break;
        }
        if (n == 0) break;
        if (!WriteAll(dst.get(), buffer.data(), static_cast<size_t>(n))) {
            result = WinErrorFromErrno(errno);
            break;
        }
    }
    if (result == kErrorSuccess) {
        ::fchmod(dst.get(), st.st_mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst.get(), times);
        if (::close(dst.release()) != 0) result = WinErrorFromErrno(errno);
    }
    if (result != kErrorSuccess) ::unlink(to.c_str());  // no half-copied file stays behind
    return result;
}

int MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

int RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

namespace {

thread_local bool t_deleteFailed = false;

int DeleteEntry(const char* path, const struct stat*, int type, struct FTW*) {
    int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    if (rc != 0) t_deleteFailed = true;
    return 0;
}

bool IsRoot(const std::string& path) {
    if (path.find_first_not_of('/') == std::string::npos) return true;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) && std::string(resolved) == "/";
}

}  // namespace

bool DeleteTree(const std::string& path) {
    if (path.empty() || IsRoot(path)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    t_deleteFailed = false;
    if (::nftw(path.c_str(), DeleteEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) return false;
    return !t_deleteFailed;
}

}  // namespace platform
