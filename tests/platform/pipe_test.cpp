// Named pipes as Unix sockets: names, waiting without connecting, the peer's user, end of
// file and closed peers, and a closed pipe end that never touches its old descriptor.
#include "platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "pipe_peer.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class PipeTest : public ::testing::Test {
protected:
    testsupport::TempDir m_dir;
    testsupport::ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path()};
};

TEST_F(PipeTest, RefusedNames) {
    for (const std::string& name :
         {std::string(), std::string("a/b"), std::string(".."), std::string("x..y"),
          std::string("a\0b", 3), std::string(200, 'n')}) {
        EXPECT_EQ(platform::PipePath(name), "") << name;
        EXPECT_FALSE(platform::PipeExists(name)) << name;
        errno = 0;
        EXPECT_FALSE(platform::ConnectPipe(name).Valid()) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(platform::PipePath("AsrPipe.1"), m_dir / "AsrPipe.1");
    // Without a runtime folder: a folder of the user's own in /tmp, not /tmp itself, where
    // another user could take the names first.
    m_runtime.Set(nullptr);
    const std::string own = "/tmp/velmora-pipes-" + std::to_string(::geteuid());
    EXPECT_EQ(platform::PipePath("AsrPipe.1"), own + "/AsrPipe.1");
    struct stat st {};
    ASSERT_EQ(0, ::lstat(own.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::geteuid(), st.st_uid);
    EXPECT_EQ(0u, st.st_mode & 077);
}

// The pipe folder is made for the user alone; what another user (or a mistake) left at its
// name is not used, so no pipe is ever looked for there.
TEST_F(PipeTest, PrivatePipeFolder) {
    const std::string folder = m_dir / ("velmora-pipes-" + std::to_string(::geteuid()));
    const mode_t umaskBefore = ::umask(0);
    EXPECT_EQ(folder, platform::PrivatePipeFolder(m_dir.path()));
    ::umask(umaskBefore);
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(folder, platform::PrivatePipeFolder(m_dir.path()));  // there already

    EXPECT_EQ("", platform::PrivatePipeFolderRefusal(m_dir.path()));
    EXPECT_EQ("", platform::PipeFolderRefusal());  // XDG_RUNTIME_DIR names the folder

    struct Case {
        const char* what;
        std::function<void()> plant;
        bool needsRoot;
        std::string refusal;  // what the refusal says after the folder's path
    };
    const std::string elsewhere = m_dir / "elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    const Case cases[] = {
        {"a folder others may enter",
         [&] {
             ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
             ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
         },
         false, " is open to others (mode 0755, 0700 needed)"},
        {"a link to a folder of ours",
         [&] { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), folder.c_str())); }, false,
         " is a symbolic link"},
        {"a file", [&] { testsupport::WriteFile(folder, ""); }, false, " is not a folder"},
        {"another user's folder",
         [&] {
             ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
             ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));
         },
         true, " belongs to user 65534, not " + std::to_string(::geteuid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(folder);
        c.plant();
        EXPECT_EQ("", platform::PrivatePipeFolder(m_dir.path()));
        EXPECT_EQ(folder + c.refusal, platform::PrivatePipeFolderRefusal(m_dir.path()));
    }
}

TEST_F(PipeTest, ExistsOnlyAsASocketAndWithoutConnecting) {
    const std::string name = testsupport::UniquePipeName("exists");
    EXPECT_FALSE(platform::PipeExists(name));
    testsupport::WriteFile(m_dir / name, "not a socket");
    EXPECT_FALSE(platform::PipeExists(name));
    ::unlink((m_dir / name).c_str());

    testsupport::PipeListener listener(name);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(platform::PipeExists(name));
    // Looking did not use up the client's single accept.
    EXPECT_FALSE(listener.Accept(100ms).Valid());
    platform::UniqueFd fd = platform::ConnectPipe(name);
    ASSERT_TRUE(fd.Valid());
    EXPECT_TRUE(listener.Accept().Valid());
}

TEST_F(PipeTest, ReadsUntilEndOfFileWhichFails) {
    const std::string name = testsupport::UniquePipeName("eof");
    testsupport::PipeListener listener(name);
    platform::PipeEnd end(platform::ConnectPipe(name));
    platform::UniqueFd client = listener.Accept();
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(platform::WriteAll(client.Get(), "{\"commnadType\":1}$"));
    char buf[64];
    const ssize_t n = end.Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"commnadType\":1}$");
    client.Reset();
    EXPECT_EQ(end.Read(buf, sizeof buf), -1);
}

TEST_F(PipeTest, ClosedPeerFailsTheWriteWithoutSignal) {
    const std::string name = testsupport::UniquePipeName("peer");
    testsupport::PipeListener listener(name);
    platform::PipeEnd end(platform::ConnectPipe(name));
    listener.Accept().Reset();
    // SIGPIPE's default would end the test program here.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !end.Write("{}\n$\n");
    EXPECT_TRUE(failed);
}

TEST_F(PipeTest, NothingIsWrittenAfterClose) {
    const std::string name = testsupport::UniquePipeName("reuse");
    testsupport::PipeListener listener(name);
    platform::UniqueFd connected = platform::ConnectPipe(name);
    const int number = connected.Get();
    platform::PipeEnd end(std::move(connected));
    platform::UniqueFd client = listener.Accept();
    end.Close();
    EXPECT_FALSE(end.IsOpen());
    // The system hands the number out again at once: a file now stands behind it.
    const std::string path = m_dir / "reused.txt";
    platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(file.Get(), number);
    EXPECT_FALSE(end.Write("late message$\n"));
    char buf[8];
    EXPECT_EQ(end.Read(buf, sizeof buf), -1);
    end.Close();  // a second close leaves the file open
    EXPECT_EQ(testsupport::ReadFile(path), "");
    EXPECT_EQ(::write(file.Get(), "x", 1), 1);
    // The client saw the end of the pipe.
    EXPECT_EQ(testsupport::ReadSome(client.Get(), 1, 2s), "");
}

TEST_F(PipeTest, EmptyPipeEndFails) {
    platform::PipeEnd none;
    EXPECT_FALSE(none.IsOpen());
    EXPECT_FALSE(none.Write("x"));
    char c;
    EXPECT_EQ(none.Read(&c, 1), -1);
    none.CancelWrites();
    none.Close();
}

// A socket of another user at the shared path is no pipe of our client.
TEST_F(PipeTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0777), 0);
    const std::string name = testsupport::UniquePipeName("user");
    const std::string path = platform::PipePath(name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        for (;;) ::close(::accept(s, nullptr, nullptr));
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(platform::PipeExists(name));
    errno = 0;
    EXPECT_FALSE(platform::ConnectPipe(name).Valid());
    EXPECT_EQ(errno, EACCES);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unlink(path.c_str());
}

}  // namespace
