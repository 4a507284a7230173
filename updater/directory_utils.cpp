#include "updater/directory_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/text.h"
#include "updater/update_logger.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using platform::EntryKind;
using platform::FolderEntry;
using platform::IsDotFolder;
using platform::ListEntries;
using platform::UniqueFd;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// ---- copy ----------------------------------------------------------------------------

enum class CopyResult { Ok, Failed, Cancelled };

// Writes `n` bytes of `in` to `out` from the current offsets; a file that shrank fails.
bool CopyBytes(int in, int out, size_t n, bool& useCopyFileRange) {
    return platform::CopyFileData(in, out, n, useCopyFileRange) == static_cast<int64_t>(n);
}

CopyResult CopyOneFile(int srcDir, int dstDir, const std::string& name, CopyProgressFn progress,
                       void* data) {
    UniqueFd in(openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.Valid() || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return CopyResult::Failed;

    const int outFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(openat(dstDir, name.c_str(), outFlags, 0600));
    if (!out.Valid() && errno == ELOOP) {
        // A link in the way is replaced, never written through.
        unlinkat(dstDir, name.c_str(), 0);
        out.Reset(openat(dstDir, name.c_str(), outFlags, 0600));
    }
    if (!out.Valid()) return CopyResult::Failed;

    const uint64_t total = static_cast<uint64_t>(st.st_size);
    // Small chunks only when someone watches the progress.
    const uint64_t chunk = progress ? (1u << 20) : (uint64_t(1) << 30);
    bool useCopyFileRange = true;
    uint64_t done = 0;
    CopyResult result = CopyResult::Ok;
    while (done < total) {
        const uint64_t n = total - done < chunk ? total - done : chunk;
        if (!CopyBytes(in.Get(), out.Get(), static_cast<size_t>(n), useCopyFileRange)) {
            result = CopyResult::Failed;
            break;
        }
        done += n;
        if (progress && done < total && progress(total, done, data) != PROGRESS_CONTINUE) {
            result = CopyResult::Cancelled;
            break;
        }
    }

    if (result == CopyResult::Ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (fchmod(out.Get(), st.st_mode & 07777) != 0 || futimens(out.Get(), times) != 0)
            result = CopyResult::Failed;
    }
    if (!out.Close() && result == CopyResult::Ok) result = CopyResult::Failed;
    if (result == CopyResult::Ok && progress && progress(total, total, data) != PROGRESS_CONTINUE)
        result = CopyResult::Cancelled;
    if (result != CopyResult::Ok) unlinkat(dstDir, name.c_str(), 0);
    return result;
}

bool CopyLink(int srcDir, int dstDir, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = readlinkat(srcDir, name.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    struct stat st;
    if (fstatat(dstDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) || unlinkat(dstDir, name.c_str(), 0) != 0) return false;
    }
    if (symlinkat(target.c_str(), dstDir, name.c_str()) != 0) return false;
    if (fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(dstDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return true;
}

CopyResult CopyTree(int srcDir, int dstDir, CopyProgressFn progress, void* data,
                    const std::string& where);

CopyResult CopySubFolder(int srcDir, int dstDir, const std::string& name, CopyProgressFn progress,
                         void* data, const std::string& where) {
    struct stat srcSt;
    if (fstatat(srcDir, name.c_str(), &srcSt, AT_SYMLINK_NOFOLLOW) != 0) return CopyResult::Failed;
    struct stat st;
    if (fstatat(dstDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (unlinkat(dstDir, name.c_str(), 0) != 0) return CopyResult::Failed;
    }
    if (mkdirat(dstDir, name.c_str(), 0700) != 0 && errno != EEXIST) return CopyResult::Failed;

    UniqueFd src(openat(srcDir, name.c_str(), kDirFlags));
    UniqueFd dst(openat(dstDir, name.c_str(), kDirFlags));
    if (!src.Valid() || !dst.Valid()) return CopyResult::Failed;
    // Writable while it is filled; its own mode and time once it is complete.
    fchmod(dst.Get(), (srcSt.st_mode & 07777) | 0700);
    CopyResult r = CopyTree(src.Get(), dst.Get(), progress, data, where + "/" + name);
    const struct timespec times[2] = {srcSt.st_atim, srcSt.st_mtim};
    if (fchmod(dst.Get(), srcSt.st_mode & 07777) != 0 || futimens(dst.Get(), times) != 0) {
        if (r == CopyResult::Ok) r = CopyResult::Failed;
    }
    return r;
}

CopyResult CopyTree(int srcDir, int dstDir, CopyProgressFn progress, void* data,
                    const std::string& where) {
    std::vector<FolderEntry> entries;
    if (!ListEntries(srcDir, entries)) return CopyResult::Failed;
    CopyResult result = CopyResult::Ok;
    for (const FolderEntry& e : entries) {
        switch (e.kind) {
        case EntryKind::File: {
            CopyResult r = CopyOneFile(srcDir, dstDir, e.name, progress, data);
            if (r == CopyResult::Cancelled) return r;
            if (r == CopyResult::Failed) result = r;
            break;
        }
        case EntryKind::Link:
            if (!CopyLink(srcDir, dstDir, e.name)) result = CopyResult::Failed;
            break;
        case EntryKind::Dir: {
            if (IsDotFolder(e)) break;
            // A restore puts back all it can: a failed sub-folder does not stop the rest.
            CopyResult r = CopySubFolder(srcDir, dstDir, e.name, progress, data, where);
            if (r == CopyResult::Cancelled) return r;
            if (r == CopyResult::Failed) result = r;
            break;
        }
        case EntryKind::Other:
            // Sockets, pipes and devices hold no data: a stale one must not fail every backup.
            GetLogger()->LogWarn(L"跳过特殊文件：%s\n", platform::Utf8ToWide(where + "/" + e.name));
            break;
        }
    }
    return result;
}

// ---- size, empty, delete -----------------------------------------------------------

uint64_t SizeOf(int dirFd) {
    std::vector<FolderEntry> entries;
    if (!ListEntries(dirFd, entries)) return 0;
    uint64_t total = 0;
    for (const FolderEntry& e : entries) {
        if (e.kind == EntryKind::File) {
            struct stat st;
            if (fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                total += static_cast<uint64_t>(st.st_size);
        } else if (e.kind == EntryKind::Dir && !IsDotFolder(e)) {
            UniqueFd sub(openat(dirFd, e.name.c_str(), kDirFlags));
            if (sub.Valid()) total += SizeOf(sub.Get());
        }
    }
    return total;
}

// Our own folders hold nothing anyone else needs: everything goes (dot-folders too, unless
// kept), and a folder without write permission gets it back first. One entry that cannot go
// does not stop the walk; false when anything is left, its path added to `left` when given.
bool EmptyOwnAt(int dirFd, platform::DotFolders dotFolders, const std::string& where,
                std::vector<std::string>* left) {
    std::vector<FolderEntry> entries;
    if (!ListEntries(dirFd, entries)) {
        if (left) left->push_back(where);
        return false;
    }
    bool ok = true;
    for (const FolderEntry& e : entries) {
        const std::string path = where + "/" + e.name;
        if (e.kind != EntryKind::Dir) {
            if (unlinkat(dirFd, e.name.c_str(), 0) != 0) {
                ok = false;
                if (left) left->push_back(path);
            }
            continue;
        }
        if (dotFolders == platform::DotFolders::Keep && IsDotFolder(e)) continue;
        struct stat st;
        if (fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_mode & 0700) != 0700)
            fchmodat(dirFd, e.name.c_str(), (st.st_mode & 07777) | 0700, 0);
        UniqueFd sub(openat(dirFd, e.name.c_str(), kDirFlags));
        if (!sub.Valid()) {
            ok = false;
            if (left) left->push_back(path);
            continue;
        }
        const bool emptied = EmptyOwnAt(sub.Get(), dotFolders, path, left);
        sub.Reset();
        if (!emptied) {
            ok = false;  // what is left inside is listed already
        } else if (unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) != 0) {
            // A dot-folder kept inside keeps its parent too, which is no failure.
            const bool keptDotFolder =
                dotFolders == platform::DotFolders::Keep && (errno == ENOTEMPTY || errno == EEXIST);
            if (!keptDotFolder) {
                ok = false;
                if (left) left->push_back(path);
            }
        }
    }
    return ok;
}

bool EmptyOwn(const std::wstring& path, platform::DotFolders dotFolders,
              std::vector<std::wstring>* left) {
    const std::string p = platform::NativePath(path);
    if (!Exists(p)) return true;
    std::vector<std::string> leftNative;
    UniqueFd fd(open(p.c_str(), kDirFlags));
    bool ok = false;
    if (!fd.Valid()) {
        leftNative.push_back(p);
    } else {
        struct stat st;
        if (fstat(fd.Get(), &st) == 0 && (st.st_mode & 0700) != 0700)
            fchmod(fd.Get(), (st.st_mode & 07777) | 0700);
        ok = EmptyOwnAt(fd.Get(), dotFolders, p, &leftNative);
    }
    if (left)
        for (const std::string& l : leftNative) left->push_back(platform::Utf8ToWide(l));
    return ok;
}

}  // namespace

bool CopyDirectory(const std::wstring& source, const std::wstring& destination,
                   CopyProgressFn progress, void* data) {
    const std::string src = platform::NativePath(source);
    const std::string dst = platform::NativePath(destination);
    if (!Exists(dst)) CreateDirectoryTree(destination);
    if (!Exists(src)) return true;
    UniqueFd srcFd(open(src.c_str(), kDirFlags));
    UniqueFd dstFd(open(dst.c_str(), kDirFlags));
    if (!srcFd.Valid() || !dstFd.Valid()) return false;
    return CopyTree(srcFd.Get(), dstFd.Get(), progress, data, src) == CopyResult::Ok;
}

bool CreateDirectoryTree(const std::wstring& path) {
    const size_t first = path.find_first_not_of(L' ');
    if (first == std::wstring::npos) return false;
    std::wstring p = path.substr(first, path.find_last_not_of(L' ') - first + 1);
    if (p.back() != L'/') p += L'/';
    bool result = false;
    for (size_t slash = p.find(L'/'); slash != std::wstring::npos;
         slash = p.find(L'/', slash + 1)) {
        if (slash == 0) continue;  // the root
        result = mkdir(platform::NativePath(p.substr(0, slash)).c_str(), 0777) == 0;
    }
    return result;
}

uint64_t GetDirectorySize(const std::wstring& path) {
    UniqueFd fd(open(platform::NativePath(path).c_str(), kDirFlags));
    return fd.Valid() ? SizeOf(fd.Get()) : 0;
}

bool EmptyDirectory(const std::wstring& path) {
    const std::string p = platform::NativePath(path);
    if (!Exists(p)) return true;
    UniqueFd fd(open(p.c_str(), kDirFlags));
    return fd.Valid() && platform::EmptyFolderAt(fd.Get(), platform::DotFolders::Keep);
}

bool DeleteDirectory(const std::wstring& path) {
    const std::string p = platform::NativePath(path);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return false;  // a file is no folder
    return platform::DeleteTree(p, platform::DotFolders::Keep);
}

bool EmptyOwnFolder(const std::wstring& path) {
    return EmptyOwn(path, platform::DotFolders::Delete, nullptr);
}

bool EmptyInstallation(const std::wstring& path, std::vector<std::wstring>& left) {
    return EmptyOwn(path, platform::DotFolders::Keep, &left);
}

bool DeleteOwnFolder(const std::wstring& path) {
    const std::string p = platform::NativePath(path);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    return EmptyOwnFolder(path) && rmdir(p.c_str()) == 0;
}
