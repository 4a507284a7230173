#include "updater/directory_utils.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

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

// Sockets, pipes and devices hold no data: a copy skips them (with a Warn line) and
// succeeds.
TEST_F(DirectoryUtilsTest, CopySkipsSpecialFiles) {
    ASSERT_EQ(0, mkfifo((src + "/sub/pipe").c_str(), 0644));
    const std::string copy = tmp / "copy";
    EXPECT_TRUE(CopyDirectory(W(src), W(copy), nullptr, nullptr));
    EXPECT_EQ(ReadFile(copy + "/sub/b.txt"), "bravo!");
    EXPECT_FALSE(Exists(copy + "/sub/pipe"));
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
