// Files of the running user alone, also in folders that other users can reach: folders made
// 0700, files 0600, never opened through a link, never another user's file or folder. Every
// call is async-signal-safe (a crash handler writes its dump through them).
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace platform {

// Makes folder `path` with mode 0700 (less the umask). 0, or the errno value; EEXIST when
// something already stands there (OpenOwnFolder then judges it).
[[nodiscard]] int MakeOwnFolder(const char* path);

// Whether `path` itself (not a link) is a folder of user `uid` that no one else can enter.
[[nodiscard]] bool IsPrivateFolder(const char* path, uid_t uid);

// Opens folder `path` (a link on the way is followed: a folder may be reached through one)
// when it is the running user's. -1 with errno set on failure: EPERM for a folder of another
// user, ENOTDIR for something else.
[[nodiscard]] int OpenOwnFolder(const char* path);

enum class OwnFileMode { Append, Truncate };

// Opens regular file `name` in the open folder `dirFd` for writing, creating it with mode 0600
// when missing. Refuses a link (ELOOP), anything but a regular file (EINVAL, EISDIR, or
// ENXIO for a FIFO nobody reads: the call never blocks on one), and a file of another user or one
// with a second name (EPERM: a file that another user planted, or a hard link to a file of ours
// elsewhere). Group and other permission bits of a file already there are removed. Append: every
// write goes to the end; Truncate: the file is emptied once the checks pass. The descriptor, or -1
// with errno set.
[[nodiscard]] int OpenOwnFile(int dirFd, const char* name, OwnFileMode mode);

// The two above for `path`, split at its last "/" (a path without one names a file in the
// current folder). Paths up to PATH_MAX bytes.
[[nodiscard]] int OpenOwnFileAt(const char* path, OwnFileMode mode);

// A C stream over a descriptor of the calls above ("ab" for Append, "wb" for Truncate); null
// when `fd` is -1 or the stream cannot be made (the descriptor is closed then). Not for a
// signal handler.
[[nodiscard]] std::FILE* OwnFileStream(int fd, OwnFileMode mode);

}  // namespace platform
