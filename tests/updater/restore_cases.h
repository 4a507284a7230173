#pragma once
// What a failed script, or one killed in the middle, may leave where the installation was, and
// what the restore makes of it: one table, run through both callers of the restore (the failed
// run's restore and the next start's recovery), which must come to the same outcome.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "platform/file_ops.h"
#include "temp_dir.h"

namespace updatertest {

// Another local user: what they make is theirs alone.
constexpr uid_t kAnotherUser = 1234;

struct RestoreCase {
    const char* name;
    bool needsRoot;  // makes things of another user's
    // What is left at `install` once the backup was made.
    void (*leave)(const std::string& install);
    // True: the installation equals its backup again. False: what was left stays untouched,
    // the backup is kept and the restore is not called a success.
    bool restored;
    friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
};

// Another user's 0777 folder with a file of theirs, made where the installation folder was.
inline void AnotherUsersFolderAt(const std::string& path) {
    ::mkdir(path.c_str(), 0777);
    ::chmod(path.c_str(), 0777);
    testsupport::WriteFile(path + "/theirs.txt", "theirs");
    ::lchown((path + "/theirs.txt").c_str(), kAnotherUser, kAnotherUser);
    ::lchown(path.c_str(), kAnotherUser, kAnotherUser);
}

// Whether `path` still is exactly what AnotherUsersFolderAt left (through a link of theirs).
inline bool AnotherUsersFolderUntouched(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != kAnotherUser) return false;
    const std::string folder = S_ISLNK(st.st_mode) ? path + "-theirs" : path;
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == kAnotherUser &&
           (st.st_mode & 07777) == 0777 &&
           testsupport::ReadFile(folder + "/theirs.txt") == "theirs" &&
           !testsupport::Exists(folder + "/Velmora.exe");
}

// clang-format off
inline const RestoreCase kRestoreCases[] = {
    {"FilesChangedAddedAndRemoved", false, [](const std::string& install) {
         testsupport::WriteFile(install + "/Velmora.exe", "broken");
         testsupport::WriteFile(install + "/added.txt", "added");
         ::mkdir((install + "/added-folder").c_str(), 0755);
         ::setxattr(install.c_str(), "user.note", "added", 5, 0);
     }, true},
    {"FolderRemoved", false, [](const std::string& install) {
         platform::DeleteTree(install);
     }, true},
    {"OwnFileInItsPlace", false, [](const std::string& install) {
         platform::DeleteTree(install);
         testsupport::WriteFile(install, "a file of ours");
     }, true},
    {"AnotherUsersFolderInItsPlace", true, [](const std::string& install) {
         platform::DeleteTree(install);
         AnotherUsersFolderAt(install);
     }, false},
    {"AnotherUsersLinkInItsPlace", true, [](const std::string& install) {
         platform::DeleteTree(install);
         AnotherUsersFolderAt(install + "-theirs");
         ::symlink((install + "-theirs").c_str(), install.c_str());
         ::lchown(install.c_str(), kAnotherUser, kAnotherUser);
     }, false},
};
// clang-format on

}  // namespace updatertest
