#include "updater/directory_utils.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/text.h"
#include "updater/update_logger.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A pipe swapped in for a file must not stop the walk waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

using platform::EntryKind;
using platform::FolderEntry;
using platform::IsDotFolder;
using platform::ListEntries;
using platform::UniqueFd;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// ---- copy, restore and compare --------------------------------------------------------

enum class CopyResult { Ok, Failed, Cancelled };

// Only root may give a file away or take it: an ordinary run keeps nobody's owner. The file
// system identity decides (it is the thread's own, and root's file rights go with it).
bool Privileged() { return setfsuid(static_cast<uid_t>(-1)) == 0; }

// One name of the tree, the key of its inode.
struct InodeKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const InodeKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const InodeKey& o) const { return dev == o.dev && ino == o.ino; }
};
InodeKey KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Mode bits for a copy owned by `owner`/`group` of a file owned by those in `src`: a set-id bit
// whose owner was not kept would hand another's rights (or our own) to whoever runs it.
mode_t KeptMode(const struct stat& src, uid_t owner, gid_t group) {
    mode_t mode = src.st_mode & 07777;
    if (owner != src.st_uid) mode &= ~S_ISUID;
    if (group != src.st_gid) mode &= ~S_ISGID;
    return mode;
}

// The owner of `src` given to the new entry where the process may set it (the group alone
// where only that is allowed), then its mode without the set-id bits whose owner was not kept.
// `fd` is open on the entry itself (no link).
bool SetOwnerAndMode(int fd, const struct stat& src) {
    if (fchown(fd, src.st_uid, src.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), src.st_gid);
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    return fchmod(fd, KeptMode(src, now.st_uid, now.st_gid)) == 0;
}

// Links and special files are not opened: their owner goes by name, without following a link.
bool SetOwnerAndModeAt(int dirFd, const std::string& name, const struct stat& src) {
    if (Privileged()) fchownat(dirFd, name.c_str(), src.st_uid, src.st_gid, AT_SYMLINK_NOFOLLOW);
    if (S_ISLNK(src.st_mode)) return true;  // a link has no mode of its own
    struct stat now;
    if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return fchmodat(dirFd, name.c_str(), KeptMode(src, now.st_uid, now.st_gid),
                    AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes `n` bytes of `in` to `out` from the current offsets; a file that shrank fails.
bool CopyBytes(int in, int out, size_t n, bool& useCopyFileRange) {
    return platform::CopyFileData(in, out, n, useCopyFileRange) == static_cast<int64_t>(n);
}

bool ReadLink(int dirFd, const std::string& name, std::string& target) {
    target.assign(256, '\0');
    for (;;) {
        ssize_t n = readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return true;
        }
        target.resize(target.size() * 2);
    }
}

// Whether two regular files hold the same bytes; `buffers` is reused from file to file.
bool SameContents(int aDir, int bDir, const std::string& name, std::vector<char>& buffers) {
    UniqueFd a(openat(aDir, name.c_str(), kReadFlags));
    UniqueFd b(openat(bDir, name.c_str(), kReadFlags));
    if (!a.Valid() || !b.Valid()) return false;
    constexpr size_t kChunk = 1 << 18;
    buffers.resize(2 * kChunk);
    char* bufA = buffers.data();
    char* bufB = bufA + kChunk;
    for (;;) {
        const ssize_t na = platform::ReadAll(a.Get(), bufA, kChunk);
        const ssize_t nb = platform::ReadAll(b.Get(), bufB, kChunk);
        if (na < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(bufA, bufB, static_cast<size_t>(na)) != 0) return false;
    }
}

// What a walk does: copy into the destination (leaving what is there and not in the source),
// restore it (the destination ends as the source: what is equal stays, the rest is replaced,
// what the source lacks goes), or only compare the two.
enum class Walk { Copy, Restore, Compare };

struct TreeWalk {
    explicit TreeWalk(Walk w) : walk(w) {}

    Walk walk;
    CopyProgressFn progress = nullptr;
    void* data = nullptr;
    int dstRoot = -1;
    // Hard links: where each multiply linked source inode first landed (its inode and its path
    // below the destination), and which source inode each such destination inode stands for.
    std::map<InodeKey, std::pair<InodeKey, std::string>> placed;
    std::map<InodeKey, InodeKey> claimed;
    // Paths that differ (Compare) or could not be put in place (Copy, Restore).
    std::vector<std::string> problems;
    std::vector<char> buffers;  // for comparing contents

    bool Applies() const { return walk != Walk::Compare; }
};

// The destination entry counts as the source's: same type, mode, owner (where this process could
// have set it), link target, device, and for files the same size, time (when not only compared)
// and bytes. Hard-linked names must meet the same inode as their partners.
bool SameEntry(TreeWalk& w, int srcDir, int dstDir, const std::string& name, const struct stat& s,
               const struct stat& d) {
    if ((s.st_mode & S_IFMT) != (d.st_mode & S_IFMT)) return false;
    mode_t ignored = 0;
    if (s.st_uid != d.st_uid) ignored |= S_ISUID;
    if (s.st_gid != d.st_gid) ignored |= S_ISGID;
    if ((s.st_mode & 07777 & ~ignored) != (d.st_mode & 07777 & ~ignored)) return false;
    if (Privileged() && (s.st_uid != d.st_uid || s.st_gid != d.st_gid)) return false;
    if (S_ISDIR(s.st_mode)) return true;
    if (s.st_nlink > 1 || d.st_nlink > 1) {
        // A partner already in place: this name must meet its inode, which holds the bytes.
        auto p = w.placed.find(KeyOf(s));
        if (p != w.placed.end()) return p->second.first == KeyOf(d);
        auto c = w.claimed.find(KeyOf(d));
        if (c != w.claimed.end() && !(c->second == KeyOf(s))) return false;
    }
    if (S_ISLNK(s.st_mode)) {
        std::string a, b;
        return ReadLink(srcDir, name, a) && ReadLink(dstDir, name, b) && a == b;
    }
    if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) return s.st_rdev == d.st_rdev;
    if (!S_ISREG(s.st_mode)) return true;
    if (s.st_size != d.st_size) return false;
    if (w.walk != Walk::Compare &&
        (s.st_mtim.tv_sec != d.st_mtim.tv_sec || s.st_mtim.tv_nsec != d.st_mtim.tv_nsec))
        return false;
    return SameContents(srcDir, dstDir, name, w.buffers);
}

// Notes the inode now at `rel` for the hard links still to come. `keptLinks`: the entry that
// stayed has more than one name.
void NotePlaced(TreeWalk& w, const struct stat& s, bool keptLinks, int dstDir,
                const std::string& name, const std::string& rel) {
    if (s.st_nlink <= 1 && !keptLinks) return;  // a single name: nothing will look for it
    struct stat d;
    if (fstatat(dstDir, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (s.st_nlink > 1) w.placed.emplace(KeyOf(s), std::make_pair(KeyOf(d), rel));
    if (s.st_nlink > 1 || d.st_nlink > 1) w.claimed.emplace(KeyOf(d), KeyOf(s));
}

CopyResult CopyFileAs(TreeWalk& w, int srcDir, const std::string& name, const struct stat& s,
                      int dstDir, const std::string& dstName) {
    UniqueFd in(openat(srcDir, name.c_str(), kReadFlags));
    struct stat st;
    if (!in.Valid() || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(KeyOf(st) == KeyOf(s)))
        return CopyResult::Failed;
    UniqueFd out(openat(dstDir, dstName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) return CopyResult::Failed;

    const uint64_t total = static_cast<uint64_t>(st.st_size);
    // Small chunks only when someone watches the progress.
    const uint64_t chunk = w.progress ? (1u << 20) : (uint64_t(1) << 30);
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
        if (w.progress && done < total && w.progress(total, done, w.data) != PROGRESS_CONTINUE) {
            result = CopyResult::Cancelled;
            break;
        }
    }
    if (result == CopyResult::Ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (!SetOwnerAndMode(out.Get(), st) || futimens(out.Get(), times) != 0)
            result = CopyResult::Failed;
    }
    if (!out.Close() && result == CopyResult::Ok) result = CopyResult::Failed;
    if (result != CopyResult::Ok) {
        const int err = errno;  // a full disk is told apart by the caller
        unlinkat(dstDir, dstName.c_str(), 0);
        errno = err;
    }
    return result;
}

// Creates `dstName` (which must not exist) as a copy of the source entry, or as a hard link
// to where its partner landed. Pipes and sockets are made anew; devices where the system lets
// this process.
CopyResult CreateEntry(TreeWalk& w, int srcDir, const std::string& name, const struct stat& s,
                       int dstDir, const std::string& dstName) {
    auto p = s.st_nlink > 1 ? w.placed.find(KeyOf(s)) : w.placed.end();
    if (p != w.placed.end())
        return linkat(w.dstRoot, p->second.second.c_str(), dstDir, dstName.c_str(), 0) == 0
                   ? CopyResult::Ok
                   : CopyResult::Failed;
    if (S_ISREG(s.st_mode)) return CopyFileAs(w, srcDir, name, s, dstDir, dstName);
    if (S_ISLNK(s.st_mode)) {
        std::string target;
        if (!ReadLink(srcDir, name, target) ||
            symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0)
            return CopyResult::Failed;
    } else if (mknodat(dstDir, dstName.c_str(), (s.st_mode & S_IFMT) | 0600, s.st_rdev) != 0) {
        return CopyResult::Failed;
    }
    bool ok = SetOwnerAndModeAt(dstDir, dstName, s);
    const struct timespec times[2] = {s.st_atim, s.st_mtim};
    utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (!ok) unlinkat(dstDir, dstName.c_str(), 0);
    return ok ? CopyResult::Ok : CopyResult::Failed;
}

bool RemoveEntry(int dirFd, const std::string& name, const std::string& where,
                 std::vector<std::string>* left);

// The name a new entry is written under before it is renamed over the old one.
constexpr char kBeside[] = ".velmora-restore.tmp";

// Puts a copy of the source entry in place of whatever the destination holds under the name:
// written beside, then renamed over, so the old entry stays until the new one is complete.
// On a full disk the old entry (which differs, and the source holds what belongs there) goes
// first to make room.
CopyResult ReplaceEntry(TreeWalk& w, int srcDir, const std::string& name, const struct stat& s,
                        int dstDir, const struct stat* d, const std::string& where) {
    if (!d) return CreateEntry(w, srcDir, name, s, dstDir, name);  // nothing to keep meanwhile
    unlinkat(dstDir, kBeside, 0);
    CopyResult r = CreateEntry(w, srcDir, name, s, dstDir, kBeside);
    if (r == CopyResult::Failed && d && (errno == ENOSPC || errno == EDQUOT)) {
        if (!RemoveEntry(dstDir, name, where, nullptr)) return CopyResult::Failed;
        d = nullptr;
        r = CreateEntry(w, srcDir, name, s, dstDir, kBeside);
    }
    if (r != CopyResult::Ok) return r;
    // A folder is not renamed over: it goes first.
    if (d && S_ISDIR(d->st_mode) && !RemoveEntry(dstDir, name, where, nullptr)) {
        unlinkat(dstDir, kBeside, 0);
        return CopyResult::Failed;
    }
    if (renameat(dstDir, kBeside, dstDir, name.c_str()) != 0) {
        unlinkat(dstDir, kBeside, 0);
        return CopyResult::Failed;
    }
    return CopyResult::Ok;
}

CopyResult WalkTree(TreeWalk& w, int srcDir, int dstDir, const std::string& where,
                    const std::string& rel);

// A folder's own owner, mode and times, through a descriptor of the folder itself.
bool SetFolderMeta(int fd, const struct stat& s) {
    const struct timespec times[2] = {s.st_atim, s.st_mtim};
    return SetOwnerAndMode(fd, s) && futimens(fd, times) == 0;
}

CopyResult WalkSubFolder(TreeWalk& w, int srcDir, int dstDir, const std::string& name,
                         const struct stat& s, const struct stat* d, const std::string& where,
                         const std::string& rel) {
    if (d && !S_ISDIR(d->st_mode)) {
        if (!w.Applies()) {
            w.problems.push_back(where);
            return CopyResult::Ok;
        }
        if (!RemoveEntry(dstDir, name, where, nullptr)) return CopyResult::Failed;
        d = nullptr;
    }
    if (!d) {
        if (!w.Applies()) {
            w.problems.push_back(where);
            return CopyResult::Ok;
        }
        if (mkdirat(dstDir, name.c_str(), 0700) != 0) return CopyResult::Failed;
    }
    UniqueFd src(openat(srcDir, name.c_str(), kDirFlags));
    UniqueFd dst(openat(dstDir, name.c_str(), kDirFlags));
    if (!src.Valid() || !dst.Valid()) return CopyResult::Failed;
    if (w.Applies()) {
        // Writable while it is filled; its own mode and time once it is complete.
        struct stat now;
        if (fstat(dst.Get(), &now) == 0 && (now.st_mode & 0700) != 0700)
            fchmod(dst.Get(), (now.st_mode & 07777) | 0700);
    }
    CopyResult r = WalkTree(w, src.Get(), dst.Get(), where, rel);
    if (w.Applies()) {
        if (!SetFolderMeta(dst.Get(), s) && r == CopyResult::Ok) r = CopyResult::Failed;
    } else {
        struct stat now;
        if (fstat(dst.Get(), &now) != 0 || !SameEntry(w, srcDir, dstDir, name, s, now))
            w.problems.push_back(where);
    }
    return r;
}

// An entry of the source is in place, kept or copied: noted for the hard links still to come,
// and a file's final progress call made. False when the routine cancelled.
bool InPlace(TreeWalk& w, const struct stat& s, bool keptLinks, int dstDir, const std::string& name,
             const std::string& rel) {
    NotePlaced(w, s, keptLinks, dstDir, name, rel);
    if (!w.progress || !S_ISREG(s.st_mode)) return true;
    const uint64_t size = static_cast<uint64_t>(s.st_size);
    return w.progress(size, size, w.data) == PROGRESS_CONTINUE;
}

CopyResult WalkTree(TreeWalk& w, int srcDir, int dstDir, const std::string& where,
                    const std::string& rel) {
    std::vector<FolderEntry> entries;
    if (!ListEntries(srcDir, entries)) {
        w.problems.push_back(where);
        return CopyResult::Failed;
    }
    std::set<std::string> names;
    for (const FolderEntry& e : entries)
        if (!IsDotFolder(e)) names.insert(e.name);

    CopyResult result = CopyResult::Ok;
    if (w.walk != Walk::Copy) {
        // What the source lacks goes first: it makes room for what comes back.
        std::vector<FolderEntry> present;
        if (!ListEntries(dstDir, present)) {
            w.problems.push_back(where);
            return CopyResult::Failed;
        }
        for (const FolderEntry& e : present) {
            if (IsDotFolder(e) || names.count(e.name)) continue;
            const std::string path = where + "/" + e.name;
            if (w.walk == Walk::Compare) {
                w.problems.push_back(path);
                continue;
            }
            std::vector<std::string> left;
            if (RemoveEntry(dstDir, e.name, path, &left)) continue;
            for (const std::string& l : left) {
                GetLogger()->LogWarn(L"无法删除：%s\n", platform::Utf8ToWide(l));
                w.problems.push_back(l);
            }
            result = CopyResult::Failed;
        }
    }

    for (const std::string& name : names) {
        const std::string path = where + "/" + name;
        const std::string relPath = rel.empty() ? name : rel + "/" + name;
        struct stat s, d;
        if (fstatat(srcDir, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
            w.problems.push_back(path);
            result = CopyResult::Failed;
            continue;
        }
        const bool present = fstatat(dstDir, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(s.st_mode)) {
            // A restore puts back all it can: a failed sub-folder does not stop the rest.
            CopyResult r =
                WalkSubFolder(w, srcDir, dstDir, name, s, present ? &d : nullptr, path, relPath);
            if (r == CopyResult::Cancelled) return r;
            if (r == CopyResult::Failed) result = r;
            continue;
        }
        if (present && SameEntry(w, srcDir, dstDir, name, s, d)) {
            if (!InPlace(w, s, d.st_nlink > 1, dstDir, name, relPath)) return CopyResult::Cancelled;
            continue;
        }
        // A dot-folder is outside every walk: nothing replaces it.
        if (!w.Applies() || (present && S_ISDIR(d.st_mode) && name[0] == '.')) {
            w.problems.push_back(path);
            if (w.Applies()) result = CopyResult::Failed;
            continue;
        }
        CopyResult r = ReplaceEntry(w, srcDir, name, s, dstDir, present ? &d : nullptr, path);
        if (r == CopyResult::Cancelled) return r;
        if (r == CopyResult::Failed) {
            if (!S_ISREG(s.st_mode) && !S_ISLNK(s.st_mode))
                GetLogger()->LogWarn(L"无法复制特殊文件：%s\n", platform::Utf8ToWide(path));
            w.problems.push_back(path);
            result = r;
            continue;
        }
        if (!InPlace(w, s, false, dstDir, name, relPath)) return CopyResult::Cancelled;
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

bool EmptyOwnAt(int dirFd, platform::DotFolders dotFolders, const std::string& where,
                std::vector<std::string>* left);

// Removes one entry of our own, a folder with everything in it (dot-folders too, unless kept);
// a folder without write permission gets it back first, through the folder itself so that a
// link put in its place meanwhile is never followed. False when anything is left, its path
// added to `left` when given.
bool RemoveOwnEntry(int dirFd, const FolderEntry& e, platform::DotFolders dotFolders,
                    const std::string& path, std::vector<std::string>* left) {
    if (e.kind != EntryKind::Dir) {
        if (unlinkat(dirFd, e.name.c_str(), 0) == 0) return true;
        if (left) left->push_back(path);
        return false;
    }
    struct stat st;
    if (fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & 0700) != 0700)
        fchmodat(dirFd, e.name.c_str(), (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW);
    UniqueFd sub(openat(dirFd, e.name.c_str(), kDirFlags));
    if (!sub.Valid()) {
        if (left) left->push_back(path);
        return false;
    }
    const bool emptied = EmptyOwnAt(sub.Get(), dotFolders, path, left);
    sub.Reset();
    if (!emptied) return false;  // what is left inside is listed already
    if (unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) == 0) return true;
    // A dot-folder kept inside keeps its parent too, which is no failure.
    if (dotFolders == platform::DotFolders::Keep && (errno == ENOTEMPTY || errno == EEXIST))
        return true;
    if (left) left->push_back(path);
    return false;
}

// Our own folders hold nothing anyone else needs: everything goes (dot-folders too, unless
// kept). One entry that cannot go does not stop the walk; false when anything is left.
bool EmptyOwnAt(int dirFd, platform::DotFolders dotFolders, const std::string& where,
                std::vector<std::string>* left) {
    std::vector<FolderEntry> entries;
    if (!ListEntries(dirFd, entries)) {
        if (left) left->push_back(where);
        return false;
    }
    bool ok = true;
    for (const FolderEntry& e : entries) {
        if (dotFolders == platform::DotFolders::Keep && IsDotFolder(e)) continue;
        if (!RemoveOwnEntry(dirFd, e, dotFolders, where + "/" + e.name, left)) ok = false;
    }
    return ok;
}

// An entry of the installation the backup does not hold: it goes whole.
bool RemoveEntry(int dirFd, const std::string& name, const std::string& where,
                 std::vector<std::string>* left) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    const FolderEntry e{name, S_ISDIR(st.st_mode) ? EntryKind::Dir : EntryKind::File};
    return RemoveOwnEntry(dirFd, e, platform::DotFolders::Delete, where, left);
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

// A walk of two trees from their top folders. The destination's top folder is created when
// it is missing (Copy, Restore) and takes the source's owner, mode and times at the end.
CopyResult WalkRoots(Walk walk, const std::wstring& source, const std::wstring& destination,
                     CopyProgressFn progress, void* data, std::vector<std::string>& problems) {
    const std::string src = platform::NativePath(source);
    const std::string dst = platform::NativePath(destination);
    if (walk == Walk::Copy && !Exists(dst)) CreateDirectoryTree(destination);
    if (walk == Walk::Copy && !Exists(src)) return CopyResult::Ok;
    UniqueFd srcFd(open(src.c_str(), kDirFlags));
    struct stat s;
    if (!srcFd.Valid() || fstat(srcFd.Get(), &s) != 0) {
        problems.push_back(src);
        return CopyResult::Failed;
    }
    struct stat d;
    if (walk == Walk::Restore && lstat(dst.c_str(), &d) == 0 && !S_ISDIR(d.st_mode))
        unlink(dst.c_str());  // a file or link where the installation's folder belongs
    if (walk == Walk::Restore && !Exists(dst)) CreateDirectoryTree(destination);
    UniqueFd dstFd(open(dst.c_str(), kDirFlags));
    if (!dstFd.Valid() || fstat(dstFd.Get(), &d) != 0) {
        problems.push_back(dst);
        return CopyResult::Failed;
    }

    TreeWalk w(walk);
    w.progress = progress;
    w.data = data;
    w.dstRoot = dstFd.Get();
    if (w.Applies() && (d.st_mode & 0700) != 0700) fchmod(dstFd.Get(), (d.st_mode & 07777) | 0700);
    CopyResult r = WalkTree(w, srcFd.Get(), dstFd.Get(), dst, "");
    if (w.Applies()) {
        if (!SetFolderMeta(dstFd.Get(), s) && r == CopyResult::Ok) r = CopyResult::Failed;
    } else if (fstat(dstFd.Get(), &d) != 0 || !SameEntry(w, -1, -1, "", s, d)) {
        w.problems.push_back(dst);
    }
    problems.insert(problems.end(), w.problems.begin(), w.problems.end());
    return r;
}

}  // namespace

bool CopyDirectory(const std::wstring& source, const std::wstring& destination,
                   CopyProgressFn progress, void* data) {
    std::vector<std::string> problems;
    return WalkRoots(Walk::Copy, source, destination, progress, data, problems) == CopyResult::Ok;
}

bool RestoreDirectory(const std::wstring& backup, const std::wstring& destination,
                      CopyProgressFn progress, void* data, std::vector<std::wstring>& differences) {
    std::vector<std::string> problems;
    const CopyResult r = WalkRoots(Walk::Restore, backup, destination, progress, data, problems);
    // What could not be put in place shows up again in the comparison, which decides.
    const bool same = SameTree(backup, destination, &differences);
    return r != CopyResult::Cancelled && same;
}

bool SameTree(const std::wstring& reference, const std::wstring& other,
              std::vector<std::wstring>* differences) {
    std::vector<std::string> problems;
    const CopyResult r = WalkRoots(Walk::Compare, reference, other, nullptr, nullptr, problems);
    if (differences)
        for (const std::string& p : problems) differences->push_back(platform::Utf8ToWide(p));
    return r == CopyResult::Ok && problems.empty();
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
