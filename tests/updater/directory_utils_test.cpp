#include "updater/directory_utils.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_ops.h"
#include "platform/text.h"
#include "temp_dir.h"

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
    CopyDirectory(W(src), W(dst), nullptr, nullptr);
    setfsuid(0);
    setfsgid(0);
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

}  // namespace
