#include "updater/directory_utils.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/text.h"
#include "temp_dir.h"
#include "updater/update_logger.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

struct stat Lstat(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st;
}

std::string LinkTarget(const std::string& p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void SetMtime(const std::string& p, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Permission checks bite root only without its file-system capabilities: as root, the
// test tree is handed to "nobody" and this thread acts as that user for a while.
class Unprivileged {
public:
    // `rootsOwn`, when given, stays root's: a folder of another user.
    explicit Unprivileged(const std::string& tree, const std::string& rootsOwn = "") {
        if (geteuid() != 0) return;
        m_active = true;
        nftw(tree.c_str(), Chown, 16, FTW_PHYS);
        if (!rootsOwn.empty()) lchown(rootsOwn.c_str(), 0, 0);
        setfsgid(kNobody);
        setfsuid(kNobody);
    }
    ~Unprivileged() {
        if (!m_active) return;
        setfsuid(0);
        setfsgid(0);
    }

private:
    static constexpr uid_t kNobody = 65534;
    static int Chown(const char* path, const struct stat*, int, struct FTW*) {
        lchown(path, kNobody, kNobody);
        return 0;
    }
    bool m_active = false;
};

struct ProgressLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;  // (total, transferred)
    uint32_t answer = PROGRESS_CONTINUE;
    std::map<uint64_t, int> finals;  // file size -> final calls
};

uint32_t Record(uint64_t total, uint64_t done, void* data) {
    auto* log = static_cast<ProgressLog*>(data);
    EXPECT_LE(done, total);
    log->calls.emplace_back(total, done);
    if (done == total) ++log->finals[total];
    return log->answer;
}

// src/
//   a.txt (0640, old mtime)   .hidden   empty.dat   big.bin (3 MiB)
//   .git/config               (a dot-folder: left out of every walk)
//   sub/b.txt   sub/nested/deep.txt   (sub is 0750 with an old mtime)
//   outside-link -> ../outside (a folder outside the tree, holding keep.txt)
class DirectoryUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp / "src";
        outside = tmp / "outside";
        mkdir(src.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        WriteFile(outside + "/keep.txt", "keep");
        WriteFile(src + "/a.txt", "alpha");
        chmod((src + "/a.txt").c_str(), 0640);
        SetMtime(src + "/a.txt", 1000000000);
        WriteFile(src + "/.hidden", "h");
        WriteFile(src + "/empty.dat", "");
        WriteFile(src + "/big.bin", std::string(3 << 20, 'x'));
        mkdir((src + "/.git").c_str(), 0755);
        WriteFile(src + "/.git/config", "cfg");
        mkdir((src + "/sub").c_str(), 0755);
        mkdir((src + "/sub/nested").c_str(), 0755);
        WriteFile(src + "/sub/b.txt", "bravo!");
        WriteFile(src + "/sub/nested/deep.txt", "deeper");
        chmod((src + "/sub").c_str(), 0750);
        SetMtime(src + "/sub", 1100000000);
        symlink("../outside", (src + "/outside-link").c_str());
    }

    // Bytes in the tree's regular files outside dot-folders.
    static constexpr uint64_t kTreeBytes = 5 + 1 + 0 + (3 << 20) + 6 + 6;

    testsupport::TempDir tmp;
    std::string src;
    std::string outside;
};

TEST_F(DirectoryUtilsTest, CopyKeepsFilesLinksModesAndTimes) {
    const std::string dst = tmp / "copy/deeper";
    ProgressLog log;
    ASSERT_TRUE(CopyDirectory(W(src), W(dst), Record, &log));

    EXPECT_EQ(ReadFile(dst + "/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(dst + "/.hidden"), "h");
    EXPECT_EQ(ReadFile(dst + "/sub/nested/deep.txt"), "deeper");
    EXPECT_EQ(ReadFile(dst + "/big.bin").size(), 3u << 20);
    EXPECT_TRUE(Exists(dst + "/empty.dat"));
    EXPECT_FALSE(Exists(dst + "/.git"));

    EXPECT_EQ(Lstat(dst + "/a.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(Lstat(dst + "/a.txt").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(Lstat(dst + "/a.txt").st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(Lstat(dst + "/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(Lstat(dst + "/sub").st_mtim.tv_sec, 1100000000);

    EXPECT_TRUE(S_ISLNK(Lstat(dst + "/outside-link").st_mode));
    EXPECT_EQ(LinkTarget(dst + "/outside-link"), "../outside");

    // One final call per copied file, sub-folders included, adding up to the tree size.
    EXPECT_EQ(log.finals, (std::map<uint64_t, int>{{0, 1}, {1, 1}, {5, 1}, {6, 2}, {3 << 20, 1}}));
    uint64_t finalBytes = 0;
    for (auto& [size, count] : log.finals) finalBytes += size * static_cast<uint64_t>(count);
    EXPECT_EQ(finalBytes, kTreeBytes);
    EXPECT_EQ(GetDirectorySize(W(src)), kTreeBytes);
    EXPECT_EQ(GetDirectorySize(W(dst)), kTreeBytes);
    EXPECT_GT(log.calls.size(), 6u) << "the big file reports progress on the way";
}

TEST_F(DirectoryUtilsTest, CopyReplacesWhatIsInTheWayWithoutWritingThroughLinks) {
    const std::string dst = tmp / "dst";
    mkdir(dst.c_str(), 0755);
    WriteFile(dst + "/a.txt", "old content that is longer");
    symlink("../outside/keep.txt", (dst + "/.hidden").c_str());  // a link where a file goes
    symlink("../outside", (dst + "/sub").c_str());               // a link where a folder goes

    ASSERT_TRUE(CopyDirectory(W(src), W(dst), nullptr, nullptr));
    EXPECT_EQ(ReadFile(dst + "/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(dst + "/.hidden"), "h");
    EXPECT_TRUE(S_ISDIR(Lstat(dst + "/sub").st_mode));
    EXPECT_EQ(ReadFile(dst + "/sub/b.txt"), "bravo!");
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
    EXPECT_FALSE(Exists(outside + "/b.txt"));
}

TEST_F(DirectoryUtilsTest, UnreadableFileFailsTheCopyButTheRestIsCopied) {
    WriteFile(src + "/sub/secret", "s");
    chmod((src + "/sub/secret").c_str(), 0);
    const std::string dst = tmp / "dst";
    bool copied;
    {
        Unprivileged guard(tmp.path());
        copied = CopyDirectory(W(src), W(dst), nullptr, nullptr);
    }
    EXPECT_FALSE(copied);
    EXPECT_FALSE(Exists(dst + "/sub/secret"));
    EXPECT_EQ(ReadFile(dst + "/sub/nested/deep.txt"), "deeper");
    EXPECT_EQ(ReadFile(dst + "/a.txt"), "alpha");
}

TEST_F(DirectoryUtilsTest, CancelStopsTheCopyAndFails) {
    ProgressLog log;
    log.answer = PROGRESS_CANCEL;
    const std::string dst = tmp / "dst";
    EXPECT_FALSE(CopyDirectory(W(src), W(dst), Record, &log));
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(DirectoryUtilsTest, MissingSourceCreatesTheDestination) {
    const std::string dst = tmp / "x/y/z";
    EXPECT_TRUE(CopyDirectory(W(tmp / "missing"), W(dst), nullptr, nullptr));
    EXPECT_TRUE(S_ISDIR(Lstat(dst).st_mode));
    EXPECT_EQ(GetDirectorySize(W(tmp / "missing")), 0u);
}

TEST_F(DirectoryUtilsTest, EmptyAndDeleteNeverFollowLinks) {
    ASSERT_TRUE(EmptyDirectory(W(src)));
    EXPECT_TRUE(Exists(src));
    EXPECT_FALSE(Exists(src + "/a.txt"));
    EXPECT_FALSE(Exists(src + "/.hidden"));
    EXPECT_FALSE(Exists(src + "/sub"));
    EXPECT_FALSE(Exists(src + "/outside-link"));
    EXPECT_EQ(ReadFile(src + "/.git/config"), "cfg");
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

    // The dot-folder is kept, so the folder cannot go: that is a failure.
    EXPECT_FALSE(DeleteDirectory(W(src)));
    EXPECT_TRUE(Exists(src + "/.git/config"));

    const std::string copy = tmp / "copy";
    symlink("../outside", (src + "/outside-link").c_str());
    ASSERT_TRUE(CopyDirectory(W(src), W(copy), nullptr, nullptr));
    EXPECT_TRUE(DeleteDirectory(W(copy)));
    EXPECT_FALSE(Exists(copy));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

    // A link given as the folder is removed itself; its target stays whole.
    const std::string link = tmp / "link-to-outside";
    symlink(outside.c_str(), link.c_str());
    EXPECT_FALSE(EmptyDirectory(W(link)));
    EXPECT_TRUE(DeleteDirectory(W(link)));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

    EXPECT_TRUE(DeleteDirectory(W(tmp / "missing")));
    EXPECT_TRUE(EmptyDirectory(W(tmp / "missing")));
}

TEST_F(DirectoryUtilsTest, WhatCannotBeRemovedIsReported) {
    const std::string locked = src + "/sub/nested";
    chmod(locked.c_str(), 0555);
    bool emptied, deleted;
    {
        Unprivileged guard(tmp.path());
        emptied = EmptyDirectory(W(src + "/sub"));
        deleted = DeleteDirectory(W(src));
    }
    chmod(locked.c_str(), 0755);
    EXPECT_FALSE(emptied);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(ReadFile(locked + "/deep.txt"), "deeper");
}

// The updater's own temporary folder goes whole: dot-folders, read-only folders (their
// write permission restored first) and everything past them; links are never followed.
TEST_F(DirectoryUtilsTest, OwnFolderGoesWholeEvenAsAnUnprivilegedUser) {
    const std::string locked = src + "/sub/nested";
    chmod(locked.c_str(), 0555);
    chmod((src + "/.git").c_str(), 0500);
    bool emptied, deleted;
    {
        Unprivileged guard(tmp.path());
        emptied = EmptyOwnFolder(W(src + "/sub"));
        deleted = DeleteOwnFolder(W(src));
    }
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(DeleteOwnFolder(W(tmp / "missing")));
    EXPECT_TRUE(EmptyOwnFolder(W(tmp / "missing")));
}

// The installation before a restore: read-only folders go as in our own folders, dot-folders
// (and so their parents) stay, and what cannot go (here a folder of another user) is named
// while everything past it still goes.
TEST_F(DirectoryUtilsTest, InstallationIsEmptiedPastWhatCannotGo) {
    chmod((src + "/sub/nested").c_str(), 0555);
    mkdir((src + "/sub/.svn").c_str(), 0755);
    mkdir((src + "/foreign").c_str(), 0755);
    WriteFile(src + "/foreign/theirs.txt", "theirs");
    WriteFile(src + "/zz.txt", "last");
    bool emptied;
    std::vector<std::wstring> left;
    {
        Unprivileged guard(tmp.path(), src + "/foreign");
        emptied = EmptyInstallation(W(src), left);
    }
    EXPECT_FALSE(emptied);
    if (geteuid() == 0) {
        EXPECT_EQ(std::vector<std::wstring>{W(src + "/foreign/theirs.txt")}, left);
    }
    EXPECT_EQ(ReadFile(src + "/.git/config"), "cfg");
    EXPECT_TRUE(Exists(src + "/sub/.svn"));
    for (const char* gone :
         {"/a.txt", "/.hidden", "/zz.txt", "/sub/b.txt", "/sub/nested", "/outside-link"})
        EXPECT_FALSE(Exists(src + gone)) << gone;
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
}

// Pipes and sockets are made anew in the copy with their modes; device files too where the
// process may make them, and a copy that cannot make one says so and fails.
TEST_F(DirectoryUtilsTest, CopyMakesSpecialFilesAnew) {
    ASSERT_EQ(0, mkfifo((src + "/sub/pipe").c_str(), 0640));
    const bool devices = mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const std::string copy = tmp / "copy";
    EXPECT_TRUE(CopyDirectory(W(src), W(copy), nullptr, nullptr));
    EXPECT_EQ(ReadFile(copy + "/sub/b.txt"), "bravo!");
    EXPECT_TRUE(S_ISFIFO(Lstat(copy + "/sub/pipe").st_mode));
    EXPECT_EQ(Lstat(copy + "/sub/pipe").st_mode & 07777, 0640u);
    if (!devices) return;
    EXPECT_TRUE(S_ISCHR(Lstat(copy + "/null").st_mode));
    EXPECT_EQ(Lstat(copy + "/null").st_rdev, makedev(1, 3));

    const std::string second = tmp / "second";
    bool copied;
    {
        Unprivileged guard(tmp.path());
        copied = CopyDirectory(W(src), W(second), nullptr, nullptr);
    }
    EXPECT_FALSE(copied);
    EXPECT_FALSE(Exists(second + "/null"));
    EXPECT_TRUE(S_ISFIFO(Lstat(second + "/sub/pipe").st_mode));
}

// Names of one file stay names of one file in the copy.
TEST_F(DirectoryUtilsTest, CopyKeepsHardLinkedNamesLinked) {
    ASSERT_EQ(0, link((src + "/a.txt").c_str(), (src + "/sub/nested/a-again.txt").c_str()));
    const std::string copy = tmp / "copy";
    ASSERT_TRUE(CopyDirectory(W(src), W(copy), nullptr, nullptr));
    EXPECT_EQ(Lstat(copy + "/a.txt").st_ino, Lstat(copy + "/sub/nested/a-again.txt").st_ino);
    EXPECT_EQ(Lstat(copy + "/a.txt").st_nlink, 2u);
    EXPECT_NE(Lstat(copy + "/sub/b.txt").st_ino, Lstat(copy + "/a.txt").st_ino);
}

// A restore leaves what equals the backup where it is (the same inode), replaces what differs,
// removes what was added, puts back what went, and gives folders, the top one too, their modes.
TEST_F(DirectoryUtilsTest, RestoreTouchesOnlyWhatDiffers) {
    const std::string backup = tmp / "backup";
    ASSERT_TRUE(CopyDirectory(W(src), W(backup), nullptr, nullptr));
    const ino_t bigInode = Lstat(src + "/big.bin").st_ino;
    WriteFile(src + "/a.txt", "ALPHA");
    WriteFile(src + "/sub/added.txt", "added");
    mkdir((src + "/newdir").c_str(), 0755);
    WriteFile(src + "/newdir/inside", "x");
    unlink((src + "/sub/b.txt").c_str());
    chmod((src + "/sub").c_str(), 0700);
    unlink((src + "/outside-link").c_str());
    symlink("elsewhere", (src + "/outside-link").c_str());
    chmod(src.c_str(), 0500);

    ProgressLog log;
    std::vector<std::wstring> differences;
    ASSERT_TRUE(RestoreDirectory(W(backup), W(src), Record, &log, differences));
    EXPECT_TRUE(differences.empty());
    EXPECT_EQ(bigInode, Lstat(src + "/big.bin").st_ino);
    EXPECT_EQ(ReadFile(src + "/a.txt"), "alpha");
    EXPECT_EQ(Lstat(src + "/a.txt").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(ReadFile(src + "/sub/b.txt"), "bravo!");
    EXPECT_FALSE(Exists(src + "/sub/added.txt"));
    EXPECT_FALSE(Exists(src + "/newdir"));
    EXPECT_EQ(LinkTarget(src + "/outside-link"), "../outside");
    EXPECT_EQ(Lstat(src + "/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(Lstat(src).st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFile(src + "/.git/config"), "cfg");
    EXPECT_FALSE(Exists(src + "/.velmora-restore.tmp"));
    uint64_t finalBytes = 0;
    for (auto& [size, count] : log.finals) finalBytes += size * static_cast<uint64_t>(count);
    EXPECT_EQ(finalBytes, kTreeBytes);
    EXPECT_TRUE(SameTree(W(backup), W(src), nullptr));
}

TEST_F(DirectoryUtilsTest, RestoreBringsBackARemovedFolderWithItsMode) {
    chmod(src.c_str(), 0750);
    const std::string backup = tmp / "backup";
    ASSERT_TRUE(CopyDirectory(W(src), W(backup), nullptr, nullptr));
    ASSERT_TRUE(platform::DeleteTree(src));
    std::vector<std::wstring> differences;
    ASSERT_TRUE(RestoreDirectory(W(backup), W(src), nullptr, nullptr, differences));
    EXPECT_EQ(Lstat(src).st_mode & 07777, 0750u);
    EXPECT_EQ(ReadFile(src + "/sub/nested/deep.txt"), "deeper");
}

// Run as root: another user's file and two names of one file come back as they were.
TEST_F(DirectoryUtilsTest, RestoreKeepsOwnersAndHardLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs files of another owner";
    ASSERT_EQ(0, lchown((src + "/a.txt").c_str(), 1234, 1235));
    ASSERT_EQ(0, link((src + "/sub/b.txt").c_str(), (src + "/b-again.txt").c_str()));
    const std::string backup = tmp / "backup";
    ASSERT_TRUE(CopyDirectory(W(src), W(backup), nullptr, nullptr));
    EXPECT_EQ(Lstat(backup + "/a.txt").st_uid, 1234u);
    unlink((src + "/a.txt").c_str());
    unlink((src + "/b-again.txt").c_str());
    WriteFile(src + "/b-again.txt", "bravo!");
    std::vector<std::wstring> differences;
    ASSERT_TRUE(RestoreDirectory(W(backup), W(src), nullptr, nullptr, differences));
    EXPECT_EQ(Lstat(src + "/a.txt").st_uid, 1234u);
    EXPECT_EQ(Lstat(src + "/a.txt").st_gid, 1235u);
    EXPECT_EQ(Lstat(src + "/sub/b.txt").st_ino, Lstat(src + "/b-again.txt").st_ino);
}

// A pipe the installation held comes back; so does a device where the process may make it.
TEST_F(DirectoryUtilsTest, RestoreMakesRemovedSpecialFilesAgain) {
    ASSERT_EQ(0, mkfifo((src + "/sub/pipe").c_str(), 0600));
    const bool devices = mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const std::string backup = tmp / "backup";
    ASSERT_TRUE(CopyDirectory(W(src), W(backup), nullptr, nullptr));
    unlink((src + "/sub/pipe").c_str());
    WriteFile(src + "/null", "not a device");
    std::vector<std::wstring> differences;
    ASSERT_TRUE(RestoreDirectory(W(backup), W(src), nullptr, nullptr, differences));
    EXPECT_TRUE(S_ISFIFO(Lstat(src + "/sub/pipe").st_mode));
    EXPECT_EQ(Lstat(src + "/sub/pipe").st_mode & 07777, 0600u);
    if (devices) {
        EXPECT_EQ(Lstat(src + "/null").st_rdev, makedev(1, 3));
    }
}

// Every kind of difference makes two trees unequal and is named by its path.
struct Mutation {
    const char* name;
    const char* path;  // the path named
    void (*apply)(const std::string& copy);
    bool needsRoot = false;
    friend void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }
};
class SameTreeTest : public DirectoryUtilsTest, public ::testing::WithParamInterface<Mutation> {};

INSTANTIATE_TEST_SUITE_P(
    Differences, SameTreeTest,
    ::testing::Values(
        Mutation{"Contents", "/sub/b.txt",
                 [](const std::string& c) { WriteFile(c + "/sub/b.txt", "bravo?"); }},
        Mutation{"Mode", "/a.txt",
                 [](const std::string& c) { chmod((c + "/a.txt").c_str(), 0644); }},
        Mutation{"Missing", "/sub/nested/deep.txt",
                 [](const std::string& c) { unlink((c + "/sub/nested/deep.txt").c_str()); }},
        Mutation{"Extra", "/sub/extra",
                 [](const std::string& c) { WriteFile(c + "/sub/extra", ""); }},
        Mutation{"LinkTarget", "/outside-link",
                 [](const std::string& c) {
                     unlink((c + "/outside-link").c_str());
                     symlink("../elsewhere", (c + "/outside-link").c_str());
                 }},
        Mutation{"Type", "/empty.dat",
                 [](const std::string& c) {
                     unlink((c + "/empty.dat").c_str());
                     mkfifo((c + "/empty.dat").c_str(), 0644);
                 }},
        Mutation{"JoinedNames", "/twin2",
                 [](const std::string& c) {
                     unlink((c + "/twin2").c_str());
                     link((c + "/twin1").c_str(), (c + "/twin2").c_str());
                 }},
        Mutation{"FolderMode", "/sub",
                 [](const std::string& c) { chmod((c + "/sub").c_str(), 0700); }},
        Mutation{"TopFolderMode", "", [](const std::string& c) { chmod(c.c_str(), 0700); }},
        Mutation{"Attribute", "/sub/b.txt",
                 [](const std::string& c) {
                     setxattr((c + "/sub/b.txt").c_str(), "user.note", "x", 1, 0);
                 }},
        Mutation{"TopFolderAttribute", "",
                 [](const std::string& c) { setxattr(c.c_str(), "user.note", "x", 1, 0); }},
        Mutation{"Owner", "/a.txt",
                 [](const std::string& c) { lchown((c + "/a.txt").c_str(), 1234, 1234); }, true}),
    [](const ::testing::TestParamInfo<Mutation>& info) { return info.param.name; });

TEST_P(SameTreeTest, DifferenceIsFoundAndNamed) {
    const Mutation& m = GetParam();
    if (m.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs another owner";
    WriteFile(src + "/twin1", "twin");
    WriteFile(src + "/twin2", "twin");
    const std::string copy = tmp / "copy";
    ASSERT_TRUE(CopyDirectory(W(src), W(copy), nullptr, nullptr));
    ASSERT_TRUE(SameTree(W(src), W(copy), nullptr));
    m.apply(copy);
    std::vector<std::wstring> differences;
    EXPECT_FALSE(SameTree(W(src), W(copy), &differences));
    EXPECT_EQ(differences, std::vector<std::wstring>{W(copy + m.path)});
}

// Owners where the process may set them; a set-id bit only where its owner came along.
struct OwnerCase {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool asNobody;  // copied by an ordinary user instead of root
    uid_t wantUid;
    gid_t wantGid;
    mode_t wantMode;
    friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }
};
class CopyOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

constexpr uid_t kNobodyId = 65534;
INSTANTIATE_TEST_SUITE_P(
    Owners, CopyOwnerTest,
    ::testing::Values(
        OwnerCase{"RootKeepsAnotherUsersSetuid", 1234, 1234, 04755, false, 1234, 1234, 04755},
        OwnerCase{"RootKeepsItsOwnSetIdBits", 0, 0, 06755, false, 0, 0, 06755},
        OwnerCase{"UserDropsRootsSetuid", 0, 0, 04755, true, kNobodyId, kNobodyId, 0755},
        OwnerCase{"UserDropsSetgidOfAnotherGroup", kNobodyId, 0, 02755, true, kNobodyId, kNobodyId,
                  0755},
        OwnerCase{"UserKeepsSetIdOfItsOwnFile", kNobodyId, kNobodyId, 06755, true, kNobodyId,
                  kNobodyId, 06755}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

TEST_P(CopyOwnerTest, OwnerKeptOrSetIdBitsDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs files of several owners";
    const OwnerCase& c = GetParam();
    testsupport::TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
    WriteFile(src + "/tool", "#!/bin/sh\n");
    ASSERT_EQ(0, chown((src + "/tool").c_str(), c.uid, c.gid));
    ASSERT_EQ(0, chmod((src + "/tool").c_str(), c.mode));
    if (c.asNobody) {
        ASSERT_EQ(0, chown(dst.c_str(), kNobodyId, kNobodyId));
        setfsgid(kNobodyId);
        setfsuid(kNobodyId);
    }
    const bool copied = CopyDirectory(W(src), W(dst), nullptr, nullptr);
    setfsuid(0);
    setfsgid(0);
    EXPECT_TRUE(copied);
    const struct stat st = Lstat(dst + "/tool");
    EXPECT_EQ(st.st_uid, c.wantUid);
    EXPECT_EQ(st.st_gid, c.wantGid);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
}

// Emptying gives a folder back its write permission on the folder itself: a link swapped in
// between the look and the change is never followed. Many rounds of a racing swap; the link's
// target keeps its mode through all of them.
TEST(EmptyOwnFolder, FolderSwappedForALinkNeverChangesTheLinksTarget) {
    testsupport::TempDir tmp;
    const std::string target = tmp / "target";
    WriteFile(target, "not ours to change");
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    const std::string own = tmp / "own";
    const std::string dir = own + "/d", link = own + "/x";
    for (int round = 0; round < 400 && (Lstat(target).st_mode & 07777) == 0600; ++round) {
        ASSERT_EQ(0, mkdir(own.c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0500));
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0)
                    symlink(target.c_str(), link.c_str());  // emptying took one: the race goes on
            }
        });
        EmptyOwnFolder(W(own));
        stop = true;
        swapper.join();
        platform::DeleteTree(own);
    }
    EXPECT_EQ(Lstat(target).st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(target), "not ours to change");
}

TEST(CreateDirectoryTree, CreatesEveryLevelAndReportsTheLast) {
    testsupport::TempDir tmp;
    EXPECT_TRUE(CreateDirectoryTree(W("  " + tmp.path() + "/a/b/  ")));
    EXPECT_TRUE(S_ISDIR(Lstat(tmp / "a/b").st_mode));
    EXPECT_FALSE(CreateDirectoryTree(W(tmp / "a/b")));
    EXPECT_TRUE(CreateDirectoryTree(W(tmp / "a/c")));
    EXPECT_FALSE(CreateDirectoryTree(L"   "));
    EXPECT_FALSE(CreateDirectoryTree(L""));
}

// ---- attributes and holes ------------------------------------------------------------

std::string Xattr(const std::string& path, const char* name) {
    char buf[256];
    const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A POSIX ACL as the kernel keeps it in its attribute: version 2, then (tag, permissions, id)
// sorted by tag. `user` gets `perm` beside the owner, group and others.
std::string Acl(unsigned ownerPerm, unsigned perm, uint32_t user, unsigned otherPerm) {
    auto entry = [](uint16_t tag, uint16_t p, uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(&e[0], &tag, 2);
        std::memcpy(&e[2], &p, 2);
        std::memcpy(&e[4], &id, 4);
        return e;
    };
    const uint32_t none = 0xFFFFFFFF;
    std::string acl("\x02\0\0\0", 4);
    acl += entry(0x01, static_cast<uint16_t>(ownerPerm), none);  // owner
    acl += entry(0x02, static_cast<uint16_t>(perm), user);       // a named user
    acl += entry(0x04, static_cast<uint16_t>(otherPerm), none);  // owning group
    acl += entry(0x10, static_cast<uint16_t>(perm), none);       // mask
    acl += entry(0x20, static_cast<uint16_t>(otherPerm), none);  // others
    return acl;
}

// cap_net_raw+ep, revision 2.
std::string NetRawCapability() {
    const uint32_t words[5] = {0x02000001, 1u << 13, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// 8 MiB with four bytes of data in the middle: a few blocks on disk.
constexpr off_t kSparseSize = 8 << 20;
void WriteSparse(const std::string& path) {
    platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(0, ftruncate(fd.Get(), kSparseSize));
    ASSERT_EQ(4, pwrite(fd.Get(), "data", 4, kSparseSize / 2));
}
bool IsSparseCopy(const std::string& path) {
    std::string bytes = ReadFile(path);
    return Lstat(path).st_blocks * 512 < (1 << 20) && bytes.size() == kSparseSize &&
           bytes.compare(kSparseSize / 2, 4, "data") == 0;
}

// What the backup keeps and the restore puts back, beside the bytes: one row per kind. `set`
// gives the source entry its metadata, `spoil` changes it as a script would, `kept` tells
// whether an entry carries it.
struct MetaCase {
    const char* name;
    const char* path;
    bool needsRoot;
    void (*set)(const std::string& path);
    void (*spoil)(const std::string& path);
    bool (*kept)(const std::string& path);
    friend void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }
};
class MetadataTest : public DirectoryUtilsTest, public ::testing::WithParamInterface<MetaCase> {};

INSTANTIATE_TEST_SUITE_P(
    Kinds, MetadataTest,
    ::testing::Values(
        MetaCase{"UserAttribute", "/a.txt", false,
                 [](const std::string& p) { setxattr(p.c_str(), "user.note", "kept", 4, 0); },
                 [](const std::string& p) { setxattr(p.c_str(), "user.note", "gone", 4, 0); },
                 [](const std::string& p) { return Xattr(p, "user.note") == "kept"; }},
        MetaCase{"FolderAttribute", "/sub", false,
                 [](const std::string& p) { setxattr(p.c_str(), "user.note", "kept", 4, 0); },
                 [](const std::string& p) { removexattr(p.c_str(), "user.note"); },
                 [](const std::string& p) { return Xattr(p, "user.note") == "kept"; }},
        MetaCase{"AccessAcl", "/sub/b.txt", false,
                 [](const std::string& p) {
                     const std::string acl = Acl(6, 6, 1234, 4);
                     setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
                 },
                 [](const std::string& p) { removexattr(p.c_str(), "system.posix_acl_access"); },
                 [](const std::string& p) {
                     return Xattr(p, "system.posix_acl_access") == Acl(6, 6, 1234, 4);
                 }},
        MetaCase{"DefaultAcl", "/sub/nested", false,
                 [](const std::string& p) {
                     const std::string acl = Acl(7, 7, 1234, 5);
                     setxattr(p.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0);
                 },
                 [](const std::string& p) { removexattr(p.c_str(), "system.posix_acl_default"); },
                 [](const std::string& p) {
                     return Xattr(p, "system.posix_acl_default") == Acl(7, 7, 1234, 5);
                 }},
        MetaCase{"Capability", "/a.txt", true,
                 [](const std::string& p) {
                     const std::string cap = NetRawCapability();
                     setxattr(p.c_str(), "security.capability", cap.data(), cap.size(), 0);
                 },
                 // A change of owner is what clears a capability.
                 [](const std::string& p) { lchown(p.c_str(), 1234, 1234); },
                 [](const std::string& p) {
                     return Xattr(p, "security.capability") == NetRawCapability();
                 }},
        MetaCase{"SparseFile", "/sparse.bin", false, [](const std::string& p) { WriteSparse(p); },
                 [](const std::string& p) { WriteFile(p, std::string(kSparseSize, '\0')); },
                 [](const std::string& p) { return IsSparseCopy(p); }}),
    [](const ::testing::TestParamInfo<MetaCase>& info) { return info.param.name; });

TEST_P(MetadataTest, BackupKeepsItTheComparisonSeesItAndTheRestorePutsItBack) {
    const MetaCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to set it";
    const std::string entry = src + c.path;
    c.set(entry);
    ASSERT_TRUE(c.kept(entry)) << "the file system of the test folder cannot hold it";
    const std::string backup = tmp / "backup";
    ASSERT_TRUE(CopyDirectory(W(src), W(backup), nullptr, nullptr));
    EXPECT_TRUE(c.kept(backup + c.path));
    EXPECT_TRUE(SameTree(W(src), W(backup), nullptr));

    c.spoil(entry);
    ASSERT_FALSE(c.kept(entry));
    std::vector<std::wstring> differences;
    EXPECT_FALSE(SameTree(W(backup), W(src), &differences));
    EXPECT_EQ(differences, std::vector<std::wstring>{W(entry)});

    differences.clear();
    EXPECT_TRUE(RestoreDirectory(W(backup), W(src), nullptr, nullptr, differences));
    EXPECT_TRUE(differences.empty());
    EXPECT_TRUE(c.kept(entry));
}

// A file system without extended attributes (ramfs) cannot hold a file's: the copy names the
// path and what was lost, and fails.
TEST_F(DirectoryUtilsTest, AttributesTheDestinationCannotHoldAreNamedAndFailTheCopy) {
    const std::string ram = tmp / "ram";
    ASSERT_EQ(0, mkdir(ram.c_str(), 0755));
    if (mount("ramfs", ram.c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "no file system to mount: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{ram};
    ASSERT_EQ(0, setxattr((src + "/a.txt").c_str(), "user.note", "kept", 4, 0));
    updatertest::LogCapture log{GetLogger(), L"~attributes-test"};

    EXPECT_FALSE(CopyDirectory(W(src), W(ram + "/copy"), nullptr, nullptr));
    EXPECT_TRUE(log.WaitForText(L"无法保留扩展属性（user.note）：" + W(ram) + L"/copy/a.txt\n"));
    EXPECT_EQ("alpha", ReadFile(ram + "/copy/a.txt"));
    std::vector<std::wstring> differences;
    EXPECT_FALSE(RestoreDirectory(W(src), W(ram + "/copy"), nullptr, nullptr, differences));
    EXPECT_EQ(differences, std::vector<std::wstring>{W(ram + "/copy/a.txt")});
}

// ---- a full disk -----------------------------------------------------------------------

// The restore's walk meets names in order: here the first two are one file the script changed
// through one of its names (removing one name frees nothing), and the space is held by a grown
// file in a folder that comes later. What did not fit is put back once that file shrank.
TEST_F(DirectoryUtilsTest, RestoreOnAFullDiskPutsBackWhatFitsOnceTheWalkFreedRoom) {
    const std::string disk = tmp / "disk";
    ASSERT_EQ(0, mkdir(disk.c_str(), 0755));
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "no small disk to mount: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string backup = tmp / "backup", install = disk + "/install";
    ASSERT_EQ(0, mkdir(backup.c_str(), 0755));
    ASSERT_EQ(0, mkdir((backup + "/zdata").c_str(), 0755));
    WriteFile(backup + "/a-library", std::string(1 << 20, 'a'));
    ASSERT_EQ(0, link((backup + "/a-library").c_str(), (backup + "/b-library").c_str()));
    WriteFile(backup + "/zdata/grown.bin", std::string(1 << 20, 'g'));
    ASSERT_TRUE(CopyDirectory(W(backup), W(install), nullptr, nullptr));

    {  // The script: the library changed in place, then a file grown until the disk is full.
        platform::UniqueFd lib(open((install + "/a-library").c_str(), O_WRONLY));
        ASSERT_EQ(1 << 20, pwrite(lib.Get(), std::string(1 << 20, 'A').data(), 1 << 20, 0));
        platform::UniqueFd grown(open((install + "/zdata/grown.bin").c_str(), O_WRONLY | O_APPEND));
        const std::string block(64 << 10, 'G');
        while (write(grown.Get(), block.data(), block.size()) > 0) {
        }
    }
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(disk.c_str(), &fs));
    ASSERT_LT(fs.f_bavail * fs.f_frsize, 1u << 20) << "the disk is not full";

    std::vector<std::wstring> differences;
    EXPECT_TRUE(RestoreDirectory(W(backup), W(install), nullptr, nullptr, differences));
    EXPECT_TRUE(differences.empty())
        << (differences.empty() ? "" : platform::WideToUtf8(differences[0]));
    EXPECT_EQ(std::string(1 << 20, 'a'), ReadFile(install + "/a-library"));
    EXPECT_EQ(Lstat(install + "/a-library").st_ino, Lstat(install + "/b-library").st_ino);
    EXPECT_EQ(std::string(1 << 20, 'g'), ReadFile(install + "/zdata/grown.bin"));
}

// ---- whose folder is written to --------------------------------------------------------

// The destination's top folder as another user may leave it in a shared sticky folder once the
// installation's own folder is gone; the copy and the restore run as root or as an ordinary
// user ("nobody"). Only a folder of the runner's (or, in a privileged run, of the backup's
// owner) is written to; a missing one is made anew; anything else is refused and left as it is.
constexpr uid_t kOtherUser = 1234;
constexpr uid_t kInstallationOwner = 4321;  // whose installation root's run backs up
struct RootCase {
    const char* name;
    bool asNobody;
    // Puts what the case needs at `dst` (in the sticky folder); kOtherUser owns what is foreign.
    void (*prepare)(const std::string& dst, uid_t runner);
    bool written;  // the restore writes there (and the copy does unless it is refused)
    friend void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }
};
class DestinationRootTest : public DirectoryUtilsTest,
                            public ::testing::WithParamInterface<RootCase> {};

void ForeignFolder(const std::string& dst, uid_t) {
    ASSERT_EQ(0, mkdir(dst.c_str(), 0777));
    ASSERT_EQ(0, chmod(dst.c_str(), 0777));
    WriteFile(dst + "/theirs.txt", "theirs");
    ASSERT_EQ(0, lchown((dst + "/theirs.txt").c_str(), kOtherUser, kOtherUser));
    ASSERT_EQ(0, lchown(dst.c_str(), kOtherUser, kOtherUser));
}
void ForeignLink(const std::string& dst, uid_t) {
    const std::string target = dst + "-target";
    ASSERT_NO_FATAL_FAILURE(ForeignFolder(target, 0));
    ASSERT_EQ(0, symlink(target.c_str(), dst.c_str()));
    ASSERT_EQ(0, lchown(dst.c_str(), kOtherUser, kOtherUser));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, DestinationRootTest,
    ::testing::Values(
        RootCase{"RootRefusesAnotherUsersFolder", false, ForeignFolder, false},
        RootCase{"UserRefusesAnotherUsersFolder", true, ForeignFolder, false},
        RootCase{"RootRefusesAnotherUsersLink", false, ForeignLink, false},
        RootCase{"UserRefusesAnotherUsersLink", true, ForeignLink, false},
        RootCase{"RootMakesAMissingFolder", false, [](const std::string&, uid_t) {}, true},
        RootCase{"UserMakesAMissingFolder", true, [](const std::string&, uid_t) {}, true},
        RootCase{"UserReplacesItsOwnFile", true,
                 [](const std::string& dst, uid_t runner) {
                     WriteFile(dst, "a file where the folder was");
                     ASSERT_EQ(0, lchown(dst.c_str(), runner, runner));
                 },
                 true},
        RootCase{"RootWritesIntoTheBackupOwnersFolder", false,
                 [](const std::string& dst, uid_t) {
                     ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
                     ASSERT_EQ(0, lchown(dst.c_str(), kInstallationOwner, kInstallationOwner));
                 },
                 true}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return info.param.name; });

TEST_P(DestinationRootTest, OnlyTheRunnersFolderIsWrittenTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs files of several owners";
    const RootCase& c = GetParam();
    const uid_t runner = c.asNobody ? 65534 : 0;
    // The backup of another user's installation (root's run) or of the runner's own.
    const std::string backup = tmp / "backup";
    ASSERT_TRUE(CopyDirectory(W(src), W(backup), nullptr, nullptr));
    const uid_t owner = c.asNobody ? runner : kInstallationOwner;
    ASSERT_EQ(0, lchown(backup.c_str(), owner, owner));
    const std::string shared = tmp / "shared", dst = shared + "/install";
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ASSERT_NO_FATAL_FAILURE(c.prepare(dst, runner));
    const struct stat before = Lstat(dst);
    updatertest::LogCapture log{GetLogger(), L"~root-test"};

    bool copied, restored;
    std::vector<std::wstring> differences;
    {
        std::unique_ptr<Unprivileged> as;
        if (c.asNobody) as = std::make_unique<Unprivileged>(backup);
        copied = CopyDirectory(W(backup), W(dst), nullptr, nullptr);
        restored = RestoreDirectory(W(backup), W(dst), nullptr, nullptr, differences);
    }
    EXPECT_EQ(c.written, restored);
    if (!c.written) {
        EXPECT_FALSE(copied);
    }
    if (c.written) {
        EXPECT_TRUE(differences.empty());
        EXPECT_EQ("bravo!", ReadFile(dst + "/sub/b.txt"));
        EXPECT_EQ(owner, Lstat(dst).st_uid);
        return;
    }
    EXPECT_EQ(differences, std::vector<std::wstring>{W(dst)});
    EXPECT_TRUE(
        log.WaitForText(L"目标属于另一个用户（uid 1234），不向其中写入：" + W(dst) + L"\n"));
    // Left exactly as it was: same entry, same owner and mode, nothing of the backup inside.
    const struct stat after = Lstat(dst);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(kOtherUser, after.st_uid);
    EXPECT_EQ(before.st_mode, after.st_mode);
    const std::string folder = S_ISLNK(after.st_mode) ? dst + "-target" : dst;
    EXPECT_EQ(kOtherUser, Lstat(folder).st_uid);
    EXPECT_EQ(0777u, Lstat(folder).st_mode & 07777);
    EXPECT_FALSE(Exists(folder + "/a.txt"));
    EXPECT_EQ("theirs", ReadFile(folder + "/theirs.txt"));
}

}  // namespace
