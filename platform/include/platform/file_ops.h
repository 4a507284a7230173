#pragma once
// File calls with the outcomes of their Windows counterparts. Paths are native (UTF-8).
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kFileAttributeReadonly = 0x1;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileAttributeReparsePoint = 0x400;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// GetFileAttributesW from lstat: folder, read-only (no owner write bit), reparse point for
// a symbolic link, otherwise normal; kInvalidFileAttributes when the path cannot be read.
uint32_t GetFileAttributesOf(const std::string& path);

// CopyFileW: copies the contents, permission bits and times; a regular file that is
// replaced keeps its own permission bits (as cp does). A symbolic link at the destination is
// replaced by the copy, never written through (with failIfExists it stays). With failIfExists an
// existing destination is left alone. Returns 0 or the Windows error code (80 for an existing
// destination, 5 for a folder, 32 when source and destination are the same file).
uint32_t CopyFileTo(const std::string& from, const std::string& to, bool failIfExists);

// _wmkdir, _wrmdir, _wremove (a file only): 0 or the errno value.
int MakeDirectory(const std::string& path);
int RemoveDirectory(const std::string& path);
int RemoveFile(const std::string& path);

// One entry of a folder, typed without following a symbolic link.
enum class EntryKind { File, Dir, Link, Other };
struct FolderEntry {
    std::string name;
    EntryKind kind;
};

// The entries of an open folder (without "." and ".."), read before anything in it changes.
// False when the folder cannot be read.
bool ListEntries(int dirFd, std::vector<FolderEntry>& out);

// Sub-folders whose names begin with "." (.git, .svn): the one point where the tree deletes
// differ. The script's os.rmdir(path, true) deletes everything; the updater's own clean-ups
// of the installation and its temporary folder keep them, and so keep their parents too.
enum class DotFolders { Delete, Keep };
inline bool IsDotFolder(const FolderEntry& e) {
    return e.kind == EntryKind::Dir && e.name[0] == '.';
}

// Removes everything in the open folder, never following symbolic links. False when anything
// could not be removed (a sub-folder that fails stops the walk).
bool EmptyFolderAt(int dirFd, DotFolders dotFolders);

// Deletes a file or a folder with everything in it, never following symbolic links (a link
// is removed, not what it points to). Refuses an empty path and the file-system root.
// True when everything is gone; false for a missing path (nothing was deleted).
bool DeleteTree(const std::string& path, DotFolders dotFolders = DotFolders::Delete);

}  // namespace platform
