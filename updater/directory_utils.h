#pragma once
// Copying, creating, measuring, emptying and deleting directory trees. Paths are wide,
// without a trailing "/". No walk follows a symbolic link: links are copied, deleted
// and measured as links. Sub-folders whose names begin with "." (.git, .svn) are left
// out of every walk; files whose names begin with "." are not.
#include <cstdint>
#include <string>

// Return values of a copy-progress routine.
constexpr uint32_t PROGRESS_CONTINUE = 0;
constexpr uint32_t PROGRESS_CANCEL = 1;  // stop: the file is removed and the copy fails

// Called after each chunk of one file and exactly once when the file is complete
// (then totalBytesTransferred == totalFileSize, also for an empty file).
using CopyProgressFn = uint32_t (*)(uint64_t totalFileSize, uint64_t totalBytesTransferred,
                                    void* data);

// Copies the files, links and sub-folders of `source` into `destination` (created
// when missing), overwriting files there and keeping mode bits and modification
// times. A missing source is nothing to copy (true). False when anything could not be
// copied; the rest is still copied unless the routine cancelled.
bool CopyDirectory(const std::wstring& source, const std::wstring& destination,
                   CopyProgressFn progress, void* data);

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
