// Files of the running user alone: what another user can plant in a shared folder (a link, a
// file of their own, a FIFO, a hard link, a folder of their own) is refused and left as it
// was; what is made is 0700 and 0600 whatever the umask lets through.
#include "platform/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "temp_dir.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Writes `bytes` through a descriptor of OpenOwnFileAt; -1 with errno when it refused.
int WriteOwn(const std::string& path, platform::OwnFileMode mode, const std::string& bytes) {
    const int fd = platform::OpenOwnFileAt(path.c_str(), mode);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    return ok ? 0 : -1;
}

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override { m_umask = ::umask(0); }  // every bit the call asks for lands
    void TearDown() override { ::umask(m_umask); }
    testsupport::TempDir m_dir;
    mode_t m_umask = 0;
};

TEST_F(OwnFiles, MadeForTheUserAlone) {
    const std::string folder = m_dir / "rec";
    ASSERT_EQ(0, platform::MakeOwnFolder(folder.c_str()));
    EXPECT_EQ(0700u, ModeOf(folder));
    EXPECT_EQ(EEXIST, platform::MakeOwnFolder(folder.c_str()));

    const std::string file = folder + "/a.mp3";
    ASSERT_EQ(0, WriteOwn(file, platform::OwnFileMode::Append, "one"));
    EXPECT_EQ(0600u, ModeOf(file));
    ASSERT_EQ(0, WriteOwn(file, platform::OwnFileMode::Append, "two"));
    EXPECT_EQ("onetwo", testsupport::ReadFile(file));
    ASSERT_EQ(0, WriteOwn(file, platform::OwnFileMode::Truncate, "3"));
    EXPECT_EQ("3", testsupport::ReadFile(file));

    // A file of ours that others could read is theirs no more once it is written again.
    const std::string old = folder + "/old.mp3";
    testsupport::WriteFile(old, "x");
    ASSERT_EQ(0, ::chmod(old.c_str(), 0666));
    ASSERT_EQ(0, WriteOwn(old, platform::OwnFileMode::Append, "y"));
    EXPECT_EQ(0600u, ModeOf(old));
    EXPECT_EQ("xy", testsupport::ReadFile(old));
}

// What stands at the name before the first write: refused with its errno, left unchanged.
TEST_F(OwnFiles, PlantedNamesAreRefused) {
    const std::string target = m_dir / "secret";
    testsupport::WriteFile(target, "keep");
    const mode_t targetMode = ModeOf(target);
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> plant;
        int error;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a link to a file of ours",
         [&](const std::string& p) { ASSERT_EQ(0, ::symlink(target.c_str(), p.c_str())); }, ELOOP,
         false},
        {"a link to nowhere",
         [&](const std::string& p) {
             ASSERT_EQ(0, ::symlink((m_dir / "made-through-link").c_str(), p.c_str()));
         },
         ELOOP, false},
        {"a second name of a file of ours",
         [&](const std::string& p) { ASSERT_EQ(0, ::link(target.c_str(), p.c_str())); }, EPERM,
         false},
        {"a FIFO nobody reads",
         [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0666)); }, ENXIO, false},
        {"a folder", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0777)); }, EISDIR,
         false},
        {"another user's file that all may write",
         [](const std::string& p) {
             testsupport::WriteFile(p, "theirs");
             ASSERT_EQ(0, ::chmod(p.c_str(), 0666));
             ASSERT_EQ(0, ::chown(p.c_str(), kOtherUser, kOtherUser));
         },
         EPERM, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const std::string path = m_dir / ("planted" + std::to_string(n++));
        c.plant(path);
        struct stat before {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &before));
        for (auto mode : {platform::OwnFileMode::Append, platform::OwnFileMode::Truncate}) {
            errno = 0;
            EXPECT_EQ(-1, WriteOwn(path, mode, "ours"));
            EXPECT_EQ(c.error, errno);
        }
        struct stat after {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_size, after.st_size);
    }
    EXPECT_EQ("keep", testsupport::ReadFile(target));
    EXPECT_EQ(targetMode, ModeOf(target));
    EXPECT_NE(0, ::access((m_dir / "made-through-link").c_str(), F_OK));
}

// A folder another user made (here, before us) is refused, with nothing written into it.
TEST_F(OwnFiles, AnotherUsersFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    const std::string folder = m_dir / "shared";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, ::chown(folder.c_str(), kOtherUser, kOtherUser));
    EXPECT_EQ(EEXIST, platform::MakeOwnFolder(folder.c_str()));
    errno = 0;
    EXPECT_EQ(-1, platform::OpenOwnFolder(folder.c_str()));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(-1, WriteOwn(folder + "/a.mp3", platform::OwnFileMode::Append, "ours"));
    EXPECT_EQ(EPERM, errno);
    EXPECT_NE(0, ::access((folder + "/a.mp3").c_str(), F_OK));
    // Reached through a link of ours, it is still theirs.
    const std::string link = m_dir / "link";
    ASSERT_EQ(0, ::symlink(folder.c_str(), link.c_str()));
    EXPECT_EQ(-1, platform::OpenOwnFolder(link.c_str()));
    EXPECT_EQ(EPERM, errno);
    // A folder of ours reached through a link is ours.
    const std::string mine = m_dir / "mine";
    ASSERT_EQ(0, platform::MakeOwnFolder(mine.c_str()));
    const std::string toMine = m_dir / "to-mine";
    ASSERT_EQ(0, ::symlink(mine.c_str(), toMine.c_str()));
    EXPECT_EQ(0, WriteOwn(toMine + "/b.mp3", platform::OwnFileMode::Append, "ours"));
}

}  // namespace
