#include "platform/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/fd.h"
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

uint32_t CopyFileTo(const std::string& from, const std::string& to, bool failIfExists) {
    UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) return WinErrorFromErrno(errno);
    struct stat st;
    if (::fstat(src.Get(), &st) != 0) return WinErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;

    // Truncating the source through another name of it would destroy it.
    struct stat dstSt;
    const bool existed = ::lstat(to.c_str(), &dstSt) == 0;
    if (existed && dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino)
        return failIfExists ? kErrorFileExists : kErrorSharingViolation;
    // A symbolic link is replaced, never written through: it may point anywhere, outside the
    // installation too.
    const bool link = existed && S_ISLNK(dstSt.st_mode);
    if (link && failIfExists) return kErrorFileExists;
    if (link && ::unlink(to.c_str()) != 0) return WinErrorFromErrno(errno);
    // A file that is replaced keeps its own permission bits, as cp does: an update must not
    // turn an executable client into a plain file.
    const mode_t mode = existed && S_ISREG(dstSt.st_mode) ? dstSt.st_mode : st.st_mode;

    // An existing file is written over in place and cut to the new length afterwards: its blocks
    // are reused instead of freed and allocated again.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (failIfExists || link ? O_EXCL : 0);
    UniqueFd dst(::open(to.c_str(), flags, mode & 07777));
    // ELOOP: a link put there since.
    if (!dst) return errno == ENOENT ? kErrorPathNotFound : WinErrorFromErrno(errno);

    // To the end of the source, whatever its size says: files of /proc say 0, and are read.
    bool useCopyFileRange = S_ISREG(st.st_mode) && st.st_size > 0;
    uint32_t result = kErrorSuccess;
    const int64_t copied = CopyFileData(src.Get(), dst.Get(), UINT64_MAX, useCopyFileRange);
    struct stat out;
    if (copied < 0 || ::fstat(dst.Get(), &out) != 0 ||
        (S_ISREG(out.st_mode) && out.st_size > copied && ::ftruncate(dst.Get(), copied) != 0))
        result = WinErrorFromErrno(errno);
    if (result == kErrorSuccess) {
        ::fchmod(dst.Get(), mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst.Get(), times);
        if (!dst.Close()) result = WinErrorFromErrno(errno);
    }
    if (result != kErrorSuccess) ::unlink(to.c_str());  // no half-copied file stays behind
    return result;
}

int MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

int RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EntryKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Dir;
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

bool Skipped(const FolderEntry& e, DotFolders dotFolders) {
    return dotFolders == DotFolders::Keep && IsDotFolder(e);
}

bool DeleteAt(int parentFd, const std::string& name, DotFolders dotFolders) {
    UniqueFd sub(::openat(parentFd, name.c_str(), kDirFlags));
    if (!sub) return false;
    const bool emptied = EmptyFolderAt(sub.Get(), dotFolders);
    sub.Reset();
    return emptied && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool IsRoot(const std::string& path) {
    if (path.find_first_not_of('/') == std::string::npos) return true;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) && std::string(resolved) == "/";
}

}  // namespace

bool ListEntries(int dirFd, std::vector<FolderEntry>& out) {
    // A duplicate, so that closing the listing leaves the caller's descriptor open.
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    ::rewinddir(dir);
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        EntryKind kind;
        switch (e->d_type) {
        case DT_REG: kind = EntryKind::File; break;
        case DT_DIR: kind = EntryKind::Dir; break;
        case DT_LNK: kind = EntryKind::Link; break;
        case DT_UNKNOWN: {
            struct stat st;
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            kind = KindOfMode(st.st_mode);
            break;
        }
        default: kind = EntryKind::Other; break;
        }
        out.push_back({name, kind});
        errno = 0;
    }
    return errno == 0;
}

bool EmptyFolderAt(int dirFd, DotFolders dotFolders) {
    std::vector<FolderEntry> entries;
    if (!ListEntries(dirFd, entries)) return false;
    bool ok = true;
    for (const FolderEntry& e : entries) {
        if (e.kind != EntryKind::Dir) {
            if (::unlinkat(dirFd, e.name.c_str(), 0) != 0) ok = false;
        } else if (!Skipped(e, dotFolders)) {
            if (!DeleteAt(dirFd, e.name, dotFolders)) return false;
        }
    }
    return ok;
}

bool DeleteTree(const std::string& path, DotFolders dotFolders) {
    if (path.empty() || IsRoot(path)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    UniqueFd fd(::open(path.c_str(), kDirFlags));
    if (!fd) return false;
    const bool emptied = EmptyFolderAt(fd.Get(), dotFolders);
    fd.Reset();
    return emptied && ::rmdir(path.c_str()) == 0;
}

}  // namespace platform
