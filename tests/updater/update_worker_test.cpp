// One update run end to end: a temporary installation, the loopback update server, generated
// packages with their install.dat, the recorded window messages and the installation tree
// before and after.
#include "updater/update_worker.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http_server.h"
#include "log_capture.h"
#include "platform/command_line.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "restore_cases.h"
#include "sample_installation.h"
#include "temp_dir.h"
#include "updater/directory_utils.h"
#include "updater/md5.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"
#include "zip_writer.h"

namespace {

using testsupport::Exists;
using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::ZipWriter;

// Every entry below a folder: relative path -> kind, mode bits and contents. Two equal
// snapshots mean the tree is the same byte for byte.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // nftw takes a plain function pointer, so the callback cannot capture anything. The result map
    // and the root reach it through these statics instead, which means two Snapshot calls must
    // never overlap, for example from two threads.
    static std::map<std::string, std::string>* out;
    static std::string base;
    std::map<std::string, std::string> result;
    out = &result;
    base = root;
    nftw(
        root.c_str(),
        [](const char* path, const struct stat* st, int, struct FTW*) {
            // The root prefix is cut off to give the key. With root "/t/install", the path
            // "/t/install/data/sub" becomes "/data/sub". The root itself gives an empty key and is
            // skipped, so the installation folder's own mode is never in a snapshot; tests check
            // it with Lmode instead.
            std::string rel = std::string(path).substr(base.size());
            if (rel.empty()) return 0;
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the type bits. to_string prints the result in decimal, so mode 0644 is stored as
            // "420".
            std::string mode = std::to_string(st->st_mode & 07777);
            // Links are recorded without their target and special files only as "special". Equal
            // snapshots therefore say nothing about a FIFO's mode, which is why the FIFO test
            // checks it with lstat.
            if (S_ISDIR(st->st_mode))
                (*out)[rel] = "dir " + mode;
            else if (S_ISLNK(st->st_mode))
                (*out)[rel] = "link";
            else if (!S_ISREG(st->st_mode))
                (*out)[rel] = "special";
            else
                (*out)[rel] = "file " + mode + " " + testsupport::ReadFile(path);
            return 0;
        },
        16, FTW_PHYS);
    return result;
}

// Returns the mode bits of the path itself without following a link. A path that cannot be
// lstat'ed reads as 0.
unsigned Lmode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Returns the hex MD5 of the file's bytes, or an empty string when the file cannot be opened.
// ServePackage treats an empty digest as "send no Content-MD5 header".
std::string Md5Hex(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    return f ? MD5(MD5::File(f)).hex_digest() : std::string();
}

// One message the worker posted, with its wParam. The lParam is not kept because the callback in
// RunUpdate expects it to be 0 on every message.
struct Message {
    uint32_t msg;
    uint32_t wParam;
};

// The script of a good package: changes, adds and removes files, prints what it sees.
const char* const kGoodScript = R"(
print("uid=" .. app.GetArgValue("uid") .. " progress %s %d")
SetUpdateAction({
  BeforeUpdate = function() print("BeforeUpdate") end,
  DoUpdate = function()
    print("DoUpdate")
    assert(os.copyfile(tmpPath .. "/files/app.dll", installPath .. "/app.dll"))
    local f = assert(io.open(installPath .. "/data/new.txt", "wb"))
    f:write("added by the update")
    f:close()
    assert(os.remove(installPath .. "/obsolete.txt"))
  end,
  AfterUpdate = function() print("AfterUpdate") end,
})
)";

// The SampleInstallation base supplies the folders install, temp, root and docs and the Configure
// call used below. Each test gets a fresh installation, server and log capture.
class UpdateWorkerTest : public ::testing::Test, public updatertest::SampleInstallation {
public:
    // The argument names the running updater's file. StaleUpdaterCopiesGoButTheRunningProgramStays
    // expects this file, and any hard link to it, to survive the clean-up of stale copies.
    UpdateWorkerTest() : SampleInstallation("VelmoraUpdate.exe") {}

    void SetUp() override {
        // The parent folders are made before the files written into them. A failed ASSERT inside
        // the loop returns from SetUp.
        for (const std::string& dir : {install + "/data", install + "/data/sub"})
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755)) << dir;
        testsupport::WriteFile(install + "/app.dll", "old library");
        testsupport::WriteFile(install + "/obsolete.txt", "to be removed");
        // The CRLF line ends are part of the bytes that a snapshot compares after a run.
        testsupport::WriteFile(install + "/data/settings.ini", "[a]\r\nb=1\r\n");
        // The length 4 is given explicitly so the leading NUL byte is kept. Constructing from the
        // char pointer alone would stop at that byte and give an empty string.
        testsupport::WriteFile(install + "/data/sub/deep.bin", std::string("\0\1\2\3", 4));
        ::chmod((install + "/data/settings.ini").c_str(), 0600);
        testsupport::WriteFile(install + "/VelmoraUpdate.exe", "the running updater");

        // The configured query channel=beta is expected to be dropped. The tests see only the
        // run's own uid and ver pairs on the request.
        SetServerUrl(server.Url("/update/pkg.zip?channel=beta"));
    }

    // Tests below show that dropping the model is what removes its temporary folder, or keeps it
    // and logs where it is.
    void TearDown() override { model.reset(); }

    // The same URL is passed for both of Configure's parameters.
    void SetServerUrl(const std::string& url) { Configure(url, url); }

    // The package on the server at /update/pkg.zip, with a correct Content-MD5 unless
    // `digest` says otherwise ("" sends none).
    void ServePackage(const ZipWriter& zip, std::optional<std::string> digest = std::nullopt) {
        std::string path = root / "pkg.zip";
        zip.WriteTo(path);
        // With no digest given, the real digest of the written bytes is sent; a given string is
        // sent as it stands. The WrongDigest case, for example, sends 32 '0' characters, which has
        // the right length but never matches.
        std::string md5 = digest ? *digest : Md5Hex(path);
        testsupport::HeaderList headers;
        if (!md5.empty()) headers.push_back({"Content-MD5", md5});
        // The digest comes from the file on disk while the body comes from zip.Bytes(). The two
        // are taken to be the same bytes.
        server.On("/update/pkg.zip", Reply::Ok(zip.Bytes(), headers));
    }

    // install.dat at the top of the archive holds the script. files/app.dll holds "new library",
    // which scripts copy into the installation as the visible sign that an update ran.
    static ZipWriter Package(const std::string& script) {
        ZipWriter zip;
        zip.AddFile("install.dat", script);
        zip.AddFolder("files");
        zip.AddFile("files/app.dll", "new library");
        return zip;
    }

    // A package whose script breaks app.dll after the backup, waits while the test spoils the
    // backup with a file no copy can hold, then fails. (Emptying the installation keeps
    // dot-folders: a backed-up file of the same name cannot be put back.) `alsoWhileWaiting`
    // runs before the script goes on.
    void ServeFailureWhoseRestoreFails(std::function<void()> alsoWhileWaiting = nullptr) {
        // The script overwrites app.dll, then busy-waits until tmpPath/go exists, then raises an
        // error. This gives the test a window after the backup and before the restore.
        ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/app.dll", "wb")); f:write("broken"); f:close()
    print("waiting for the test")
    while not io.open(tmpPath .. "/go") do end
    error("failed after the backup")
  end,
  AfterUpdate = function() end,
}))"));
        // Runs on the test thread while the worker runs. It waits for the script's line in the log
        // before touching anything.
        whileRunning = [this, alsoWhileWaiting] {
            ASSERT_TRUE(log.WaitForText(L"waiting for the test\n"));
            std::string tempDir = platform::NativePath(model->GetTempPath());
            // A plain file is put in the backup under a name that, in the installation, will be a
            // folder.
            testsupport::WriteFile(tempDir + "/Backup/.spoiler", "file");
            ASSERT_EQ(0, ::mkdir((install + "/.spoiler").c_str(), 0755));
            if (alsoWhileWaiting) alsoWhileWaiting();
            // Creating "go" under UpdatePackage, which is the script's tmpPath, ends the script's
            // wait. It must come last so that both spoilers and the extra action are in place
            // before the script fails.
            testsupport::WriteFile(tempDir + "/UpdatePackage/go", "");
        };
    }

    // Builds the model from the options, then runs one update on a thread of its own as the
    // dialog does, recording every message.
    void RunUpdate(std::vector<std::string> args = {"VelmoraUpdate.exe", "-u", "42"}) {
        // The model is kept across runs in one test. Tests that need new options reset it so that
        // it is rebuilt from args.
        if (!model) model = MakeModel(args);
        worker =
            std::make_unique<UpdateWorker>(model.get(), [this](uint32_t m, uint32_t w, int32_t l) {
                EXPECT_EQ(0, l);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    messages.push_back({m, w});
                }
                cond.notify_all();
                if (onMessage) onMessage(m, w);
            });
        // The pauses the worker asks for are recorded instead of slept. This keeps runs fast and
        // lets tests check them; a run with a digest pauses once for 1000 ms.
        worker->SetSleeper([this](unsigned ms) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(ms);
        });
        // onWorkerThread runs before Run, so the file-system ids it sets apply to this thread
        // alone.
        std::thread thread([this] {
            if (onWorkerThread) onWorkerThread();
            worker->Run();
        });
        // The hook runs on the test thread at the same time as the run. An ASSERT failing inside
        // it only leaves the lambda, so the join below still happens.
        if (whileRunning) whileRunning();
        thread.join();
        EXPECT_FALSE(worker->IsRunning());
    }

    std::unique_ptr<UpdateModel> MakeModel(const std::vector<std::string>& args);

    // Runs as a user without root's right to ignore permissions: the whole tree, the
    // temporary folder included, is handed to that user, and the run's thread acts as them.
    static constexpr uid_t kNobody = 65534;
    // When the process is not root, the tree is left alone and the run keeps the current user. The
    // hand-over needs root's right to chown.
    void RunAsOrdinaryUser() {
        if (!model) model = MakeModel({"VelmoraUpdate.exe", "-u", "42"});
        if (::geteuid() != 0) return;
        nftw(
            root.path().c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) {
                // lchown changes a symlink itself rather than its target. A non-zero return stops
                // the walk.
                return ::lchown(path, kNobody, kNobody);
            },
            16, FTW_PHYS);
        // Only the file-system uid and gid change, and only on the run's thread. Access checks
        // made by the worker then use kNobody, while the test thread keeps root and can, for
        // example, chown a folder back to root in the middle of the run.
        onWorkerThread = [] {
            setfsgid(kNobody);
            setfsuid(kNobody);
        };
    }

    // The messages with runs of UM_PROGRESS folded into one.
    std::vector<uint32_t> Sequence() {
        // Only adjacent UM_PROGRESS messages are folded. STARTED, PROGRESS, PROGRESS, EXTRACTING,
        // PROGRESS becomes STARTED, PROGRESS, EXTRACTING, PROGRESS.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint32_t> out;
        for (const Message& m : messages)
            if (out.empty() || !(m.msg == UM_PROGRESS && out.back() == UM_PROGRESS))
                out.push_back(m.msg);
        return out;
    }
    uint32_t Ending() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.empty() ? 0 : messages.back().msg;
    }
    int CountEndings() {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Message& m : messages)
            n += m.msg == UM_SUCCEEDED || m.msg == UM_CANCELLED || m.msg == UM_FAILED;
        return n;
    }
    // Waits for the run's last log line to reach the sinks.
    std::vector<LoggerLogInfo> Log() {
        // The last line to wait for is chosen from the ending message; anything other than success
        // or failure, including no message at all, waits for the cancellation line. Messages can
        // arrive before the log sinks have their lines, so Log must wait before returning the
        // entries.
        const wchar_t* last = Ending() == UM_SUCCEEDED ? L"\n升级成功。\n\n"
                              : Ending() == UM_FAILED  ? L"\n升级失败。\n\n"
                                                       : L"\n升级操作被取消。\n\n";
        EXPECT_TRUE(log.WaitForText(last));
        return log.Entries();
    }
    // Logged matches the type and the whole text exactly, trailing newlines included. LoggedPart
    // matches a piece of text in a line of any type.
    bool Logged(LogType type, const std::wstring& text) {
        for (const LoggerLogInfo& e : Log())
            if (e.type == type && e.text == text) return true;
        return false;
    }
    bool LoggedPart(const std::wstring& part) {
        for (const LoggerLogInfo& e : Log())
            if (e.text.find(part) != std::wstring::npos) return true;
        return false;
    }

    HttpServer server;
    // Captures the worker's log lines so tests can wait for text and inspect entries with their
    // types.
    updatertest::LogCapture log{GetLogger(), L"~worker-test"};
    std::unique_ptr<UpdateModel> model;
    std::unique_ptr<UpdateWorker> worker;

    // mutex guards messages and sleeps, which are written on the worker thread and read on the
    // test thread. cond is notified after each message.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Message> messages;
    std::vector<unsigned> sleeps;
    std::function<void(uint32_t, uint32_t)> onMessage;
    std::function<void()> whileRunning;
    std::function<void()> onWorkerThread;  // first thing on the run's thread
};

// The arguments are converted to wide text and set as the process's command line before the model
// is constructed. The model takes its options from there, so that with "-u 42" the request carries
// uid=42.
std::unique_ptr<UpdateModel> UpdateWorkerTest::MakeModel(const std::vector<std::string>& args) {
    std::vector<std::wstring> wide;
    for (const std::string& a : args) wide.push_back(Utf8ToWide(a));
    platform::SetCommandLine(wide);
    return std::make_unique<UpdateModel>();
}

TEST_F(UpdateWorkerTest, SuccessfulRunSendsItsMessagesAndAppliesTheScript) {
    ServePackage(Package(kGoodScript));
    auto before = Snapshot(install);
    RunUpdate();

    // Consecutive UM_PROGRESS messages are folded by Sequence, so any number of download progress
    // steps counts once.
    EXPECT_EQ((std::vector<uint32_t>{UM_STARTED, UM_PROGRESS, UM_EXTRACTING, UM_EXTRACTED,
                                     UM_UPDATING_FILES, UM_SUCCEEDED}),
              Sequence());
    // The configured query is replaced by the run's own pairs, in key order.
    ASSERT_EQ(1u, server.RequestCount());
    EXPECT_EQ("/update/pkg.zip", server.Requests()[0].path);
    // The query holds only uid and ver, in that key order, and channel=beta is gone.
    EXPECT_EQ("uid=42&ver=5.1.0.12", server.Requests()[0].query);

    EXPECT_EQ("new library", testsupport::ReadFile(install + "/app.dll"));
    EXPECT_EQ("added by the update", testsupport::ReadFile(install + "/data/new.txt"));
    EXPECT_FALSE(Exists(install + "/obsolete.txt"));
    auto after = Snapshot(install);
    // Files the script never touched compare equal in kind, mode and contents.
    EXPECT_EQ(before["/data/sub/deep.bin"], after["/data/sub/deep.bin"]);
    EXPECT_EQ(before["/data/settings.ini"], after["/data/settings.ini"]);

    // Script output is logged as written: its "%s %d" is text, not a format.
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"uid=42 progress %s %d\n"));
    // The actions run in their order.
    std::vector<std::wstring> actions;
    // Log waits for the success line first, so the list of actions is complete.
    for (const LoggerLogInfo& e : Log())
        if (e.text == L"BeforeUpdate\n" || e.text == L"DoUpdate\n" || e.text == L"AfterUpdate\n")
            actions.push_back(e.text);
    EXPECT_EQ((std::vector<std::wstring>{L"BeforeUpdate\n", L"DoUpdate\n", L"AfterUpdate\n"}),
              actions);
    EXPECT_TRUE(Logged(LOG_TYPE_OK, L"成功！\n\n"));
    // The one pause before extraction goes through the sleeper.
    EXPECT_EQ(std::vector<unsigned>{1000}, sleeps);
}

TEST_F(UpdateWorkerTest, WithoutClientTheRunIsCancelledBeforeAnyRequest) {
    ::unlink((install + "/Velmora.exe").c_str());
    // The client executable was removed, so the run must stop before it contacts the server.
    RunUpdate();
    EXPECT_EQ((std::vector<uint32_t>{UM_STARTED, UM_NO_CLIENT, UM_CANCELLED}), Sequence());
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_TRUE(Logged(LOG_TYPE_ERROR, L"没有找到Tarnwick客户端安装的目录。"));
}

TEST_F(UpdateWorkerTest, NotModifiedMeansNothingToUpdate) {
    // A 304 reply means the installed version is current. The run ends cancelled and the tree must
    // not change.
    server.On("/update/pkg.zip", Reply::Status(304, "Not Modified"));
    auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ((std::vector<uint32_t>{UM_STARTED, UM_PROGRESS, UM_CANCELLED}), Sequence());
    EXPECT_TRUE(Logged(LOG_TYPE_OK, L"当前已经是最新版本，不需要升级。\n\n"));
    EXPECT_EQ(before, Snapshot(install));
}

TEST_F(UpdateWorkerTest, QueryValuesAreEncodedAndConfiguredQueryDropped) {
    struct Case {
        std::vector<std::string> args;
        std::string query;
    } cases[] = {
        {{"VelmoraUpdate.exe"}, "ver=5.1.0.12"},
        {{"VelmoraUpdate.exe", "--uid", "7&ver=9#x"}, "uid=7%26ver%3D9%23x&ver=5.1.0.12"},
        {{"VelmoraUpdate.exe", "-u", "a b"}, "uid=a%20b&ver=5.1.0.12"},
    };
    // All cases get the same 304 reply; only the query matters here.
    server.On("/update/pkg.zip", Reply::Status(304, "Not Modified"));
    for (const Case& c : cases) {
        // The model is rebuilt for each case so that the case's arguments take effect.
        model.reset();
        RunUpdate(c.args);
        ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
        // '&' becomes %26, '=' becomes %3D, '#' becomes %23 and a space becomes %20. So
        // "7&ver=9#x" stays one uid value and cannot add a second ver pair. With no uid option,
        // only ver is sent.
        EXPECT_EQ(c.query, server.Requests().back().query) << c.args.back();
    }
}

// Every way a run can fail leaves the installation as it was, byte for byte.
struct FailureCase {
    // name is used both as the test name and as its printed form.
    const char* name;
    std::function<void(UpdateWorkerTest&)> arrange;
    // Matched with LoggedPart, so it may be any piece of a line of any log type.
    const wchar_t* logged;  // a part of some log line of the failure
    // Without this, gtest would print the bytes of the std::function members.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateWorkerFailureTest : public UpdateWorkerTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateWorkerFailureTest, FailsAndLeavesTheInstallationAsItWas) {
    // The arrangement runs first because it may change the server and files before the snapshot is
    // taken.
    GetParam().arrange(*this);
    auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_EQ(1, CountEndings());
    EXPECT_EQ(before, Snapshot(install));
    EXPECT_TRUE(LoggedPart(GetParam().logged)) << GetParam().name;
    // Nothing escaped the temporary folder.
    EXPECT_FALSE(Exists(temp + "/escaped.txt"));
    EXPECT_FALSE(Exists(root / "escaped.txt"));
}

const FailureCase kFailures[] = {
    {"NotFound",
     [](UpdateWorkerTest& t) { t.server.On("/update/pkg.zip", Reply::Status(404, "Not Found")); },
     L"下载过程中发生错误： 404 Not Found"},
    {"WrongDigest",
     [](UpdateWorkerTest& t) {
         // A digest with the right length that can never match the package.
         t.ServePackage(UpdateWorkerTest::Package(kGoodScript), std::string(32, '0'));
     },
     L"检验MD5失败！"},
    {"UpperCaseDigest",
     [](UpdateWorkerTest& t) {
         std::string path = t.root / "probe.zip";
         UpdateWorkerTest::Package(kGoodScript).WriteTo(path);
         std::string md5 = Md5Hex(path);
         // This is the correct digest in capitals. The worker is expected to reject it, so its
         // comparison is by exact text.
         for (char& c : md5) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
         t.ServePackage(UpdateWorkerTest::Package(kGoodScript), md5);
     },
     L"检验MD5失败！"},
    {"ZipSlip",
     [](UpdateWorkerTest& t) {
         ZipWriter zip = UpdateWorkerTest::Package(kGoodScript);
         // Two depths, so escaping is refused whether the extraction folder lies one or two levels
         // deeper.
         zip.AddFile("../../escaped.txt", "outside");
         zip.AddFile("../../../escaped.txt", "outside");
         t.ServePackage(zip);
     },
     L"解压缩升级包失败！"},
    {"DoUpdateRaises",
     [](UpdateWorkerTest& t) {
         // DoUpdate replaces, removes and adds a file before raising the error. The rollback must
         // undo all three kinds of change.
         t.ServePackage(UpdateWorkerTest::Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.copyfile(tmpPath .. "/files/app.dll", installPath .. "/app.dll"))
    assert(os.remove(installPath .. "/data/sub/deep.bin"))
    local f = assert(io.open(installPath .. "/data/new.txt", "wb")); f:write("x"); f:close()
    error("disk on fire")
  end,
  AfterUpdate = function() end,
}))"));
     },
     L"disk on fire"},
    {"NoSetUpdateAction",
     [](UpdateWorkerTest& t) {
         // This script never calls SetUpdateAction but writes app.dll while it is being loaded.
         // That write must be undone too.
         t.ServePackage(
             UpdateWorkerTest::Package("local f = assert(io.open(installPath .. '/app.dll', "
                                       "'wb')); f:write('half'); f:close()"));
     },
     L"执行升级脚本时发生错误："},
    {"AfterUpdateMissing",
     [](UpdateWorkerTest& t) {
         // Leaving out AfterUpdate fails the run even though DoUpdate already removed a file.
         t.ServePackage(UpdateWorkerTest::Package(R"(
SetUpdateAction({
  BeforeUpdate = function() print("before ran") end,
  DoUpdate = function() assert(os.remove(installPath .. "/obsolete.txt")) end,
}))"));
     },
     L"执行升级脚本时发生错误："},
    {"ScriptDoesNotCompile",
     [](UpdateWorkerTest& t) { t.ServePackage(UpdateWorkerTest::Package("SetUpdateAction({")); },
     L"执行升级脚本时发生错误："},
    {"PackageNotAZip",
     [](UpdateWorkerTest& t) { t.server.On("/update/pkg.zip", Reply::Ok("not a zip at all")); },
     L"解压缩升级包失败！"},
};

// The case name becomes the test name, so each row shows up on its own in the results.
INSTANTIATE_TEST_SUITE_P(Table, UpdateWorkerFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWorkerTest, FailedScriptIsRolledBackWithFallingProgress) {
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function() error("boom") end,
  AfterUpdate = function() end,
}))"));
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    // A warning announces the rollback, and an info line confirms it succeeded.
    EXPECT_TRUE(Logged(LOG_TYPE_WARN, L"执行升级脚本失败，开始回滚更改...\n"));
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));

    // The worker thread has been joined; the lock only keeps access to messages uniform.
    std::lock_guard<std::mutex> lock(mutex);
    auto marquee = std::find_if(messages.begin(), messages.end(),
                                [](const Message& m) { return m.msg == UM_MARQUEE; });
    ASSERT_NE(messages.end(), marquee);
    // The rollback starts with a marquee message whose wParam is 0. The progress after it must
    // start at 100, never rise, and end at 0.
    EXPECT_EQ(0u, marquee->wParam);
    std::vector<uint32_t> restore;
    for (auto it = marquee; it != messages.end(); ++it)
        if (it->msg == UM_PROGRESS) restore.push_back(it->wParam);
    ASSERT_FALSE(restore.empty());
    EXPECT_EQ(100u, restore.front());
    EXPECT_EQ(0u, restore.back());
    for (size_t i = 1; i < restore.size(); ++i) EXPECT_LE(restore[i], restore[i - 1]);
    for (uint32_t p : restore) EXPECT_LE(p, 100u);
}

// An ordinary user's installation with read-only folders (a read-only root too): the restore
// empties past them and gives back the tree byte for byte, modes included.
TEST_F(UpdateWorkerTest, RestoreAsAnOrdinaryUserGetsPastReadOnlyFolders) {
    // "zlast" sorts after the read-only "docs", so emptying must carry on past docs to reach it.
    for (const char* dir : {"/docs", "/docs/inner", "/zlast"})
        ASSERT_EQ(0, ::mkdir((install + dir).c_str(), 0755));
    testsupport::WriteFile(install + "/docs/manual.txt", "manual");
    testsupport::WriteFile(install + "/docs/inner/page.txt", "page");
    testsupport::WriteFile(install + "/zlast/keep.txt", "kept");
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    for _, name in ipairs({"/data/added.txt", "/zlast/added.txt"}) do
      local f = assert(io.open(installPath .. name, "wb")); f:write("added"); f:close()
    end
    assert(os.copyfile(tmpPath .. "/files/app.dll", installPath .. "/app.dll"))
    print("files changed")
    error("failed after changing files")
  end,
  AfterUpdate = function() end,
}))"));
    // The folders are made read-only only after their files exist, since writing into them
    // afterwards would fail.
    for (const char* dir : {"/docs/inner", "/docs"})
        ASSERT_EQ(0, ::chmod((install + dir).c_str(), 0555));
    // The tree is handed to kNobody before the root folder is made read-only.
    RunAsOrdinaryUser();
    ASSERT_EQ(0, ::chmod(install.c_str(), 0555));
    const auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"files changed\n"));
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));
    EXPECT_FALSE(LoggedPart(L"无法删除"));
    EXPECT_EQ(before, Snapshot(install));
    // The root's own mode is not part of a snapshot, so it is checked separately.
    EXPECT_EQ(0555u, Lmode(install));
    ::chmod(install.c_str(), 0755);
}

// What the restore cannot remove (a file the script added to a folder that then became
// another user's) is named, everything else is put back, and the run says the restore failed.
TEST_F(UpdateWorkerTest, WhatTheRestoreCannotRemoveIsNamed) {
    // An ordinary user's run can be refused a folder only when root gives that folder to another
    // user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a folder of another user";
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.copyfile(tmpPath .. "/files/app.dll", installPath .. "/app.dll"))
    local f = assert(io.open(installPath .. "/data/added.txt", "wb")); f:write("x"); f:close()
    print("waiting for the test")
    while not io.open(tmpPath .. "/go") do end
    error("failed after changing files")
  end,
  AfterUpdate = function() end,
}))"));
    RunAsOrdinaryUser();
    whileRunning = [this] {
        ASSERT_TRUE(log.WaitForText(L"waiting for the test\n"));
        // Done while the script waits. data becomes root's, so kNobody's run can no longer remove
        // data/added.txt from it.
        ASSERT_EQ(0, ::lchown((install + "/data").c_str(), 0, 0));
        testsupport::WriteFile(platform::NativePath(model->GetTempPath()) + "/UpdatePackage/go",
                               "");
    };
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    // The leftover file is named with its full installation path.
    EXPECT_TRUE(Logged(LOG_TYPE_WARN, L"无法删除：" + Utf8ToWide(install) + L"/data/added.txt\n"));
    EXPECT_TRUE(Logged(LOG_TYPE_ERROR, L"回滚至旧客户端失败！请尝试手动下载客户端重新安装。\n"));
    // Even though the restore failed, the file the script replaced is back.
    EXPECT_EQ("old library", testsupport::ReadFile(install + "/app.dll"));
}

// An ordinary user's installation holding a folder of root's that the script leaves alone: the
// restore leaves it too, the installation compares equal, and the restore is a success.
TEST_F(UpdateWorkerTest, AnotherUsersFilesTheScriptLeftAloneAreNoRestoreFailure) {
    // The test needs root to own one folder while kNobody runs the update.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a folder of another user";
    ASSERT_EQ(0, ::mkdir((install + "/foreign").c_str(), 0755));
    testsupport::WriteFile(install + "/foreign/theirs.txt", "theirs");
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.copyfile(tmpPath .. "/files/app.dll", installPath .. "/app.dll"))
    error("failed after changing files")
  end,
  AfterUpdate = function() end,
}))"));
    RunAsOrdinaryUser();
    for (const char* path : {"/foreign", "/foreign/theirs.txt"})
        ASSERT_EQ(0, ::lchown((install + path).c_str(), 0, 0));
    const auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));
    EXPECT_FALSE(LoggedPart(L"无法删除"));
    EXPECT_EQ(before, Snapshot(install));
}

// The installation folder itself is part of what comes back: a script that locks it, or
// removes it whole, leaves it with its own mode again.
TEST_F(UpdateWorkerTest, InstallationFolderGetsItsOwnModeBack) {
    // Each case sets the installation folder's mode and then has DoUpdate change that folder
    // itself.
    struct Case {
        unsigned mode;
        const char* doUpdate;
    } cases[] = {
        {0755, R"(os.execute("chmod 0500 '" .. installPath .. "'"))"},
        {0750, R"(assert(os.rmdir(installPath, true)))"},
    };
    for (const Case& c : cases) {
        // The mode is set before the snapshot. Lmode compares it afterwards because Snapshot
        // leaves the root out.
        ASSERT_EQ(0, ::chmod(install.c_str(), c.mode));
        ServePackage(Package(std::string(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    )") + c.doUpdate + R"(
    error("failed after changing the folder")
  end,
  AfterUpdate = function() end,
}))"));
        const auto before = Snapshot(install);
        // Clearing messages makes Ending refer to this pass only.
        messages.clear();
        RunUpdate();
        EXPECT_EQ(UM_FAILED, Ending());
        EXPECT_EQ(c.mode, Lmode(install)) << c.doUpdate;
        EXPECT_EQ(before, Snapshot(install)) << c.doUpdate;
    }
    // Neither pass may have logged a failed restore.
    EXPECT_FALSE(LoggedPart(L"回滚至旧客户端失败"));
}

// On a disk that the installation nearly fills, a failed script is undone byte for byte, the
// running updater (whose blocks stay in use while it runs) included, and a changed file too
// big to be written beside its old self.
TEST_F(UpdateWorkerTest, FailedScriptOnANearlyFullDiskRestoresEverything) {
    const std::string saved = root / "saved";
    // The installation moves aside and an empty folder takes its place as the mount point.
    ASSERT_EQ(0, ::rename(install.c_str(), saved.c_str()));
    ASSERT_EQ(0, ::mkdir(install.c_str(), 0755));
    // Mounting needs privilege. Without it the test is skipped.
    if (::mount("tmpfs", install.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "no small disk to mount: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        // MNT_DETACH lets the unmount succeed even while a descriptor on the mount is still open.
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{install};
    // cp -a copies the installation back with its modes.
    ASSERT_EQ(0, std::system(("cp -a '" + saved + "'/. '" + install + "'").c_str()));
    // 3 << 20 is 3 MiB. The open descriptor below keeps these blocks in use for the rest of the
    // test, as a running program's would be.
    testsupport::WriteFile(install + "/VelmoraUpdate.exe", std::string(3 << 20, 'u'));
    platform::UniqueFd running(::open((install + "/VelmoraUpdate.exe").c_str(), O_RDONLY));
    struct statvfs fs;
    ASSERT_EQ(0, ::statvfs(install.c_str(), &fs));
    // Counts the blocks available to an unprivileged writer, multiplied by the fragment size.
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(free, 2u << 20);
    // Fills all but 1 MiB. With 4 MiB free, client.pak takes 3 MiB, so a changed copy of it cannot
    // be written beside the old one.
    testsupport::WriteFile(install + "/client.pak", std::string(free - (1 << 20), 'p'));
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.copyfile(tmpPath .. "/files/app.dll", installPath .. "/app.dll"))
    assert(os.remove(installPath .. "/data/settings.ini"))
    local pak = assert(io.open(installPath .. "/client.pak", "r+b")); pak:write("XX"); pak:close()
    error("failed on a full disk")
  end,
  AfterUpdate = function() end,
}))"));
    const auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));
    EXPECT_EQ(before, Snapshot(install));
}

// A temporary folder on a file system without extended attributes (ramfs) cannot back up an
// installation file's: the update stops before its script runs, naming what would be lost.
TEST_F(UpdateWorkerTest, BackupThatCannotHoldAnAttributeStopsTheUpdateBeforeItsScript) {
    // The temporary folder is mounted with ramfs so that the backup has no extended attributes.
    if (::mount("ramfs", temp.c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "no file system to mount: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{temp};
    // Sets a 6-byte user attribute that the backup cannot copy.
    ASSERT_EQ(0, ::setxattr((install + "/app.dll").c_str(), "user.origin", "signed", 6, 0));
    ServePackage(Package(kGoodScript));
    const auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    const std::string backup = platform::NativePath(model->GetTempPath()) + "/Backup";
    EXPECT_TRUE(Logged(LOG_TYPE_WARN,
                       L"无法保留扩展属性（user.origin）：" + Utf8ToWide(backup) + L"/app.dll\n"));
    EXPECT_TRUE(Logged(LOG_TYPE_ERROR, L"创建备份失败。\n"));
    // The script-run line must never appear: the update stops before its script.
    EXPECT_FALSE(LoggedPart(L"运行升级脚本进行升级"));
    EXPECT_EQ(before, Snapshot(install));
    // This comes before the Unmount destructor at scope end, so the folder is removed while ramfs
    // is still mounted.
    model.reset();  // its temporary folder goes before the file system
}

// A Backup folder that is there when the backup starts (it never should be) would mix into
// the backup, and a restore from it would bring in what the installation never held.
TEST_F(UpdateWorkerTest, BackupRefusesAFolderThatIsAlreadyThere) {
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function() error("fails after the backup") end,
  AfterUpdate = function() end,
}))"));
    // Runs on the worker thread at UM_EXTRACTED, between extraction and the backup, and creates a
    // Backup folder holding a stale file.
    onMessage = [this](uint32_t msg, uint32_t) {
        if (msg != UM_EXTRACTED) return;
        const std::string backup = platform::NativePath(model->GetTempPath()) + "/Backup";
        ASSERT_EQ(0, ::mkdir(backup.c_str(), 0700));
        testsupport::WriteFile(backup + "/stale.txt", "from another run");
    };
    const auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_ERROR, L"创建备份失败。\n"));
    EXPECT_FALSE(LoggedPart(L"运行升级脚本进行升级"));
    EXPECT_EQ(before, Snapshot(install));
}

// While the script runs, a record beside the backup names the installation the backup belongs
// to, and the installation carries the run's mark; once the file phase has ended, succeeded or
// rolled back, both are gone.
TEST_F(UpdateWorkerTest, BackupRecordLastsAsLongAsTheScript) {
    // One pass ends in success and one in failure. ending is spliced into the script's print and
    // into its condition.
    for (const std::string ending : {"succeeds", "fails"}) {
        ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    print("waiting: )" + ending +
                             R"(")
    while not io.open(tmpPath .. "/go") do end
    if ")" + ending + R"(" == "fails" then error("failed") end
  end,
  AfterUpdate = function() end,
}))"));
        std::string record, mark;
        bool marked = false;
        // The hook captures record, mark and marked by reference, so the checks after the run see
        // what it saw.
        whileRunning = [&] {
            ASSERT_TRUE(log.WaitForText(Utf8ToWide("waiting: " + ending + "\n")));
            const std::string tempDir = platform::NativePath(model->GetTempPath());
            record = testsupport::ReadFile(tempDir + "/BackupOf");
            // The mark is "." plus the last part of the temporary path, placed in the
            // installation. A temporary path ".../upd123" gives install + "/.upd123".
            mark = install + "/." + tempDir.substr(tempDir.rfind('/') + 1);
            marked = Exists(mark);
            testsupport::WriteFile(tempDir + "/UpdatePackage/go", "");
        };
        messages.clear();
        RunUpdate();
        EXPECT_EQ(ending == "succeeds" ? UM_SUCCEEDED : UM_FAILED, Ending());
        // Only the text after the record's last NUL is compared; it must be the installation's
        // path.
        EXPECT_EQ(install, record.substr(record.rfind('\0') + 1)) << ending;
        EXPECT_TRUE(marked) << ending;
        EXPECT_FALSE(Exists(mark)) << ending;
        EXPECT_FALSE(Exists(platform::NativePath(model->GetTempPath()) + "/BackupOf")) << ending;
    }
}

// A pipe in the installation is backed up and made again when the script removed it.
TEST_F(UpdateWorkerTest, FifoInTheInstallationComesBackAfterAFailedScript) {
    // A FIFO with mode 0640.
    ASSERT_EQ(0, ::mkfifo((install + "/data/pipe").c_str(), 0640));
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.remove(installPath .. "/data/pipe"))
    error("failed after removing the pipe")
  end,
  AfterUpdate = function() end,
}))"));
    const auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));
    // Snapshot records a FIFO only as "special", so its type and mode are checked directly.
    struct stat st;
    ASSERT_EQ(0, ::lstat((install + "/data/pipe").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(before, Snapshot(install));
}

TEST_F(UpdateWorkerTest, FailedRestoreKeepsTheBackupWhereTheUserCanFindIt) {
    ServeFailureWhoseRestoreFails();
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_ERROR, L"回滚至旧客户端失败！请尝试手动下载客户端重新安装。\n"));
    // What could be copied back is back.
    EXPECT_EQ("old library", testsupport::ReadFile(install + "/app.dll"));

    // The backup left the temporary folder (deleted at exit) for the user folder.
    std::wstring keptLine;
    for (const LoggerLogInfo& e : Log())
        if (e.text.find(L"旧客户端的备份保存在：") == 0) keptLine = e.text;
    ASSERT_FALSE(keptLine.empty());
    std::string kept = WideToUtf8(keptLine.substr(keptLine.find(L"：") + 1));
    kept.erase(kept.find_last_not_of('\n') + 1);
    // The backup must lie in the user's folder.
    EXPECT_EQ(0u, kept.find(docs + "/Velmora/"));
    EXPECT_EQ("old library", testsupport::ReadFile(kept + "/app.dll"));
    EXPECT_EQ(updatertest::ClientExe(), testsupport::ReadFile(kept + "/Velmora.exe"));
    // Dropping the model removes the temporary folder. The kept backup must survive that.
    model.reset();
    EXPECT_TRUE(Exists(kept + "/data/sub/deep.bin"));
}

// The restore's outcomes as a failed run meets them; the recovery's test runs the same table.
class UpdateWorkerRestoreTest : public UpdateWorkerTest,
                                public ::testing::WithParamInterface<updatertest::RestoreCase> {};

TEST_P(UpdateWorkerRestoreTest, FailedScriptIsUndoneOrItsBackupKept) {
    const updatertest::RestoreCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs another user";
    const std::string expected = root / "expected";
    // The untouched installation is copied first as the expected tree.
    ASSERT_TRUE(CopyDirectory(Utf8ToWide(install), Utf8ToWide(expected), nullptr, nullptr));
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    print("waiting for the test")
    while not io.open(tmpPath .. "/go") do end
    error("failed after the installation changed")
  end,
  AfterUpdate = function() end,
}))"));
    // c.leave changes the installation while the script waits. "go" is created only after that.
    whileRunning = [this, &c] {
        ASSERT_TRUE(log.WaitForText(L"waiting for the test\n"));
        c.leave(install);
        testsupport::WriteFile(platform::NativePath(model->GetTempPath()) + "/UpdatePackage/go",
                               "");
    };
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    // When the case expects a restore, the tree must equal the copy, and each difference is
    // reported on its own.
    if (c.restored) {
        EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));
        std::vector<std::wstring> differences;
        EXPECT_TRUE(SameTree(Utf8ToWide(expected), Utf8ToWide(install), &differences));
        for (const std::wstring& d : differences) ADD_FAILURE() << WideToUtf8(d);
        return;
    }
    // Otherwise the other user's folder must be left as it was, and the backup must be kept and
    // logged.
    EXPECT_TRUE(updatertest::AnotherUsersFolderUntouched(install));
    EXPECT_TRUE(Logged(LOG_TYPE_WARN, L"目标属于另一个用户（uid 1234），不向其中写入：" +
                                          Utf8ToWide(install) + L"\n"));
    EXPECT_TRUE(Logged(LOG_TYPE_ERROR, L"回滚至旧客户端失败！请尝试手动下载客户端重新安装。\n"));
    std::wstring keptLine;
    for (const LoggerLogInfo& e : Log())
        if (e.text.find(L"旧客户端的备份保存在：") == 0) keptLine = e.text;
    ASSERT_FALSE(keptLine.empty());
    std::string kept = WideToUtf8(keptLine.substr(keptLine.find(L"：") + 1));
    kept.erase(kept.find_last_not_of('\n') + 1);
    EXPECT_EQ(updatertest::ClientExe(), testsupport::ReadFile(kept + "/Velmora.exe"));
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateWorkerRestoreTest,
                         ::testing::ValuesIn(updatertest::kRestoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWorkerTest, ScriptWithoutActionsFailsWithoutEndingTheProcess) {
    // This script only prints and never sets up actions.
    ServePackage(Package("print('no actions here')"));
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"客户端回滚成功。\n"));
    // Still here: a second run in the same process starts from an empty temporary folder
    // and downloads again.
    ServePackage(Package(kGoodScript));
    messages.clear();
    RunUpdate();
    EXPECT_EQ(UM_SUCCEEDED, Ending());
    // Both runs downloaded, so the second one did not reuse the first one's files.
    EXPECT_EQ(2u, server.RequestCount());
}

TEST_F(UpdateWorkerTest, StopDuringSlowDownloadCancels) {
    std::string path = root / "big.zip";
    ZipWriter zip = Package(kGoodScript);
    // The filler makes the download long enough to stop partway through.
    zip.AddFile("files/filler.bin", std::string(256 * 1024, 'f'));
    zip.WriteTo(path);
    server.On("/update/pkg.zip",
              Reply::Ok(zip.Bytes(), {{"Content-MD5", Md5Hex(path)}}).Dripping(4096));
    // The server sends 4096-byte pieces with a 5 ms pause after each.
    server.SetDripPause(std::chrono::milliseconds(5));
    auto before = Snapshot(install);
    whileRunning = [this] {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 30 s for real download progress, or for any message numbered at or above
        // UM_SUCCEEDED, which this condition treats as an ending.
        cond.wait_for(lock, std::chrono::seconds(30), [this] {
            for (const Message& m : messages)
                if ((m.msg == UM_PROGRESS && m.wParam > 0) || m.msg >= UM_SUCCEEDED) return true;
            return false;
        });
        // The lock is released before Cancel so the worker's callback can still take it.
        lock.unlock();
        worker->Cancel();
    };
    RunUpdate();
    EXPECT_EQ(UM_CANCELLED, Ending());
    EXPECT_EQ(1, CountEndings());
    EXPECT_FALSE(LoggedPart(L"下载过程中发生错误"));
    // Nothing was extracted.
    for (uint32_t m : Sequence()) EXPECT_NE(UM_EXTRACTING, m);
    EXPECT_EQ(before, Snapshot(install));
}

TEST_F(UpdateWorkerTest, StopAfterExtractionChangesNothing) {
    ServePackage(Package(kGoodScript));
    onMessage = [this](uint32_t m, uint32_t) {
        // Stopping once extraction has finished is too late: the run goes on to succeed.
        if (m == UM_EXTRACTED) worker->Cancel();
    };
    RunUpdate();
    EXPECT_EQ(UM_SUCCEEDED, Ending());
    EXPECT_EQ("new library", testsupport::ReadFile(install + "/app.dll"));
}

TEST_F(UpdateWorkerTest, LockedInstallationFolderFailsTheRun) {
    ServePackage(Package(kGoodScript));
    // Another updater holds the installation.
    const std::string lockFile = InstallLockFile(platform::Utf8ToWide(install));
    ASSERT_FALSE(lockFile.empty());
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    // The child holds an exclusive flock on the lock file for the whole run.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);  // so the read below ends when the test closes its end
        int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        // The child reports 'y' once it holds the lock and 'n' otherwise.
        char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        // _exit ends the child without running the test framework's exit handlers.
        _exit(0);
    }
    char c = 0;
    // The run starts only after the child holds the lock.
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    auto before = Snapshot(install);
    RunUpdate();
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    // The remaining pipe ends are closed.
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);

    EXPECT_EQ(UM_FAILED, Ending());
    EXPECT_TRUE(
        Logged(LOG_TYPE_ERROR, L"尝试锁定升级目录失败！可能有其它的升级程序实例正在运行。\n"));
    EXPECT_EQ(before, Snapshot(install));
}

TEST_F(UpdateWorkerTest, StaleUpdaterCopiesGoButTheRunningProgramStays) {
    // The first two names are expected to go and the last two to stay.
    for (const char* name :
         {"VelmoraUpdate_old.exe", "velmoraupdate-1.2.EXE", "VelmoraUpdater.txt", "Updater.exe"})
        testsupport::WriteFile(install + "/" + name, "stale");
    // A hard link to the running updater's file.
    ASSERT_EQ(0, ::link((install + "/VelmoraUpdate.exe").c_str(),
                        (install + "/VelmoraUpdate2.exe").c_str()));
    // No package is needed: the clean-up is expected even when nothing is updated.
    server.On("/update/pkg.zip", Reply::Status(304, "Not Modified"));
    RunUpdate();
    EXPECT_FALSE(Exists(install + "/VelmoraUpdate_old.exe"));
    EXPECT_FALSE(Exists(install + "/velmoraupdate-1.2.EXE"));
    EXPECT_TRUE(Exists(install + "/VelmoraUpdater.txt"));
    EXPECT_TRUE(Exists(install + "/Updater.exe"));
    EXPECT_TRUE(Exists(install + "/VelmoraUpdate.exe"));
    // Another name for the running program's file is the running program.
    EXPECT_TRUE(Exists(install + "/VelmoraUpdate2.exe"));
}

TEST_F(UpdateWorkerTest, PackageWithoutDigestIsInstalledWithAWarning) {
    // An empty digest sends no Content-MD5 header.
    ServePackage(Package(kGoodScript), std::string());
    RunUpdate();
    EXPECT_EQ(UM_SUCCEEDED, Ending());
    // A 1500 ms pause is expected before the usual 1000 ms one.
    EXPECT_EQ((std::vector<unsigned>{1500, 1000}), sleeps);
    std::vector<LoggerLogInfo> entries = Log();
    bool warned = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The verify line must be followed by a warning rather than the success line.
        if (entries[i].text == L"检验下载的升级包...") {
            ASSERT_LT(i + 1, entries.size());
            EXPECT_EQ(LOG_TYPE_WARN, entries[i + 1].type);
            EXPECT_NE(L"成功！\n\n", entries[i + 1].text);
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
}

// The script of a package whose update fails after it changed a file.
const char* const kFailingScript = R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/app.dll", "wb")); f:write("half"); f:close()
    error("second update failed")
  end,
  AfterUpdate = function() end,
}))";

// A first update leaves a dot-folder and a read-only folder in the temporary folder; the
// second one fails. Its restore must give back the installation the first one made (not
// what the first one removed), and the temporary folder goes at exit.
TEST_F(UpdateWorkerTest, SecondRunRestoresWhatTheFirstLeftEvenAfterDotAndReadOnlyFolders) {
    ZipWriter first = Package(kGoodScript);
    // The package brings a dot-folder and a folder that is made read-only after extraction.
    first.AddFolder(".meta");
    first.AddFile(".meta/info", "package metadata");
    first.AddFolder("locked");
    first.AddFile("locked/inside.txt", "x");
    ServePackage(first);
    const uid_t nobody = kNobody;
    RunAsOrdinaryUser();
    RunUpdate();
    ASSERT_EQ(UM_SUCCEEDED, Ending());
    ASSERT_FALSE(Exists(install + "/obsolete.txt"));
    const std::string tempDir = platform::NativePath(model->GetTempPath());
    ASSERT_TRUE(Exists(tempDir + "/UpdatePackage/.meta/info"));
    // The extracted folder is made read-only; the temporary folder's removal must still get past
    // it.
    ASSERT_EQ(0, ::chmod((tempDir + "/UpdatePackage/locked").c_str(), 0555));
    auto afterFirst = Snapshot(install);

    ServePackage(Package(kFailingScript));
    messages.clear();
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    // Waits for the rollback line before comparing.
    EXPECT_TRUE(log.WaitForText(L"客户端回滚成功。\n"));
    // The tree the first run made comes back, so obsolete.txt stays gone.
    EXPECT_EQ(afterFirst, Snapshot(install));

    // The worker goes first. Then, when running as root, the test thread acts as kNobody while the
    // model is dropped, so the temporary folder is removed with an ordinary user's rights.
    worker.reset();
    if (::geteuid() == 0) {
        setfsgid(nobody);
        setfsuid(nobody);
    }
    model.reset();
    // The test thread gets root's file-system ids back.
    setfsuid(0);
    setfsgid(0);
    EXPECT_FALSE(Exists(tempDir));
}

TEST_F(UpdateWorkerTest, BackupThatCannotBeKeptKeepsTheTemporaryFolderAndStopsNewRuns) {
    // The restore fails, and the user folder cannot take the backup either.
    ServeFailureWhoseRestoreFails([this] {
        // A file in the way stops the backup from being moved to the user folder.
        platform::DeleteTree(docs + "/Velmora");
        testsupport::WriteFile(docs + "/Velmora", "a file in the way");
    });
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    const std::wstring tempDir = model->GetTempPath();
    EXPECT_TRUE(
        Logged(LOG_TYPE_ERROR, L"无法保存旧客户端的备份，备份位于：" + tempDir + L"/Backup\n"));
    EXPECT_TRUE(LoggedPart(L"临时文件夹" + tempDir + L"将被保留"));

    // A new run would empty the folder that holds the only backup: it is refused.
    whileRunning = nullptr;
    ServePackage(Package(kGoodScript));
    messages.clear();
    RunUpdate();
    EXPECT_EQ(UM_FAILED, Ending());
    // The refusal is logged with the backup's path.
    EXPECT_TRUE(log.WaitForText(L"上次回滚失败后旧客户端的备份仍在：" + tempDir + L"/Backup"));
    // The refused run never downloaded.
    EXPECT_EQ(1u, server.RequestCount());

    // The folder outlives the process, backup and all, and the log says where it is.
    worker.reset();
    model.reset();
    // Dropping the model logs where the kept folder stays.
    EXPECT_TRUE(log.WaitForText(L"临时文件夹保留在：" + tempDir + L"\n"));
    EXPECT_EQ("old library", testsupport::ReadFile(WideToUtf8(tempDir) + "/Backup/app.dll"));
    // The kept folder is removed by hand.
    platform::DeleteTree(WideToUtf8(tempDir));
}

TEST_F(UpdateWorkerTest, ExecutableClientStaysExecutableWhenReplaced) {
    ZipWriter zip = Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.copyfile(tmpPath .. "/files/Velmora.exe", installPath .. "/Velmora.exe"))
    assert(os.copyfile(tmpPath .. "/files/helper", installPath .. "/helper"))
  end,
  AfterUpdate = function() end,
}))");
    // Has no Unix mode bits. The worker is expected to leave the replaced client at 0755 anyway.
    zip.AddFile("files/Velmora.exe", "#!/bin/sh\nexit 3\n");  // made on Windows: no mode bits
    // 0100755 is a regular file with mode 0755.
    zip.AddFile("files/helper", "#!/bin/sh\nexit 4\n").UnixMode(0100755);
    ServePackage(zip);
    RunUpdate();
    ASSERT_EQ(UM_SUCCEEDED, Ending());
    for (const char* name : {"/Velmora.exe", "/helper"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat((install + name).c_str(), &st)) << name;
        EXPECT_EQ(0755u, st.st_mode & 07777) << name;
    }
    // std::system returns a wait status, so exit code 3 reads as 3 << 8, which is 768.
    EXPECT_EQ(3 << 8, std::system((install + "/Velmora.exe").c_str()));
}

TEST_F(UpdateWorkerTest, PackageMadeByTheZipToolWithChineseNames) {
    const std::string source = root / "package";
    ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((source + "/文件").c_str(), 0755));
    testsupport::WriteFile(source + "/文件/说明 一.txt", "chinese names");
    testsupport::WriteFile(source + "/install.dat", R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.copyfile(tmpPath .. "/文件/说明 一.txt", installPath .. "/说明.txt"))
  end,
  AfterUpdate = function() end,
}))");
    const std::string zip = root / "made-by-zip.zip";
    // zip runs from inside the source folder, so entry names are relative and carry the non-ASCII
    // names.
    ASSERT_EQ(0, std::system(("cd '" + source + "' && zip -qr '" + zip + "' .").c_str()));
    const std::string bytes = testsupport::ReadFile(zip);
    server.On("/update/pkg.zip", Reply::Ok(bytes, {{"Content-MD5", Md5Hex(zip)}}));
    RunUpdate();
    EXPECT_EQ(UM_SUCCEEDED, Ending());
    EXPECT_EQ("chinese names", testsupport::ReadFile(install + "/说明.txt"));
}

TEST_F(UpdateWorkerTest, TemporaryFolderOutsideGbk) {
    const std::string tempRoot = root / "tmp-\xC3\xB6";  // "ö"
    ASSERT_EQ(0, ::mkdir(tempRoot.c_str(), 0755));
    // The temp variable points at a folder whose name holds a non-ASCII character; ScopedEnv
    // scopes the change.
    testsupport::ScopedEnv temp("temp", tempRoot);
    ServePackage(Package(kGoodScript));
    RunUpdate();
    EXPECT_EQ(UM_SUCCEEDED, Ending());
    // The model's temporary path lies under that folder.
    EXPECT_NE(std::string::npos, platform::NativePath(model->GetTempPath()).find("\xC3\xB6"));
    EXPECT_EQ("new library", testsupport::ReadFile(install + "/app.dll"));
}

TEST_F(UpdateWorkerTest, FailedDownloadFileLeavesTheFileItWasToReplace) {
    // A 404 for the file the script tries to download.
    server.On("/missing.ini", Reply::Status(404, "Not Found"));
    ServePackage(Package(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local ok, err = downloadFile(")" +
                         server.Url("/missing.ini") +
                         R"(", installPath .. "/data/settings.ini")
    assert(not ok)
    print(err)
  end,
  AfterUpdate = function() end,
}))"));
    auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_SUCCEEDED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_INFO, L"404 Not Found\n"));
    // The file the download was meant to replace is unchanged.
    EXPECT_EQ(before, Snapshot(install));
}

TEST_F(UpdateWorkerTest, PackageNamedLikeAWorkFolder) {
    // The URL's last part takes each work folder's name in turn.
    for (const char* name : {"Backup", "UpdatePackage"}) {
        SCOPED_TRACE(name);
        model.reset();
        messages.clear();
        const std::string path = std::string("/update/") + name;
        std::string zipPath = root / "pkg.zip";
        ZipWriter zip = Package(kGoodScript);
        zip.WriteTo(zipPath);
        server.On(path, Reply::Ok(zip.Bytes(), {{"Content-MD5", Md5Hex(zipPath)}}));
        SetServerUrl(server.Url(path));
        RunUpdate();
        EXPECT_EQ(UM_SUCCEEDED, Ending());
        EXPECT_EQ("new library", testsupport::ReadFile(install + "/app.dll"));
        // The changed files are reset so that the next pass starts like the first.
        testsupport::WriteFile(install + "/app.dll", "old library");
        testsupport::WriteFile(install + "/obsolete.txt", "to be removed");
    }
}

TEST_F(UpdateWorkerTest, StopDuringExtractionCancels) {
    ServePackage(Package(kGoodScript));
    onMessage = [this](uint32_t m, uint32_t) {
        // Stopping as extraction starts cancels the run, logs a warning and leaves the
        // installation as it was.
        if (m == UM_EXTRACTING) worker->Cancel();
    };
    auto before = Snapshot(install);
    RunUpdate();
    EXPECT_EQ(UM_CANCELLED, Ending());
    EXPECT_TRUE(Logged(LOG_TYPE_WARN, L"解压操作被用户取消。\n"));
    for (uint32_t m : Sequence()) EXPECT_NE(UM_UPDATING_FILES, m);
    EXPECT_EQ(before, Snapshot(install));
}

}  // namespace
