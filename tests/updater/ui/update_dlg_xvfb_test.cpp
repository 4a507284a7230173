// The real program in a real window: Xvfb on a free display, the updater started in a sample
// installation, Alt+U pressed through xdotool as a person would, one whole update against
// the loopback server, a PNG screenshot of the window, then Alt+Q, which starts the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "platform/fd.h"
#include "temp_dir.h"
#include "updater/md5.h"
#include "version_block.h"
#include "zip_writer.h"

extern char** environ;

namespace {

using testsupport::HttpServer;
using testsupport::Reply;

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The caller's environment with some variables replaced.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
    return env;
}

// Starts a program (searched in PATH) with stdout to `out` (-1: inherited) and, when
// fd3 >= 0, that descriptor as the child's descriptor 3.
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>* env, int out, int fd3,
            const std::string& dir = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> envCopy = env ? *env : Environment({});
    auto args = Pointers(argv);
    auto envp = Pointers(envCopy);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a command to its end; its standard output, and its exit status in *status.
std::string RunCommand(std::vector<std::string> argv, const std::vector<std::string>* env,
                       int* status = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    pid_t pid = Spawn(std::move(argv), env, fds[1], -1);
    ::close(fds[1]);
    std::string out;
    platform::ReadToEnd(fds[0], out);
    ::close(fds[0]);
    int st = -1;
    if (pid > 0) ::waitpid(pid, &st, 0);
    if (status) *status = st;
    return out;
}

// Polls until the condition holds; false after a long grace period (a hang guard).
template <typename F>
bool Eventually(F condition, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The stand-in client: notes its start beside itself with its working folder, its session,
// its pid and where its standard output goes; its version block says `major`.1.0.12.
std::string ClientProgram(int major = 5) {
    std::string bytes =
        "#!/bin/sh\nout=$(readlink /proc/$$/fd/1)\nsid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        "echo \"started " +
        std::to_string(major) +
        " $(pwd) $sid $$ $out\" >> \"$(dirname \"$0\")/client-started.log\"\nexit 0\n";
    bytes.resize((bytes.size() + 3) / 4 * 4, '#');  // the block sits 4-byte aligned
    return bytes + testsupport::VersionBlock(static_cast<uint16_t>(major), 1, 0, 12) + "\n";
}

// What the client noted: "started <version> <folder> <session> <pid> <stdout>" per start.
bool StartedAsADetachedClient(const std::string& note, int major, const std::string& folder) {
    std::istringstream in(note);
    std::string word, version, dir, sid, pid, out;
    if (!(in >> word >> version >> dir >> sid >> pid >> out)) return false;
    return word == "started" && version == std::to_string(major) && dir == folder && sid == pid &&
           out == "/dev/null";
}

class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // -displayfd: the server picks a free display number and writes it to descriptor 3.
        m_pid =
            Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  nullptr, -1, fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (m_pid > 0 && ::poll(&p, 1, 30000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    ~Xvfb() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Xvfb on a free display and a sample installation in a fresh folder: the stand-in client at
// 5.1.0.12, a readme and the real updater. Each test adds its package and Velmora.ini, then
// starts the updater.
class UpdateDlgXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(OnPath("xdotool")) << "xdotool is needed to press the keys";
        xvfb = std::make_unique<Xvfb>();
        ASSERT_FALSE(xvfb->Display().empty()) << "Xvfb did not start";

        for (const std::string& dir :
             {install, docs, docs + "/Velmora", docs + "/Velmora/log", temp})
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755)) << dir;
        testsupport::WriteFile(install + "/Velmora.exe", ClientProgram());
        ::chmod((install + "/Velmora.exe").c_str(), 0755);
        testsupport::WriteFile(install + "/readme.txt", "version 5.1\n");
        testsupport::WriteFile(install + "/VelmoraAutoUpdate",
                               testsupport::ReadFile(VELMORA_UPDATER_EXE));
        ::chmod((install + "/VelmoraAutoUpdate").c_str(), 0755);

        env = Environment({{"DISPLAY", xvfb->Display()},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {"XDG_DOCUMENTS_DIR", docs},
                           {"temp", temp}});
    }

    // Its output goes to outPath. Started from elsewhere: the client must not inherit this
    // folder.
    void StartUpdater() {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        updater = Spawn({install + "/VelmoraAutoUpdate"}, &env, out, -1, root.path());
        ::close(out);
        ASSERT_GT(updater, 0);
    }
    bool Exited() { return ::waitpid(updater, &exitStatus, WNOHANG) == updater; }
    std::string Output() const { return testsupport::ReadFile(outPath); }
    bool Logged(const char* text) const { return Output().find(text) != std::string::npos; }

    // As a person would: waits for the window, gives it the focus, presses Alt+U.
    void PressUpdate() {
        ASSERT_NO_FATAL_FAILURE(WaitForWindow());
        RunCommand({"xdotool", "windowfocus", "--sync", window}, &env);
        RunCommand({"xdotool", "key", "--clearmodifiers", "alt+u"}, &env);
    }
    void WaitForWindow() {
        ASSERT_TRUE(Eventually([&] {
            std::string found =
                RunCommand({"xdotool", "search", "--onlyvisible", "--name", "Tarnwick"}, &env);
            window = found.substr(0, found.find('\n'));
            return !window.empty() || Exited();
        })) << "the window did not appear";
        ASSERT_FALSE(window.empty()) << "the updater ended early: " << Output();
    }

    std::unique_ptr<Xvfb> xvfb;
    testsupport::TempDir root;
    const std::string install = root / "install", docs = root / "docs", temp = root / "tmp";
    const std::string outPath = root / "updater.out";
    std::vector<std::string> env;
    pid_t updater = -1;
    int exitStatus = -1;
    std::string window;
};

TEST_F(UpdateDlgXvfbTest, WholeUpdateInARealWindow) {
    ASSERT_TRUE(OnPath("import")) << "ImageMagick's import is needed for the screenshot";

    testsupport::ZipWriter zip;
    zip.AddFile("install.dat", R"(
SetUpdateAction({
  BeforeUpdate = function() print("before the files") end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/readme.txt", "wb"))
    f:write("version 5.2\n")
    f:close()
    assert(os.copyfile(tmpPath .. "/Velmora.exe", installPath .. "/Velmora.exe"))
  end,
  AfterUpdate = function() print("after the files") end,
})
)");
    // Made on Windows: the entry carries no permission bits, the replaced client keeps its own.
    zip.AddFile("Velmora.exe", ClientProgram(6));
    std::string package = zip.Bytes();
    MD5 digest;
    digest.update(reinterpret_cast<const unsigned char*>(package.data()), package.size());
    digest.finalize();
    std::string md5 = digest.hex_digest();
    HttpServer server;
    server.On("/update/pkg.zip", Reply::Ok(package, {{"Content-MD5", md5}}));
    testsupport::WriteFile(docs + "/Velmora/Velmora.ini",
                           "[update]\r\nServerHttpUrl=" + server.Url("/update/pkg.zip") +
                               "\r\nDownloadUrl=" + server.Url("/download/") + "\r\n");

    ASSERT_NO_FATAL_FAILURE(StartUpdater());
    ASSERT_NO_FATAL_FAILURE(PressUpdate());
    ASSERT_TRUE(Eventually([&] {
        std::string log = Output();
        return log.find("升级成功") != std::string::npos ||
               log.find("升级失败") != std::string::npos;
    })) << Output();
    std::string log = Output();
    EXPECT_NE(std::string::npos, log.find("升级成功")) << log;
    EXPECT_NE(std::string::npos, log.find("after the files")) << log;
    EXPECT_EQ("version 5.2\n", testsupport::ReadFile(install + "/readme.txt"));
    ASSERT_EQ(1u, server.RequestCount());
    EXPECT_EQ("ver=5.1.0.12", server.Requests()[0].query);

    // The screenshot of the window in its final state, kept beside the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last repaint
    char cwd[4096];
    const std::string shot =
        std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/update_dlg_xvfb_screenshot.png";
    int status = -1;
    RunCommand({"import", "-window", window, shot}, &env, &status);
    EXPECT_EQ(0, status);
    std::string png = testsupport::ReadFile(shot);
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(0, png.compare(0, 8, "\x89PNG\r\n\x1a\n"));
    // A painted window has many colours (text, picture, buttons), not a blank rectangle.
    std::string colours = RunCommand({"identify", "-format", "%k", shot}, &env);
    EXPECT_GT(std::atoi(colours.c_str()), 50) << colours;
    std::printf("screenshot: %s\n", shot.c_str());

    // Alt+Q after a successful update ends the program and starts the client.
    RunCommand({"xdotool", "key", "--clearmodifiers", "alt+q"}, &env);
    ASSERT_TRUE(Eventually([&] { return Exited(); })) << "the updater did not quit";
    ASSERT_TRUE(WIFEXITED(exitStatus)) << exitStatus;
    EXPECT_EQ(0, WEXITSTATUS(exitStatus));
    // The client replaced by the update still starts: in its own folder, a session of its
    // own, its output on /dev/null.
    EXPECT_TRUE(Eventually(
        [&] { return !testsupport::ReadFile(install + "/client-started.log").empty(); }, 30));
    const std::string note = testsupport::ReadFile(install + "/client-started.log");
    EXPECT_TRUE(StartedAsADetachedClient(note, 6, install)) << note;
    // The temporary folder went with the program.
    EXPECT_EQ("", RunCommand({"find", temp, "-mindepth", "1"}, &env));
}

// Logout or shutdown while the files are being replaced: the program finishes the files,
// then ends. The installation is never left half-updated.
TEST_F(UpdateDlgXvfbTest, TerminationDuringTheFilePhaseFinishesTheFilesFirst) {
    testsupport::WriteFile(install + "/notes.txt", "old notes\n");

    // The file phase changes one file, waits for the test, then changes the other.
    const std::string go = root / "go";
    testsupport::ZipWriter zip;
    zip.AddFile("install.dat", R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/readme.txt", "wb")); f:write("version 5.2\n"); f:close()
    print("waiting for the test")
    while not io.open(")" + go + R"(") do end
    f = assert(io.open(installPath .. "/notes.txt", "wb")); f:write("new notes\n"); f:close()
  end,
  AfterUpdate = function() end,
})
)");
    HttpServer server;
    server.On("/update/pkg.zip", Reply::Ok(zip.Bytes()));
    testsupport::WriteFile(docs + "/Velmora/Velmora.ini",
                           "[update]\r\nServerHttpUrl=" + server.Url("/update/pkg.zip") + "\r\n");

    ASSERT_NO_FATAL_FAILURE(StartUpdater());
    ASSERT_NO_FATAL_FAILURE(PressUpdate());
    ASSERT_TRUE(Eventually([&] { return Logged("waiting for the test") || Exited(); })) << Output();

    ASSERT_EQ(0, ::kill(updater, SIGTERM));
    ASSERT_TRUE(Eventually([&] { return Logged("程序将在文件更新完成后退出") || Exited(); }))
        << Output();
    EXPECT_FALSE(Exited()) << "ended in the middle of the file phase";
    testsupport::WriteFile(go, "");
    ASSERT_TRUE(Eventually([&] { return Exited(); })) << "the updater did not quit";
    ASSERT_TRUE(WIFEXITED(exitStatus)) << exitStatus;
    EXPECT_EQ(0, WEXITSTATUS(exitStatus));
    EXPECT_TRUE(Logged("升级成功")) << Output();
    EXPECT_EQ("version 5.2\n", testsupport::ReadFile(install + "/readme.txt"));
    EXPECT_EQ("new notes\n", testsupport::ReadFile(install + "/notes.txt"));
    // A signal's quit does not start the client; the temporary folder still goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(testsupport::Exists(install + "/client-started.log"));
    EXPECT_EQ("", RunCommand({"find", temp, "-mindepth", "1"}, &env));
}

// An updater killed inside the script leaves a half-updated installation: the next start
// restores it from the backup before its window shows, and removes the temporary folders of
// updaters no longer running, while one still locked by its updater stays.
TEST_F(UpdateDlgXvfbTest, KilledUpdateIsRestoredAtTheNextStart) {
    testsupport::WriteFile(install + "/settings.ini", "[a]\nb=1\n");
    ::chmod((install + "/settings.ini").c_str(), 0600);
    testsupport::ZipWriter zip;
    zip.AddFile("install.dat", R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/readme.txt", "wb")); f:write("half-"); f:close()
    assert(os.remove(installPath .. "/settings.ini"))
    print("waiting for the kill")
    while true do end
  end,
  AfterUpdate = function() end,
})
)");
    HttpServer server;
    server.On("/update/pkg.zip", Reply::Ok(zip.Bytes()));
    testsupport::WriteFile(docs + "/Velmora/Velmora.ini",
                           "[update]\r\nServerHttpUrl=" + server.Url("/update/pkg.zip") + "\r\n");
    const std::vector<std::string> listing = {"sh", "-c",
                                              "cd '" + install +
                                                  "' && find . -printf '%p %y %m %s\\n' | sort && "
                                                  "find . -type f -exec md5sum {} + | sort"};
    const std::string before = RunCommand(listing, &env);

    ASSERT_NO_FATAL_FAILURE(StartUpdater());
    ASSERT_NO_FATAL_FAILURE(PressUpdate());
    ASSERT_TRUE(Eventually([&] { return Logged("waiting for the kill") || Exited(); })) << Output();
    ASSERT_EQ(0, ::kill(updater, SIGKILL));
    ASSERT_TRUE(Eventually([&] { return Exited(); }));
    ASSERT_EQ("half-", testsupport::ReadFile(install + "/readme.txt"));
    const std::string killedTemp =
        RunCommand({"sh", "-c", "printf %s '" + temp + "'/VelmoraUpdate_*"}, &env);
    ASSERT_TRUE(testsupport::Exists(killedTemp + "/Backup")) << killedTemp;

    // An orphan without a backup, and the folder of an updater that still runs (each with the
    // mark the updater leaves in its folders).
    const std::string orphan = temp + "/VelmoraUpdate_00000000000000000000000000000000",
                      running = temp + "/VelmoraUpdate_11111111111111111111111111111111";
    for (const std::string& dir : {orphan, running}) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        testsupport::WriteFile(dir + "/leftover", "x");
        testsupport::WriteFile(dir + "/MadeByVelmoraAutoUpdate", "");
    }
    platform::UniqueFd lock(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, ::flock(lock.Get(), LOCK_EX | LOCK_NB));

    ASSERT_NO_FATAL_FAILURE(StartUpdater());
    ASSERT_NO_FATAL_FAILURE(WaitForWindow());
    // Restored before the window showed.
    EXPECT_EQ(before, RunCommand(listing, &env));
    EXPECT_TRUE(Logged("上次升级未完成，先从它的备份恢复客户端")) << Output();
    EXPECT_TRUE(Logged("已恢复上次升级前的客户端")) << Output();
    EXPECT_FALSE(testsupport::Exists(killedTemp));
    EXPECT_FALSE(testsupport::Exists(orphan));
    EXPECT_EQ("x", testsupport::ReadFile(running + "/leftover"));

    ASSERT_EQ(0, ::kill(updater, SIGTERM));
    ASSERT_TRUE(Eventually([&] { return Exited(); })) << "the updater did not quit";
    EXPECT_EQ(1u, server.RequestCount()) << "the second start asked for nothing";
}

}  // namespace
