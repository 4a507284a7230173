#include "updater/directory_utils.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
// Links and special files are reached by name alone, never opened for reading.
constexpr int kNameFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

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

// NoSpace is a failure that a restore tries again once the rest of its walk has freed room.
enum class CopyResult { Ok, Failed, Cancelled, NoSpace };

CopyResult FailureFor(int err) {
    return err == ENOSPC || err == EDQUOT ? CopyResult::NoSpace : CopyResult::Failed;
}

// The file system identity decides who this process is for its files (it is the thread's own,
// and root's file rights go with it).
uid_t FsUid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// Only root may give a file away or take it: an ordinary run keeps nobody's owner.
bool Privileged() { return FsUid() == 0; }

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

// ---- extended attributes

// Extended attributes by name: user attributes, ACLs (system.posix_acl_access and _default),
// file capabilities (security.capability) and whatever else this process may read. The
// security label is left out: the system gives each file its own by policy.
using Xattrs = std::map<std::string, std::string>;
constexpr char kSecurityLabel[] = "security.selinux";

// Where the attribute calls reach an entry: through its own descriptor, or, for one opened
// by name alone (O_PATH: links and special files), through its /proc name, which reaches the
// entry itself and never what a link names.
struct XattrHandle {
    int fd;
    bool byName;
    std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd); }
};

ssize_t ListNames(const XattrHandle& h, char* buf, size_t size) {
    return h.byName ? listxattr(h.ProcPath().c_str(), buf, size) : flistxattr(h.fd, buf, size);
}
ssize_t GetValue(const XattrHandle& h, const char* name, void* buf, size_t size) {
    return h.byName ? getxattr(h.ProcPath().c_str(), name, buf, size)
                    : fgetxattr(h.fd, name, buf, size);
}
int SetValue(const XattrHandle& h, const char* name, const std::string& value) {
    return h.byName ? setxattr(h.ProcPath().c_str(), name, value.data(), value.size(), 0)
                    : fsetxattr(h.fd, name, value.data(), value.size(), 0);
}
int RemoveValue(const XattrHandle& h, const char* name) {
    return h.byName ? removexattr(h.ProcPath().c_str(), name) : fremovexattr(h.fd, name);
}

// A file system without extended attributes holds none. False when they cannot be read.
bool ReadXattrs(const XattrHandle& h, Xattrs& out) {
    out.clear();
    std::string names;
    for (;;) {
        const ssize_t size = ListNames(h, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        if (size == 0) return true;  // most files: one call
        names.resize(static_cast<size_t>(size));
        const ssize_t n = ListNames(h, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) return false;  // ERANGE: one was added meanwhile
    }
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.empty() || name == kSecurityLabel) continue;
        std::string value;
        for (;;) {
            const ssize_t size = GetValue(h, name.c_str(), nullptr, 0);
            if (size < 0) break;  // removed meanwhile
            value.resize(static_cast<size_t>(size));
            const ssize_t n = GetValue(h, name.c_str(), value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<size_t>(n));
                out[name] = value;
                break;
            }
            if (errno != ERANGE) return false;
        }
    }
    return true;
}

// Gives the entry exactly `want`: what it has beyond (an ACL inherited from its folder, for
// one) goes. The names that could not be set or removed go to `lost`.
void ApplyXattrs(const XattrHandle& h, const Xattrs& want, std::vector<std::string>& lost) {
    Xattrs have;
    if (!ReadXattrs(h, have)) have.clear();
    for (const auto& [name, value] : have)
        if (!want.count(name) && RemoveValue(h, name.c_str()) != 0) lost.push_back(name);
    for (const auto& [name, value] : want) {
        auto it = have.find(name);
        if (it != have.end() && it->second == value) continue;
        if (SetValue(h, name.c_str(), value) != 0) lost.push_back(name);
    }
}

bool SameXattrs(const XattrHandle& a, const XattrHandle& b) {
    Xattrs xa, xb;
    return ReadXattrs(a, xa) && ReadXattrs(b, xb) && xa == xb;
}

// Two entries by name, neither opened nor followed.
bool SameXattrsAt(int aDir, int bDir, const std::string& name) {
    UniqueFd a(openat(aDir, name.c_str(), kNameFlags));
    UniqueFd b(openat(bDir, name.c_str(), kNameFlags));
    return a.Valid() && b.Valid() && SameXattrs({a.Get(), true}, {b.Get(), true});
}

// ---- owner, mode, attributes

// The owner of `src` given to the new entry where the process may set it (the group alone
// where only that is allowed), then its attributes (after the owner: a change of owner clears
// a file capability), then its mode without the set-id bits whose owner was not kept.
// `fd` is open on the entry itself (no link).
bool SetMeta(int fd, const struct stat& src, const Xattrs& xattrs, std::vector<std::string>& lost) {
    if (fchown(fd, src.st_uid, src.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), src.st_gid);
    ApplyXattrs({fd, false}, xattrs, lost);
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    return fchmod(fd, KeptMode(src, now.st_uid, now.st_gid)) == 0;
}

// Links and special files are not opened: their owner goes by name, without following a link.
bool SetMetaAt(int dirFd, const std::string& name, const struct stat& src, const Xattrs& xattrs,
               std::vector<std::string>& lost) {
    if (Privileged()) fchownat(dirFd, name.c_str(), src.st_uid, src.st_gid, AT_SYMLINK_NOFOLLOW);
    UniqueFd entry(openat(dirFd, name.c_str(), kNameFlags));
    if (!entry.Valid()) return false;
    ApplyXattrs({entry.Get(), true}, xattrs, lost);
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

// Whether two open regular files hold the same bytes; `buffers` is reused from file to file.
bool SameContents(int a, int b, std::vector<char>& buffers) {
    constexpr size_t kChunk = 1 << 18;
    buffers.resize(2 * kChunk);
    char* bufA = buffers.data();
    char* bufB = bufA + kChunk;
    for (;;) {
        const ssize_t na = platform::ReadAll(a, bufA, kChunk);
        const ssize_t nb = platform::ReadAll(b, bufB, kChunk);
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
    int srcRoot = -1;
    int dstRoot = -1;
    // Hard links: where each multiply linked source inode first landed (its inode and its path
    // below the destination), and which source inode each such destination inode stands for.
    std::map<InodeKey, std::pair<InodeKey, std::string>> placed;
    std::map<InodeKey, InodeKey> claimed;
    // Paths that differ (Compare) or could not be put in place (Copy, Restore).
    std::vector<std::string> problems;
    // Attributes the entry just made could not take; named by the walk, which knows its path.
    std::vector<std::string> lost;
    // Entries a full disk kept out, by their folder below the roots: a restore tries them again
    // once the rest of its walk has freed what the backup does not hold.
    std::vector<std::pair<std::string, std::string>> deferred;
    std::vector<char> buffers;  // for comparing contents

    bool Applies() const { return walk != Walk::Compare; }
};

// An entry is in place but without attributes it should carry: named with what is missing.
// False when nothing was lost.
bool ReportLost(TreeWalk& w, const std::string& path) {
    if (w.lost.empty()) return false;
    std::string names;
    for (const std::string& n : w.lost) names += (names.empty() ? "" : ", ") + n;
    GetLogger()->LogWarn(L"无法保留扩展属性（%s）：%s\n", platform::Utf8ToWide(names),
                         platform::Utf8ToWide(path));
    w.problems.push_back(path);
    w.lost.clear();
    return true;
}

// Two regular files by name: attributes and bytes.
bool SameFile(TreeWalk& w, int srcDir, int dstDir, const std::string& name) {
    UniqueFd a(openat(srcDir, name.c_str(), kReadFlags));
    UniqueFd b(openat(dstDir, name.c_str(), kReadFlags));
    return a.Valid() && b.Valid() && SameXattrs({a.Get(), false}, {b.Get(), false}) &&
           SameContents(a.Get(), b.Get(), w.buffers);
}

// The destination entry counts as the source's: same type, mode, owner (where this process could
// have set it), extended attributes, link target, device, and for files the same size, time (when
// not only compared) and bytes. Hard-linked names must meet the same inode as their partners.
bool SameKindModeOwner(const struct stat& s, const struct stat& d) {
    if ((s.st_mode & S_IFMT) != (d.st_mode & S_IFMT)) return false;
    mode_t ignored = 0;
    if (s.st_uid != d.st_uid) ignored |= S_ISUID;
    if (s.st_gid != d.st_gid) ignored |= S_ISGID;
    if ((s.st_mode & 07777 & ~ignored) != (d.st_mode & 07777 & ~ignored)) return false;
    return !Privileged() || (s.st_uid == d.st_uid && s.st_gid == d.st_gid);
}

bool SameEntry(TreeWalk& w, int srcDir, int dstDir, const std::string& name, const struct stat& s,
               const struct stat& d) {
    if (!SameKindModeOwner(s, d)) return false;
    if (S_ISDIR(s.st_mode)) return SameXattrsAt(srcDir, dstDir, name);
    if (s.st_nlink > 1 || d.st_nlink > 1) {
        // A partner already in place: this name must meet its inode, which holds the bytes.
        auto p = w.placed.find(KeyOf(s));
        if (p != w.placed.end()) return p->second.first == KeyOf(d);
        auto c = w.claimed.find(KeyOf(d));
        if (c != w.claimed.end() && !(c->second == KeyOf(s))) return false;
    }
    if (S_ISREG(s.st_mode)) {
        if (s.st_size != d.st_size) return false;
        if (w.walk != Walk::Compare &&
            (s.st_mtim.tv_sec != d.st_mtim.tv_sec || s.st_mtim.tv_nsec != d.st_mtim.tv_nsec))
            return false;
        return SameFile(w, srcDir, dstDir, name);
    }
    if (S_ISLNK(s.st_mode)) {
        std::string a, b;
        if (!ReadLink(srcDir, name, a) || !ReadLink(dstDir, name, b) || a != b) return false;
    } else if ((S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) && s.st_rdev != d.st_rdev) {
        return false;
    }
    return SameXattrsAt(srcDir, dstDir, name);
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

// The byte ranges of a file that hold data. A file with fewer blocks than its size has holes:
// only its data is copied, so the holes stay holes in the copy. [0, size) when the system
// cannot tell.
std::vector<std::pair<uint64_t, uint64_t>> DataRanges(int fd, const struct stat& st) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= size) {
        if (size > 0) ranges.emplace_back(0, size);
        return ranges;
    }
    for (uint64_t pos = 0; pos < size;) {
        const off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            ranges.emplace_back(pos, size);
            break;
        }
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        uint64_t end = hole < 0 ? size : static_cast<uint64_t>(hole);
        if (end > size) end = size;
        if (end <= static_cast<uint64_t>(data)) break;
        ranges.emplace_back(static_cast<uint64_t>(data), end);
        pos = end;
    }
    return ranges;
}

CopyResult CopyFileAs(TreeWalk& w, int srcDir, const std::string& name, const struct stat& s,
                      int dstDir, const std::string& dstName) {
    UniqueFd in(openat(srcDir, name.c_str(), kReadFlags));
    struct stat st;
    if (!in.Valid() || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(KeyOf(st) == KeyOf(s)))
        return CopyResult::Failed;
    Xattrs xattrs;
    if (!ReadXattrs({in.Get(), false}, xattrs)) return CopyResult::Failed;
    UniqueFd out(openat(dstDir, dstName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) return FailureFor(errno);

    const uint64_t total = static_cast<uint64_t>(st.st_size);
    // Small chunks only when someone watches the progress.
    const uint64_t chunk = w.progress ? (1u << 20) : (uint64_t(1) << 30);
    bool useCopyFileRange = true;
    CopyResult result = CopyResult::Ok;
    const auto ranges = DataRanges(in.Get(), st);
    const bool holes =
        total > 0 && (ranges.size() != 1 || ranges[0].first != 0 || ranges[0].second != total);
    for (const auto& [begin, end] : ranges) {
        if (holes && (lseek(in.Get(), static_cast<off_t>(begin), SEEK_SET) < 0 ||
                      lseek(out.Get(), static_cast<off_t>(begin), SEEK_SET) < 0)) {
            result = CopyResult::Failed;
            break;
        }
        for (uint64_t done = begin; done < end && result == CopyResult::Ok;) {
            const uint64_t n = end - done < chunk ? end - done : chunk;
            if (!CopyBytes(in.Get(), out.Get(), static_cast<size_t>(n), useCopyFileRange)) {
                result = FailureFor(errno);
                break;
            }
            done += n;
            if (w.progress && done < total && w.progress(total, done, w.data) != PROGRESS_CONTINUE)
                result = CopyResult::Cancelled;
        }
        if (result != CopyResult::Ok) break;
    }
    if (result == CopyResult::Ok && holes && ftruncate(out.Get(), static_cast<off_t>(total)) != 0)
        result = FailureFor(errno);
    if (result == CopyResult::Ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (!SetMeta(out.Get(), st, xattrs, w.lost) || futimens(out.Get(), times) != 0)
            result = CopyResult::Failed;
    }
    if (!out.Close() && result == CopyResult::Ok) result = FailureFor(errno);
    if (result != CopyResult::Ok) {
        w.lost.clear();
        unlinkat(dstDir, dstName.c_str(), 0);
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
                   : FailureFor(errno);
    if (S_ISREG(s.st_mode)) return CopyFileAs(w, srcDir, name, s, dstDir, dstName);
    Xattrs xattrs;
    {
        UniqueFd entry(openat(srcDir, name.c_str(), kNameFlags));
        if (!entry.Valid() || !ReadXattrs({entry.Get(), true}, xattrs)) return CopyResult::Failed;
    }
    if (S_ISLNK(s.st_mode)) {
        std::string target;
        if (!ReadLink(srcDir, name, target)) return CopyResult::Failed;
        if (symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0) return FailureFor(errno);
    } else if (mknodat(dstDir, dstName.c_str(), (s.st_mode & S_IFMT) | 0600, s.st_rdev) != 0) {
        return FailureFor(errno);
    }
    bool ok = SetMetaAt(dstDir, dstName, s, xattrs, w.lost);
    const struct timespec times[2] = {s.st_atim, s.st_mtim};
    utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (!ok) {
        w.lost.clear();
        unlinkat(dstDir, dstName.c_str(), 0);
    }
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
    if (r == CopyResult::NoSpace) {
        if (!RemoveEntry(dstDir, name, where, nullptr)) return CopyResult::Failed;
        return CreateEntry(w, srcDir, name, s, dstDir, name);
    }
    if (r != CopyResult::Ok) return r;
    // A folder is not renamed over: it goes first.
    if (S_ISDIR(d->st_mode) && !RemoveEntry(dstDir, name, where, nullptr)) {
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

// A folder's own owner, attributes, mode and times, through descriptors of the folders
// themselves.
bool SetFolderMeta(TreeWalk& w, int dstFd, int srcFd, const struct stat& s) {
    Xattrs xattrs;
    if (!ReadXattrs({srcFd, false}, xattrs)) return false;
    const struct timespec times[2] = {s.st_atim, s.st_mtim};
    return SetMeta(dstFd, s, xattrs, w.lost) && futimens(dstFd, times) == 0;
}

// Writable while it is filled; its own mode and time once it is complete.
void OpenForFilling(int fd) {
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_mode & 0700) != 0700)
        fchmod(fd, (now.st_mode & 07777) | 0700);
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
        if (mkdirat(dstDir, name.c_str(), 0700) != 0) return FailureFor(errno);
    }
    UniqueFd src(openat(srcDir, name.c_str(), kDirFlags));
    UniqueFd dst(openat(dstDir, name.c_str(), kDirFlags));
    if (!src.Valid() || !dst.Valid()) return CopyResult::Failed;
    if (w.Applies()) OpenForFilling(dst.Get());
    CopyResult r = WalkTree(w, src.Get(), dst.Get(), where, rel);
    if (w.Applies()) {
        if (!SetFolderMeta(w, dst.Get(), src.Get(), s) && r == CopyResult::Ok)
            r = CopyResult::Failed;
        if (ReportLost(w, where) && r == CopyResult::Ok) r = CopyResult::Failed;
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

// One entry of the source folder, put in place (or compared). `path`: its path under the
// destination, `relPath`: below the roots. NoSpace is left to the caller, which names every
// other failure's path already.
CopyResult PutEntry(TreeWalk& w, int srcDir, int dstDir, const std::string& name,
                    const std::string& path, const std::string& relPath) {
    struct stat s, d;
    if (fstatat(srcDir, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
        w.problems.push_back(path);
        return CopyResult::Failed;
    }
    const bool present = fstatat(dstDir, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISDIR(s.st_mode))
        return WalkSubFolder(w, srcDir, dstDir, name, s, present ? &d : nullptr, path, relPath);
    if (present && SameEntry(w, srcDir, dstDir, name, s, d))
        return InPlace(w, s, d.st_nlink > 1, dstDir, name, relPath) ? CopyResult::Ok
                                                                    : CopyResult::Cancelled;
    // A dot-folder is outside every walk: nothing replaces it.
    if (!w.Applies() || (present && S_ISDIR(d.st_mode) && name[0] == '.')) {
        w.problems.push_back(path);
        return w.Applies() ? CopyResult::Failed : CopyResult::Ok;
    }
    const CopyResult r = ReplaceEntry(w, srcDir, name, s, dstDir, present ? &d : nullptr, path);
    if (r == CopyResult::Failed) {
        if (!S_ISREG(s.st_mode) && !S_ISLNK(s.st_mode))
            GetLogger()->LogWarn(L"无法复制特殊文件：%s\n", platform::Utf8ToWide(path));
        w.problems.push_back(path);
    }
    if (r != CopyResult::Ok) return r;
    const bool lost = ReportLost(w, path);
    if (!InPlace(w, s, false, dstDir, name, relPath)) return CopyResult::Cancelled;
    return lost ? CopyResult::Failed : CopyResult::Ok;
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
        // A restore puts back all it can: a failed entry does not stop the rest.
        CopyResult r = PutEntry(w, srcDir, dstDir, name, path, relPath);
        if (r == CopyResult::Cancelled) return r;
        if (r == CopyResult::NoSpace && w.walk == Walk::Restore) {
            w.deferred.emplace_back(rel, name);
            continue;
        }
        if (r == CopyResult::NoSpace) {
            w.problems.push_back(path);
            r = CopyResult::Failed;
        }
        if (r == CopyResult::Failed) result = r;
    }
    return result;
}

// The folder `rel` below an open root, every level opened without following a link.
UniqueFd OpenBelow(int root, const std::string& rel) {
    UniqueFd fd(fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (size_t at = 0; fd.Valid() && at < rel.size();) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        fd = UniqueFd(openat(fd.Get(), rel.substr(at, slash - at).c_str(), kDirFlags));
        at = slash + 1;
    }
    return fd;
}

// A restore on a full disk: what did not fit when its turn came is tried again now that the
// walk has removed what the backup does not hold and replaced what differs, for as long as a
// round puts anything in place. What still does not fit is named.
CopyResult RetryDeferred(TreeWalk& w, const std::string& dstPath) {
    CopyResult result = CopyResult::Ok;
    for (bool progressed = true; progressed && !w.deferred.empty();) {
        progressed = false;
        std::vector<std::pair<std::string, std::string>> round;
        round.swap(w.deferred);
        for (const auto& [rel, name] : round) {
            const std::string where = rel.empty() ? dstPath : dstPath + "/" + rel;
            UniqueFd src = OpenBelow(w.srcRoot, rel);
            UniqueFd dst = OpenBelow(w.dstRoot, rel);
            struct stat s;
            if (!src.Valid() || !dst.Valid() || fstat(src.Get(), &s) != 0) {
                w.problems.push_back(where + "/" + name);
                result = CopyResult::Failed;
                continue;
            }
            OpenForFilling(dst.Get());
            const CopyResult r = PutEntry(w, src.Get(), dst.Get(), name, where + "/" + name,
                                          rel.empty() ? name : rel + "/" + name);
            // The folder had its own mode and times already; the root gets them at the end.
            if (!rel.empty()) SetFolderMeta(w, dst.Get(), src.Get(), s);
            w.lost.clear();
            if (r == CopyResult::Cancelled) return r;
            if (r == CopyResult::Ok) progressed = true;
            if (r == CopyResult::NoSpace) w.deferred.emplace_back(rel, name);
            if (r == CopyResult::Failed) result = r;
        }
    }
    for (const auto& [rel, name] : w.deferred) {
        const std::string path = dstPath + "/" + (rel.empty() ? name : rel + "/" + name);
        GetLogger()->LogWarn(L"磁盘空间不足，无法恢复：%s\n", platform::Utf8ToWide(path));
        w.problems.push_back(path);
        result = CopyResult::Failed;
    }
    w.deferred.clear();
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

// ---- the roots ------------------------------------------------------------------------

// A copy or restore writes only into a folder of the running user's, or, in a privileged run,
// of the owner of the tree it copies (the installation's owner, whose backup it is): never
// into one someone else made where ours was, nor changes that folder's owner.
bool MayWriteInto(const struct stat& d, const struct stat& src) {
    const uid_t me = FsUid();
    return d.st_uid == me || (me == 0 && d.st_uid == src.st_uid);
}

void RefuseForeign(const std::string& path, const struct stat& d) {
    GetLogger()->LogWarn(L"目标属于另一个用户（uid %u），不向其中写入：%s\n",
                         static_cast<unsigned>(d.st_uid), platform::Utf8ToWide(path));
}

// Opens the destination's top folder for a copy or restore, making it (and missing levels above
// it) when it is not there. Every level that is made is opened by name in its parent without
// following a link and checked through that descriptor: a folder someone else put there first
// is refused, and so is another user's folder, file or link where the top folder belongs. A
// restore replaces a file or link of its own there with the folder. Invalid when refused or
// when the folder cannot be made or opened (the reason logged for a refusal).
UniqueFd OpenDestinationRoot(Walk walk, std::string dst, const struct stat& src) {
    while (dst.size() > 1 && dst.back() == '/') dst.pop_back();
    const std::string name = NameOf(dst);
    if (name.empty() || name == "." || name == "..") {  // nothing to make: only to check
        UniqueFd fd(open(dst.c_str(), kDirFlags));
        struct stat st;
        if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return UniqueFd();
        if (MayWriteInto(st, src)) return fd;
        RefuseForeign(dst, st);
        return UniqueFd();
    }
    std::vector<std::string> missing;  // the levels above to make, innermost first
    std::string parent = ParentOf(dst);
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!parentFd.Valid()) {
        if (errno != ENOENT || parent == "/" || parent == ".") return UniqueFd();
        missing.push_back(NameOf(parent));
        parent = ParentOf(parent);
        parentFd = UniqueFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    std::string made = parent;
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        made += "/" + *level;
        if (mkdirat(parentFd.Get(), level->c_str(), 0777) != 0 && errno != EEXIST)
            return UniqueFd();
        UniqueFd next(openat(parentFd.Get(), level->c_str(), kDirFlags));
        struct stat st;
        if (!next.Valid() || fstat(next.Get(), &st) != 0) return UniqueFd();
        if (!MayWriteInto(st, src)) {
            RefuseForeign(made, st);
            return UniqueFd();
        }
        parentFd = std::move(next);
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (fstatat(parentFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!MayWriteInto(st, src)) {
                RefuseForeign(dst, st);
                return UniqueFd();
            }
            if (!S_ISDIR(st.st_mode)) {
                // A file or link of ours where the installation's folder belongs.
                if (walk != Walk::Restore || unlinkat(parentFd.Get(), name.c_str(), 0) != 0)
                    return UniqueFd();
                continue;
            }
            UniqueFd fd(openat(parentFd.Get(), name.c_str(), kDirFlags));
            if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return UniqueFd();
            if (!MayWriteInto(st, src)) {  // swapped since the look
                RefuseForeign(dst, st);
                return UniqueFd();
            }
            return fd;
        }
        if (errno != ENOENT) return UniqueFd();
        if (mkdirat(parentFd.Get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // someone was quicker: look at what they made
            return UniqueFd();
        }
        UniqueFd fd(openat(parentFd.Get(), name.c_str(), kDirFlags));
        if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return UniqueFd();
        if (st.st_uid != FsUid()) {
            RefuseForeign(dst, st);
            return UniqueFd();
        }
        return fd;
    }
    return UniqueFd();
}

// A walk of two trees from their top folders. The destination's top folder is made when it
// is missing (Copy, Restore) and takes the source's owner, attributes, mode and times at the
// end.
// `opened`: whether the destination's top folder was opened (and so maybe written to).
CopyResult WalkRoots(Walk walk, const std::wstring& source, const std::wstring& destination,
                     CopyProgressFn progress, void* data, std::vector<std::string>& problems,
                     bool* opened = nullptr) {
    const std::string src = platform::NativePath(source);
    const std::string dst = platform::NativePath(destination);
    UniqueFd srcFd(open(src.c_str(), kDirFlags));
    struct stat s;
    if (!srcFd.Valid() || fstat(srcFd.Get(), &s) != 0) {
        if (walk == Walk::Copy && errno == ENOENT) {
            // Nothing to copy: the destination is made all the same.
            struct stat none {};
            none.st_uid = FsUid();
            UniqueFd made = OpenDestinationRoot(walk, dst, none);
            return made.Valid() ? CopyResult::Ok : CopyResult::Failed;
        }
        problems.push_back(src);
        return CopyResult::Failed;
    }
    UniqueFd dstFd = walk == Walk::Compare ? UniqueFd(open(dst.c_str(), kDirFlags))
                                           : OpenDestinationRoot(walk, dst, s);
    struct stat d;
    if (!dstFd.Valid() || fstat(dstFd.Get(), &d) != 0) {
        problems.push_back(dst);
        return CopyResult::Failed;
    }
    if (opened) *opened = true;

    TreeWalk w(walk);
    w.progress = progress;
    w.data = data;
    w.srcRoot = srcFd.Get();
    w.dstRoot = dstFd.Get();
    if (w.Applies()) OpenForFilling(dstFd.Get());
    CopyResult r = WalkTree(w, srcFd.Get(), dstFd.Get(), dst, "");
    if (r != CopyResult::Cancelled && !w.deferred.empty()) {
        const CopyResult retried = RetryDeferred(w, dst);
        if (retried != CopyResult::Ok) r = retried;
    }
    if (w.Applies() && r != CopyResult::Cancelled) {
        if (!SetFolderMeta(w, dstFd.Get(), srcFd.Get(), s) && r == CopyResult::Ok)
            r = CopyResult::Failed;
        if (ReportLost(w, dst) && r == CopyResult::Ok) r = CopyResult::Failed;
    } else if (!w.Applies() && (fstat(dstFd.Get(), &d) != 0 || !SameKindModeOwner(s, d) ||
                                !SameXattrs({srcFd.Get(), false}, {dstFd.Get(), false}))) {
        w.problems.push_back(dst);
    }
    problems.insert(problems.end(), w.problems.begin(), w.problems.end());
    return r;
}

}  // namespace

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool CopyDirectory(const std::wstring& source, const std::wstring& destination,
                   CopyProgressFn progress, void* data) {
    std::vector<std::string> problems;
    return WalkRoots(Walk::Copy, source, destination, progress, data, problems) == CopyResult::Ok;
}

bool RestoreDirectory(const std::wstring& backup, const std::wstring& destination,
                      CopyProgressFn progress, void* data, std::vector<std::wstring>& differences) {
    std::vector<std::string> problems;
    bool opened = false;
    const CopyResult r =
        WalkRoots(Walk::Restore, backup, destination, progress, data, problems, &opened);
    if (r == CopyResult::Cancelled) return false;
    // A destination never opened was not written to: there is nothing to compare.
    if (!opened) {
        differences.push_back(destination);
        return false;
    }
    // What could not be put in place shows up again in the comparison, which decides.
    return SameTree(backup, destination, &differences);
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
