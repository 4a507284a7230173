/*
 * Tests UpdateModel from the command line to the folders it claims: option parsing, the
 * configuration file and URL override, the per-model temporary folder with its lock and removal,
 * and the lock on the installation. They also cover the checks that make a run refuse or pass over
 * folders other users can change. Each model reads the process command line when it is
 * constructed, so every test sets it first through platform::SetCommandLine. The death tests keep
 * their scratch state in statics, because the child ends through exit(), which still runs static
 * destructors and so removes what they made.
 */
#include "updater/update_model.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "sample_installation.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "updater/update_recovery.h"

using testsupport::WriteFile;
using Options = std::map<std::wstring, std::wstring>;

namespace {

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

Options Parse(std::vector<std::wstring> args) {
    // The program name goes first, in argv[0]'s place, so the options follow it as on a real
    // command line.
    args.insert(args.begin(), L"VelmoraAutoUpdate");
    return UpdateModel::ParseArgs(args)->GetAll();
}

// Tries to take the lock a second holder would take.
int TryLock(const std::string& file) {
    // An open failure returns its errno, so a missing file reads as ENOENT rather than as a free
    // lock.
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; closing the
    // descriptor drops a lock taken here, so a free lock yields 0 and stays free.
    int err = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    close(fd);
    return err;
}

}  // namespace

TEST(UpdateModelArgs, StoresAllOptionsOrNone) {
    // A 300-character option name checks that an overlong unknown option still leaves no options
    // at all.
    const std::wstring longArg(300, L'a');
    struct Case {
        const char* name;
        std::vector<std::wstring> args;
        Options options;
    } cases[] = {
        {"short forms",
         {L"-u", L"42", L"-t", L"test.lua"},
         {{L"uid", L"42"}, {L"testlua", L"test.lua"}}},
        {"long forms",
         {L"--uid", L"42", L"--testlua=test.lua"},
         {{L"uid", L"42"}, {L"testlua", L"test.lua"}}},
        {"unique prefix", {L"--ui", L"42", L"-pp.zip"}, {{L"uid", L"42"}, {L"package", L"p.zip"}}},
        {"ambiguous prefix", {L"-t", L"x.lua", L"--u", L"42"}, {}},
        {"missing value drops earlier options", {L"-p", L"pkg", L"--uid"}, {}},
        {"unknown option", {L"--uid", L"1", L"--bogus=1"}, {}},
        {"repeated option keeps the last", {L"-u", L"1", L"--uid", L"2"}, {{L"uid", L"2"}}},
        {"non-options are ignored",
         {L"foo", L"-U", L"http://x.com", L"--", L"-u", L"9"},
         {{L"url", L"http://x.com"}}},
        {"values pass the ANSI code page",
         {L"-u", L"\u4E2D\u6587\U0001F600"},
         {{L"uid", L"\u4E2D\u6587?"}}},
        {"empty value is missing", {L"--testlua", L""}, {}},
        {"long bad argument", {L"--" + longArg}, {}},
        {"nothing", {}, {}},
    };
    // SCOPED_TRACE tags any failure with the case name, since every case shares the one EXPECT_EQ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.args), c.options);
    }
}

TEST(UpdateModelArgs, ParseErrorLineStaysWithinItsBuffer) {
    // Stderr is captured to check the printed parse error, not just the empty result.
    testing::internal::CaptureStderr();
    Parse({L"--" + std::wstring(5000, L'z')});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::StartsWith("args error unrecognized option '--zzz"));
    // With a 5000-character option the message must still be cut to at most 99 bytes and end in a
    // newline, so the truncation keeps the line terminated.
    EXPECT_LE(err.size(), 99u);
    EXPECT_EQ(err.back(), '\n');
}

TEST(CommandLineArgs, Lookups) {
    CommandLineArgs args;
    // A value set directly, even an empty one, counts as present; this differs from the parser,
    // which drops an empty value from the command line.
    args.SetArgValue(L"uid", L"");
    bool found = false;
    EXPECT_TRUE(args.ArgExists(L"uid"));
    EXPECT_EQ(args.GetArgValue(L"uid", &found), L"");
    EXPECT_TRUE(found);
    EXPECT_EQ(args.GetArgValue(L"url", &found), L"");
    EXPECT_FALSE(found);
    EXPECT_FALSE(args.ArgExists(L"url"));
}

// The program in its sample installation, started without options.
class UpdateModelTest : public ::testing::Test, public updatertest::SampleInstallation {
protected:
    // Only the program name is set, so a model built in a test reads no options unless the test
    // sets some.
    void SetUp() override { platform::SetCommandLine({L"VelmoraAutoUpdate"}); }
    // Clearing the command line keeps later tests from inheriting this fixture's arguments.
    void TearDown() override { platform::SetCommandLine(std::vector<std::wstring>{}); }
    void WriteConfig() {
        // The file uses CRLF line ends, spaces around one '=' and quotes around a value; the
        // expected URLs show that these are stripped and the query string is kept.
        WriteFile(docs + "/Velmora/Velmora.ini",
                  "[update]\r\nServerHttpUrl = https://up.example.com/api?x=1\r\n"
                  "DownloadUrl=\"http://www.example.com/download\"\r\n");
    }
};

TEST_F(UpdateModelTest, ReadsTheConfigurationAndTheFolders) {
    WriteConfig();
    platform::SetCommandLine({L"VelmoraAutoUpdate", L"-u", L"7", L"--package", L"p.zip"});
    UpdateModel model;
    // Long and short forms land under their long names, here uid and package.
    EXPECT_EQ(model.GetArgs()->GetAll(), (Options{{L"uid", L"7"}, {L"package", L"p.zip"}}));
    EXPECT_EQ(model.GetServerUrlString(), L"https://up.example.com/api?x=1");
    EXPECT_EQ(model.GetDownloadUrlString(), L"http://www.example.com/download");
    EXPECT_EQ(model.GetInstallPath(), W(install));
    EXPECT_EQ(model.GetUserPath(), W(docs + "/Velmora"));
}

TEST_F(UpdateModelTest, UrlOptionReplacesBothAddresses) {
    WriteConfig();
    // A single --url replaces both the server and the download address taken from the file.
    platform::SetCommandLine({L"VelmoraAutoUpdate", L"--url", L"http://other.org:8080/u"});
    UpdateModel model;
    EXPECT_EQ(model.GetServerUrlString(), L"http://other.org:8080/u");
    EXPECT_EQ(model.GetDownloadUrlString(), L"http://other.org:8080/u");
}

TEST_F(UpdateModelTest, BadCommandLineLeavesNoOptionsButTheConfigurationIsRead) {
    WriteConfig();
    // The unknown --bogus empties every option, so the --url before it is lost too and the file's
    // server address stands.
    platform::SetCommandLine({L"VelmoraAutoUpdate", L"--url", L"http://other.org/", L"--bogus"});
    testing::internal::CaptureStderr();
    UpdateModel model;
    // The captured parse error is discarded; it only keeps the test output quiet.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(model.GetArgs()->GetAll().empty());
    EXPECT_EQ(model.GetServerUrlString(), L"https://up.example.com/api?x=1");
}

TEST_F(UpdateModelTest, MissingConfigurationAndClientLeaveThemEmpty) {
    // Without the client executable no installation is recognised: the install path is empty and
    // locking it fails with ENOENT.
    unlink((install + "/Velmora.exe").c_str());
    UpdateModel model;
    EXPECT_EQ(model.GetServerUrlString(), L"");
    EXPECT_EQ(model.GetDownloadUrlString(), L"");
    EXPECT_EQ(model.GetInstallPath(), L"");
    EXPECT_EQ(model.LockInstallDir(), static_cast<uint32_t>(ENOENT));
}

TEST_F(UpdateModelTest, EachModelLocksItsOwnTemporaryFolderAndDeletesIt) {
    std::wstring first, second;
    {
        // Two models in one process show that the folder name is chosen per model, not per
        // process.
        UpdateModel a;
        UpdateModel b;
        first = a.GetTempPath();
        second = b.GetTempPath();
        EXPECT_NE(first, second);
        for (const std::wstring& dir : {first, second}) {
            // The name is the prefix followed by 32 lowercase hex digits, directly inside the
            // temporary root.
            EXPECT_THAT(platform::NativePath(dir),
                        testing::MatchesRegex(temp + "/VelmoraUpdate_[0-9a-f]{32}"));
            struct stat st;
            ASSERT_EQ(stat(platform::NativePath(dir).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            // EWOULDBLOCK from a second descriptor shows that the model holds an exclusive flock
            // on its folder for as long as it lives.
            EXPECT_EQ(TryLock(platform::NativePath(dir)), EWOULDBLOCK);
        }
        // A nested non-empty folder checks that destruction removes the whole tree, not only an
        // empty folder.
        mkdir((platform::NativePath(first) + "/Backup").c_str(), 0755);
        WriteFile(platform::NativePath(first) + "/Backup/leftover", "x");
    }
    struct stat st;
    // Both folders are gone once their models leave scope.
    EXPECT_NE(stat(platform::NativePath(first).c_str(), &st), 0);
    EXPECT_NE(stat(platform::NativePath(second).c_str(), &st), 0);
}

// What cannot be deleted at exit is said, not ignored: here a folder in the temporary folder
// that the (unprivileged) user cannot empty.
TEST_F(UpdateModelTest, TemporaryFolderThatCannotBeDeletedIsLogged) {
    updatertest::LogCapture log(GetLogger(), L"~model-test");
    std::string dir;
    {
        UpdateModel model;
        dir = platform::NativePath(model.GetTempPath());
        mkdir((dir + "/stuck").c_str(), 0755);
        WriteFile(dir + "/stuck/file", "x");
        if (geteuid() == 0) {
            // As root, permissions do not stop a delete, so the folder is handed to uid 65534 and
            // the filesystem ids are switched to it; the model's delete then runs without the
            // right to empty stuck.
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            setfsgid(65534);
            setfsuid(65534);
        } else {
            // For an ordinary user a read-only stuck blocks deletion of the file inside it.
            chmod((dir + "/stuck").c_str(), 0555);
        }
    }
    // The filesystem ids go back before the checks so the test can read and clean up what is left.
    setfsuid(0);
    setfsgid(0);
    EXPECT_TRUE(log.WaitForText(L"删除临时文件夹失败：" + platform::Utf8ToWide(dir) + L"\n"));
    EXPECT_TRUE(testsupport::Exists(dir + "/stuck/file"));
    // Write permission is restored so the fixture can remove the folder afterwards.
    chmod((dir + "/stuck").c_str(), 0755);
}

TEST_F(UpdateModelTest, InstallFolderLockExcludesASecondHolder) {
    const std::string lockFile = InstallLockFile(W(install));
    UpdateModel a;
    UpdateModel b;
    ASSERT_EQ(a.LockInstallDir(), 0u);
    // While a holds the lock, b is refused with EWOULDBLOCK and does not wait.
    EXPECT_EQ(b.LockInstallDir(), static_cast<uint32_t>(EWOULDBLOCK));
    EXPECT_EQ(TryLock(lockFile), EWOULDBLOCK);
    EXPECT_EQ(a.UnlockInstallDir(), 0u);
    EXPECT_EQ(b.LockInstallDir(), 0u);
    EXPECT_EQ(b.UnlockInstallDir(), 0u);
    // Once both have unlocked, an outside holder gets the lock, so nothing is left held.
    EXPECT_EQ(TryLock(lockFile), 0);
}

// Anyone who can read the installation can lock the folder: that blocks no update. The lock
// file is the running user's alone, in a folder no one else can enter, and every path to the
// installation leads to it.
TEST_F(UpdateModelTest, InstallLockIsAFileOnlyTheRunningUserCanOpen) {
    const std::string lockFile = InstallLockFile(W(install));
    // The lock file lies under the runtime folder, not in the installation.
    EXPECT_EQ(lockFile.rfind(runtime + "/", 0), 0u) << lockFile;
    ASSERT_EQ(::symlink(install.c_str(), (root / "other-path").c_str()), 0);
    // A symlinked path ending in "/." gives the same lock file, so the path is resolved before the
    // name is derived.
    EXPECT_EQ(InstallLockFile(W(root / "other-path/.")), lockFile);

    const int reader = open(install.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(reader, 0);
    // An exclusive flock on the installation folder itself must not block the model, since the
    // model locks its own file elsewhere.
    ASSERT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
    {
        UpdateModel model;
        EXPECT_EQ(model.LockInstallDir(), 0u);
        struct stat st;
        ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
        // The lock file is mode 0600 and owned by the effective user.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(model.UnlockInstallDir(), 0u);
    }
    close(reader);

    // A runtime folder others can enter (or none) is passed over for one of the user's cache.
    const std::string home = root / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    testsupport::ScopedEnv homeEnv("HOME", home);
    // XDG_CACHE_HOME is unset so the fallback is derived from HOME.
    testsupport::ScopedEnv cacheEnv("XDG_CACHE_HOME", nullptr);
    const std::string fallback = home + "/.cache/VelmoraAutoUpdate";
    for (const char* runtimeDir : {"shared", ""}) {
        SCOPED_TRACE(runtimeDir);
        const std::string shared = root / "shared";
        mkdir(shared.c_str(), 0777);
        // chmod after mkdir sets 0777 exactly, because the umask may clear bits from mkdir's mode;
        // when the folder already exists from an earlier pass, mkdir fails harmlessly.
        chmod(shared.c_str(), 0777);
        testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR",
                                          *runtimeDir ? shared.c_str() : nullptr);
        const std::string file = InstallLockFile(W(install));
        EXPECT_EQ(file.rfind(fallback + "/", 0), 0u) << file;
        struct stat st;
        ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
        // The fallback folder is created with mode 0700 whether the runtime folder was shared or
        // unset.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// Root's temporary folder must lie where no other user can change anything on its way: one who
// can could rename it away and put a folder of their own (and a script) in its place. A
// temporary root that fails this is passed over for /tmp, and the start says so.
TEST_F(UpdateModelTest, PrivilegedRunPassesOverATemporaryRootOthersCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a privileged run";
    updatertest::LogCapture log(GetLogger(), L"~model-test");
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::string folder;  // the temporary root, below root
        mode_t mode;
        uid_t owner;
        std::string passedOver;  // below root, "" when the root is used
    } cases[] = {
        {"root's own folder", "tmp", 0755, 0, ""},
        {"writable by everyone, sticky", "sticky", 01777, 0, ""},
        {"writable by everyone, not sticky", "open", 0777, 0, "open"},
        {"writable by its group", "group", 0775, 0, "group"},
        {"another user's", "theirs", 0700, nobody, "theirs"},
        {"missing, in a folder everyone can write", "open/missing", 0777, 0, "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = root / c.folder;
        // The folder is made one level below root; for root "/r" and folder "/r/open/missing" the
        // search from index 3 finds the slash at 7 and gives "/r/open", while "/r/tmp" has none
        // and is kept whole.
        const std::string made = folder.substr(0, folder.find('/', root.path().size() + 1));
        // mkdir is unchecked because the last case reuses "open" from an earlier one; chmod and
        // chown are asserted instead.
        mkdir(made.c_str(), 0700);
        ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
        ASSERT_EQ(chown(made.c_str(), c.owner, 0), 0);
        // The model takes its temporary root from the environment variable "temp".
        testsupport::ScopedEnv tempEnv("temp", folder);
        UpdateModel model;
        const std::string tempRoot = platform::WideToUtf8(model.GetTempRoot());
        const std::string tempDir = platform::WideToUtf8(model.GetTempPath());
        // Whichever root is chosen, the model's folder lies directly inside it.
        EXPECT_EQ(tempDir.rfind(tempRoot + "/VelmoraUpdate_", 0), 0u) << tempDir;
        if (c.passedOver.empty()) {
            EXPECT_EQ(tempRoot, folder);
            EXPECT_EQ(model.TempRootPassedOver(), L"");
        } else {
            EXPECT_EQ(tempRoot, "/tmp");
            // For a missing folder the reported path is the writable folder above it, "open", not
            // the missing one.
            EXPECT_EQ(platform::WideToUtf8(model.TempRootPassedOver()), root / c.passedOver);
            // The passed-over message is logged by the recovery step, so it runs before the log is
            // checked.
            RecoverInterruptedUpdates(model);
            EXPECT_TRUE(log.WaitForText(L"其他用户可以修改" + model.TempRootPassedOver() +
                                        L"，临时文件夹改放在：/tmp\n"));
        }
    }
}

// No fixture: the child of a death test runs the test again and ends inside the statement,
// so a scratch folder made outside the statement would stay behind on every run.
TEST(UpdateModelDeathTest, UnlockableTemporaryFolderEndsTheProcessWithTheErrorCode) {
    // The threadsafe style starts the child by running the test binary again, so the child begins
    // with fresh state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Constructing the model with a temporary root under missing folders must end the process with
    // ENOENT and print the start-up error.
    EXPECT_EXIT(
        {
            // Statics go with exit(). The missing folders lie in one only its user can change:
            // a privileged run would pass over one that others could make.
            static testsupport::TempDir scratch;
            static testsupport::ScopedEnv temp("temp", scratch / "no/such/folder");
            UpdateModel model;
        },
        testing::ExitedWithCode(ENOENT), "升级工具启动失败: 尝试创建临时文件目录失败！.*错误码：2");
}

// A run as root, or by someone other than the installation's owner, is refused while anyone
// else can change the installation, anything in it or a folder above it (a sticky one lets
// others add names, not take ours). Only root can hand files to another user.
TEST(PathOthersCanChange, NamesTheFirstPathAnotherUserCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& install)> change;
        std::string found;  // relative to root, "-" for none
    } cases[] = {
        {"only root can change it", [](auto&, auto&) {}, "-"},
        {"installation of another user",
         [&](auto&, auto& install) { ASSERT_EQ(chown(install.c_str(), nobody, nobody), 0); },
         "install"},
        {"another user's file inside",
         [&](auto&, auto& install) {
             ASSERT_EQ(chown((install + "/sub/lib.so").c_str(), nobody, 0), 0);
         },
         "install/sub/lib.so"},
        {"another user's link inside",
         [&](auto&, auto& install) {
             ASSERT_EQ(symlink("/etc/shadow", (install + "/sub/link").c_str()), 0);
             ASSERT_EQ(lchown((install + "/sub/link").c_str(), nobody, nobody), 0);
         },
         "install/sub/link"},
        {"group-writable folder inside",
         [](auto&, auto& install) { ASSERT_EQ(chmod((install + "/sub").c_str(), 0775), 0); },
         "install/sub"},
        {"world-writable file",
         [](auto&, auto& install) {
             ASSERT_EQ(chmod((install + "/Velmora.exe").c_str(), 0757), 0);
         },
         "install/Velmora.exe"},
        {"folder above writable by everyone",
         [](auto& root, auto&) { ASSERT_EQ(chmod(root.c_str(), 0777), 0); }, ""},
        {"sticky folder above", [](auto& root, auto&) { ASSERT_EQ(chmod(root.c_str(), 01777), 0); },
         "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh TempDir so earlier changes do not carry over.
        testsupport::TempDir tmp;
        const std::string root = tmp.path(), install = tmp / "install";
        ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((install + "/sub").c_str(), 0755), 0);
        WriteFile(install + "/Velmora.exe", "client");
        chmod((install + "/Velmora.exe").c_str(), 0755);
        WriteFile(install + "/sub/lib.so", "library");
        c.change(root, install);
        // A found value of "-" expects an empty result, an empty string expects root itself, and
        // anything else expects that path below root.
        const std::string expected = c.found == "-"    ? ""
                                     : c.found.empty() ? root
                                                       : root + "/" + c.found;
        // Only the first such path is returned; in the link case the link's own owner counts, not
        // the root-owned file it points to.
        EXPECT_EQ(platform::WideToUtf8(PathOthersCanChange(W(install))), expected);
    }
}

TEST(UpdateModelDeathTest, RootOverAnInstallationAnotherUserCanChangeIsRefusedAtStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Handing the installation to another user must make a root run exit with EPERM and name the
    // installation path.
    EXPECT_EXIT(
        {
            // A static goes with exit(): the child leaves no folder behind.
            static updatertest::SampleInstallation sample;
            ASSERT_EQ(chown(sample.install.c_str(), 65534, 65534), 0);
            platform::SetCommandLine({L"VelmoraAutoUpdate"});
            UpdateModel model;
        },
        testing::ExitedWithCode(EPERM),
        "升级工具启动失败: 拒绝运行：其他用户可以修改 /.*/install。");
}
