#pragma once
// Copying, creating, measuring, emptying and deleting directory trees. Paths are wide,
// without a trailing "/". No walk follows a symbolic link: links are copied, deleted
// and measured as links. Sub-folders whose names begin with "." (.git, .svn) are left
// out of every walk but those of the updater's own temporary folder (EmptyOwnFolder,
// DeleteOwnFolder), which remove everything; files whose names begin with "." are not.
#include <cstdint>
#include <string>
#include <vector>

// A native path's folder ("." without a "/", "/" for a name at the root) and its last name.
std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);

// Return values of a copy-progress routine.
constexpr uint32_t PROGRESS_CONTINUE = 0;
constexpr uint32_t PROGRESS_CANCEL = 1;  // stop: the file is removed and the copy fails

// Called after each chunk of one file and exactly once when the file is complete
// (then totalBytesTransferred == totalFileSize, also for an empty file).
using CopyProgressFn = uint32_t (*)(uint64_t totalFileSize, uint64_t totalBytesTransferred,
                                    void* data);

// Copies the files, links, pipes and sub-folders of `source` into `destination` (made when
// missing), replacing what differs there (written beside, then renamed over) and keeping mode
// bits, times, extended attributes (ACLs and file capabilities among them), hard links, the
// holes of sparse files and, where this process may set them, owners; a set-id bit goes
// wherever its owner could not be kept. The destination folder itself takes the source's mode.
// The destination folder must be the running user's (in a privileged run: also the source's
// owner's); a missing one is made and checked through its own descriptor; another user's is
// refused with a Warn line and never written to. Device files are copied only where the system
// permits; what cannot be made, and attributes the destination cannot hold, are named in Warn
// lines. A missing source is nothing to copy (true). False when anything could not be copied;
// the rest is still copied unless the routine cancelled.
[[nodiscard]] bool CopyDirectory(const std::wstring& source, const std::wstring& destination,
                                 CopyProgressFn progress, void* data);

// Makes `destination` the tree `backup` holds, touching only what differs: an entry equal to
// the backup's (type, size, mode, owner, attributes, times, contents, hard links) stays where it
// is, one that differs is replaced (written beside, then renamed over; on a full disk the old one
// goes first), what the backup lacks is removed and what it holds is put back. What a full disk
// kept out is tried again once the rest of the walk has freed room. The destination folder is
// refused as CopyDirectory refuses it. The progress routine sees every file of the backup, kept
// or copied. True when the two trees then compare equal (SameTree); `differences` receives the
// paths that do not (the destination alone when it was refused).
[[nodiscard]] bool RestoreDirectory(const std::wstring& backup, const std::wstring& destination,
                                    CopyProgressFn progress, void* data,
                                    std::vector<std::wstring>& differences);

// Whether `other` holds the same tree as `reference`: paths, types, modes, owners (where this
// process could set them), extended attributes, link targets, device numbers, contents and which
// names share an inode; times are not compared. The paths under `other` that differ go to
// `differences`.
[[nodiscard]] bool SameTree(const std::wstring& reference, const std::wstring& other,
                            std::vector<std::wstring>* differences);

// Creates every missing level of the path (blanks around it ignored). The result is
// that of creating the last level, so an existing folder gives false.
bool CreateDirectoryTree(const std::wstring& path);

// Bytes in the regular files of the tree; 0 when the path is missing or unreadable.
uint64_t GetDirectorySize(const std::wstring& path);

// Removes everything in the folder but keeps the folder. True when the path is missing
// or nothing but dot-folders remains.
bool EmptyDirectory(const std::wstring& path);

// Removes the folder and everything in it; a symbolic link given as the path is removed
// itself. True when the path is missing or was removed. Dot-folders stay, and so does their
// parent (platform::DotFolders::Keep); the script's os.rmdir(path, true) deletes them too.
bool DeleteDirectory(const std::wstring& path);

// The updater's own temporary folder: removes everything in it (dot-folders too, read-only
// folders after restoring their write permission), carrying on past what cannot go. True
// when the path is missing or nothing is left in it.
bool EmptyOwnFolder(const std::wstring& path);
// An installation folder emptied as EmptyOwnFolder does (write permission given
// back to the folders we own, carrying on past what cannot go) but keeping dot-folders, as
// every walk of the installation does. The folder itself stays, with write permission for
// its owner. `left` receives the paths that could not be removed; true when there are none.
bool EmptyInstallation(const std::wstring& path, std::vector<std::wstring>& left);
// As EmptyOwnFolder, then removes the folder itself. True when it is gone.
bool DeleteOwnFolder(const std::wstring& path);
