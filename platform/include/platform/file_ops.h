#pragma once
// File calls with the outcomes of their Windows counterparts. Paths are native (UTF-8).
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kFileAttributeReadonly = 0x1;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileAttributeReparsePoint = 0x400;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// GetFileAttributesW from lstat: folder, read-only (no owner write bit), reparse point for
// a symbolic link, otherwise normal; kInvalidFileAttributes when the path cannot be read.
uint32_t GetFileAttributesOf(const std::string& path);

// CopyFileW: copies the contents, permission bits and times. With failIfExists an existing
// destination is left alone. Returns 0 or the Windows error code (80 for an existing
// destination, 5 for a folder, 32 when source and destination are the same file).
uint32_t CopyFileTo(const std::string& from, const std::string& to, bool failIfExists);

// _wmkdir, _wrmdir, _wremove (a file only): 0 or the errno value.
int MakeDirectory(const std::string& path);
int RemoveDirectory(const std::string& path);
int RemoveFile(const std::string& path);

// Deletes a file or a folder with everything in it, never following symbolic links (a link
// is removed, not what it points to). Refuses an empty path and the file-system root.
// True when everything is gone.
bool DeleteTree(const std::string& path);

}  // namespace platform
