// The start-up step after an updater was killed: the temporary folders it finds beside its own
// and what it does with each (the real program killed inside its script: the window test).
#include "updater/update_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "log_capture.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "restore_cases.h"
#include "sample_installation.h"
#include "temp_dir.h"
#include "updater/directory_utils.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

// The names the model gives its temporary folders.
const std::string kKilledName = "VelmoraUpdate_0123456789abcdef0123456789abcdef";
const std::string kOtherName = "VelmoraUpdate_fedcba9876543210fedcba9876543210";

class UpdateRecoveryTest : public ::testing::Test, public updatertest::SampleInstallation {
public:
    void SetUp() override {
        WriteFile(install + "/readme.txt", "version 5.1\n");
        WriteFile(install + "/settings.ini", "[a]\nb=1\n");
        SetArgs({});
    }

    // A temporary folder as an updater killed inside the script leaves it: its mark, the backup
    // of the installation `owner` as it is now and the record naming it; then the script's
    // changes (when `owner` is our installation).
    void LeaveKilledUpdate(const std::string& owner, const std::string& folder) {
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_TRUE(MarkTempDir(W(folder)));
        ASSERT_TRUE(CopyDirectory(W(owner), W(folder + "/Backup"), nullptr, nullptr));
        ASSERT_TRUE(RecordBackupOwner(W(folder), W(owner)));
        if (owner != install) return;
        WriteFile(install + "/readme.txt", "half-");
        ASSERT_EQ(0, ::unlink((install + "/settings.ini").c_str()));
    }
    void LeaveKilledUpdate(const std::string& owner) { LeaveKilledUpdate(owner, killed); }

    void Recover() {
        UpdateModel model;
        RecoverInterruptedUpdates(model);
    }

    // The names in a folder that begin with "UpdateBackup_".
    static std::string SavedBackups(const std::string& folder) {
        std::string names;
        std::vector<platform::FolderEntry> entries;
        platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.Valid()) platform::ListEntries(fd.Get(), entries);
        for (const platform::FolderEntry& e : entries)
            if (e.name.rfind("UpdateBackup_", 0) == 0) names += e.name + "\n";
        return names;
    }

    // Everything logged so far has reached the capture.
    void Settle() {
        const std::wstring line = platform::WFormat(L"~settled %d\n", ++settled);
        GetLogger()->LogDebug(L"%s", line);
        ASSERT_TRUE(log.WaitForText(line));
    }
    int settled = 0;
    // Whether an entry (from the `from`th on) holds `part`.
    bool LoggedPart(const std::wstring& part, size_t from = 0) {
        const std::vector<std::wstring> texts = log.Texts();
        for (size_t i = from; i < texts.size(); ++i)
            if (texts[i].find(part) != std::wstring::npos) return true;
        return false;
    }

    const std::string killed = temp + "/" + kKilledName;
    const std::string mark = install + "/." + kKilledName;
    updatertest::LogCapture log{GetLogger(), L"~recovery-test"};
};

TEST_F(UpdateRecoveryTest, OurInstallationIsRestoredAndTheFolderRemoved) {
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(install));
    ASSERT_TRUE(Exists(mark));
    Recover();
    EXPECT_EQ("version 5.1\n", ReadFile(install + "/readme.txt"));
    EXPECT_EQ("[a]\nb=1\n", ReadFile(install + "/settings.ini"));
    EXPECT_FALSE(Exists(killed));
    EXPECT_FALSE(Exists(mark));
    EXPECT_TRUE(log.WaitForText(L"已恢复上次升级前的客户端。\n"));
    EXPECT_TRUE(LoggedPart(L"上次升级未完成，先从它的备份恢复客户端：" + W(killed) + L"/Backup"));
}

// The script had removed the client when it was killed: the start that finds no client still
// restores the installation, and then knows it as its installation.
TEST_F(UpdateRecoveryTest, InstallationWithoutItsClientIsRestoredToo) {
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(install));
    ASSERT_EQ(0, ::unlink((install + "/Velmora.exe").c_str()));
    UpdateModel model;
    ASSERT_EQ(L"", model.GetInstallPath());
    RecoverInterruptedUpdates(model);
    EXPECT_EQ(updatertest::ClientExe(), ReadFile(install + "/Velmora.exe"));
    EXPECT_EQ("version 5.1\n", ReadFile(install + "/readme.txt"));
    EXPECT_EQ(W(install), model.GetInstallPath());
    EXPECT_FALSE(Exists(killed));
}

// A backup goes back only into the very installation the killed run changed, as the kill left
// it. Anything else keeps the installation as it is; the backup goes to the user's folder and
// the log says why and where.
TEST_F(UpdateRecoveryTest, BackupGoesBackOnlyIntoTheInstallationAsTheKillLeftIt) {
    // Long enough after the kill for a change to be no longer the killed run's own.
    auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); };
    // Another folder in the installation's place, with what the installation held.
    auto replaceByACopy = [](UpdateRecoveryTest& t) {
        const std::string old = t.root / "old";
        ASSERT_EQ(0, ::rename(t.install.c_str(), old.c_str()));
        ASSERT_EQ(0, ::mkdir(t.install.c_str(), 0755));
        ASSERT_TRUE(CopyDirectory(W(old), W(t.install), nullptr, nullptr));
        ASSERT_EQ(0, ::mkdir(t.mark.c_str(), 0700));
    };
    struct Case {
        const char* name;
        std::function<void(UpdateRecoveryTest&)> afterTheKill;
        bool restored;
        std::string installedAt;  // where the updater now runs, "" for the installation
    } cases[] = {
        {"as the kill left it", [](auto&) {}, true, ""},
        {"moved, and the updater started from its new place",
         [](auto& t) { ASSERT_EQ(0, ::rename(t.install.c_str(), (t.root / "moved").c_str())); },
         true, "moved"},
        {"removed and installed afresh, with a file of the user's",
         [&](auto& t) {
             later();
             ASSERT_TRUE(platform::DeleteTree(t.install));
             ASSERT_EQ(0, ::mkdir(t.install.c_str(), 0755));
             WriteFile(t.install + "/Velmora.exe", updatertest::ClientExe());
             WriteFile(t.install + "/readme.txt", "fresh");
             WriteFile(t.install + "/mine.txt", "the user's");
         },
         false, ""},
        {"replaced by the killed run itself", replaceByACopy, true, ""},
        {"removed by the killed run itself",
         [](auto& t) { ASSERT_TRUE(platform::DeleteTree(t.install)); }, true, ""},
        {"removed later",
         [&](auto& t) {
             later();
             ASSERT_TRUE(platform::DeleteTree(t.install));
         },
         false, ""},
        {"replaced by a copy later, mark and all",
         [&](auto& t) {
             later();
             replaceByACopy(t);
         },
         false, ""},
        {"mark removed later",
         [&](auto& t) {
             later();
             ASSERT_EQ(0, ::rmdir(t.mark.c_str()));
         },
         false, ""},
        {"record of an earlier updater, a path alone",
         [](auto& t) { WriteFile(t.killed + "/BackupOf", t.install); }, false, ""},
        {"a file added later",
         [&](auto& t) {
             later();
             WriteFile(t.install + "/mine.txt", "the user's");
         },
         false, ""},
        {"a file removed later",
         [&](auto& t) {
             later();
             ASSERT_EQ(0, ::unlink((t.install + "/Velmora.exe").c_str()));
         },
         false, ""},
        {"a file rewritten in place later",
         [&](auto& t) {
             later();
             WriteFile(t.install + "/readme.txt", "edited");
         },
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::DeleteTree(install);
        platform::DeleteTree(root / "moved");
        platform::DeleteTree(root / "old");
        platform::DeleteTree(killed);
        platform::DeleteTree(docs + "/Velmora");
        ASSERT_EQ(0, ::mkdir((docs + "/Velmora").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(install.c_str(), 0755));
        WriteFile(install + "/Velmora.exe", updatertest::ClientExe());
        WriteFile(install + "/readme.txt", "version 5.1\n");
        WriteFile(install + "/settings.ini", "[a]\nb=1\n");
        ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(install));
        ASSERT_NO_FATAL_FAILURE(c.afterTheKill(*this));
        const std::string at = c.installedAt.empty() ? install : root / c.installedAt;
        platform::SetProgramPathOverride(at + "/VelmoraAutoUpdate");
        const std::string readme = ReadFile(at + "/readme.txt");
        const size_t logged = log.Texts().size();

        Recover();
        ASSERT_NO_FATAL_FAILURE(Settle());
        EXPECT_FALSE(Exists(killed));
        if (c.restored) {
            EXPECT_FALSE(Exists(at + "/." + kKilledName));
            EXPECT_EQ("version 5.1\n", ReadFile(at + "/readme.txt"));
            EXPECT_EQ("[a]\nb=1\n", ReadFile(at + "/settings.ini"));
            EXPECT_EQ("", SavedBackups(docs + "/Velmora"));
        } else {
            EXPECT_EQ(readme, ReadFile(at + "/readme.txt"));
            EXPECT_FALSE(Exists(at + "/settings.ini"));
            EXPECT_FALSE(LoggedPart(L"已恢复上次升级前的客户端", logged));
            EXPECT_TRUE(LoggedPart(L"上次升级中断后客户端已被重新安装、替换或修改", logged) ||
                        LoggedPart(L"已被移走、删除或重新安装", logged) ||
                        LoggedPart(L"不能说明备份属于哪个客户端", logged));
            EXPECT_TRUE(LoggedPart(L"旧客户端的备份保存在：" + W(docs) + L"/Velmora/UpdateBackup_",
                                   logged));
            const std::string saved = SavedBackups(docs + "/Velmora");
            EXPECT_NE("", saved);
            if (!saved.empty()) {
                EXPECT_EQ("version 5.1\n",
                          ReadFile(docs + "/Velmora/" + saved.substr(0, saved.size() - 1) +
                                   "/readme.txt"));
            }
        }
        if (c.name == std::string("removed and installed afresh, with a file of the user's")) {
            EXPECT_EQ("the user's", ReadFile(install + "/mine.txt"));
        }
    }
}

// The backup of another installation: while that installation stands as its run left it, it
// waits for that installation's updater, and the log says where it is; once that installation
// was moved or removed, nobody can restore it, so it goes to the user's folder.
TEST_F(UpdateRecoveryTest, AnotherInstallationsBackupIsNamedAndKeptUntilNobodyCanTakeIt) {
    const std::string elsewhere = root / "elsewhere", moved = root / "moved-away";
    for (const std::string& dir : {elsewhere, moved}) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        WriteFile(dir + "/readme.txt", "other client");
    }
    const std::string waiting = temp + "/" + kOtherName;
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(elsewhere, waiting));
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(moved));
    ASSERT_EQ(0, ::rename(moved.c_str(), (root / "new-place").c_str()));

    Recover();
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ("version 5.1\n", ReadFile(install + "/readme.txt"));
    EXPECT_EQ("other client", ReadFile(waiting + "/Backup/readme.txt"));
    EXPECT_TRUE(LoggedPart(L"客户端" + W(elsewhere) + L"的上次升级未完成，它的备份在：" +
                           W(waiting) + L"/Backup\n"));

    EXPECT_FALSE(Exists(killed));
    EXPECT_TRUE(LoggedPart(L"客户端" + W(moved) + L"的上次升级未完成，该客户端已被移走"));
    const std::string saved = SavedBackups(docs + "/Velmora");
    ASSERT_NE("", saved);
    EXPECT_EQ("other client",
              ReadFile(docs + "/Velmora/" + saved.substr(0, saved.size() - 1) + "/readme.txt"));
}

// A backup that cannot be put back (a dot-folder of the installation stands where one of its
// files belongs) goes to the user's folder; the temporary folder goes.
TEST_F(UpdateRecoveryTest, BackupThatCannotBeRestoredIsSavedForTheUser) {
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(install));
    WriteFile(killed + "/Backup/.spoiler", "file");
    ASSERT_EQ(0, ::mkdir((install + "/.spoiler").c_str(), 0755));
    Recover();
    EXPECT_TRUE(log.WaitForText(L"回滚至旧客户端失败！请尝试手动下载客户端重新安装。\n"));
    EXPECT_TRUE(LoggedPart(L"旧客户端的备份保存在：" + W(docs) + L"/Velmora/UpdateBackup_"));
    EXPECT_FALSE(Exists(killed));
    EXPECT_FALSE(Exists(mark));
    EXPECT_EQ("version 5.1\n", ReadFile(install + "/readme.txt"));
}

// Only what the updater made goes: a folder of its name and mark, of this user, that no
// running updater holds. A user's folders that merely share the prefix stay (an empty one of
// the updater's own name holds nothing to lose).
TEST_F(UpdateRecoveryTest, OnlyTheUpdatersOwnUnlockedFoldersGo) {
    ASSERT_EQ(0, ::mkdir(killed.c_str(), 0700));
    ASSERT_TRUE(MarkTempDir(W(killed)));
    ASSERT_TRUE(RecordBackupOwner(W(killed), W(install)));
    const std::string orphan = temp + "/" + kOtherName,
                      running = temp + "/VelmoraUpdate_00000000000000000000000000000000",
                      foreign = temp + "/VelmoraUpdate_11111111111111111111111111111111",
                      notes = temp + "/VelmoraUpdate_notes",
                      unmarked = temp + "/VelmoraUpdate_22222222222222222222222222222222",
                      empty = temp + "/VelmoraUpdate_33333333333333333333333333333333";
    for (const std::string& dir : {orphan, running, foreign, notes, unmarked, empty})
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    for (const std::string& dir : {orphan, running, foreign}) ASSERT_TRUE(MarkTempDir(W(dir)));
    for (const std::string& dir : {orphan, running, foreign, notes, unmarked})
        WriteFile(dir + "/leftover", "x");
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
    }
    platform::UniqueFd lock(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, ::flock(lock.Get(), LOCK_EX | LOCK_NB));
    Recover();
    EXPECT_FALSE(Exists(orphan));
    EXPECT_FALSE(Exists(killed));
    EXPECT_FALSE(Exists(empty));
    EXPECT_FALSE(Exists(mark));
    EXPECT_EQ("", SavedBackups(docs + "/Velmora")) << "no restore was tried";
    EXPECT_TRUE(Exists(running + "/leftover"));
    EXPECT_EQ("x", ReadFile(notes + "/leftover"));
    EXPECT_EQ("x", ReadFile(unmarked + "/leftover"));
    if (asRoot) {
        EXPECT_TRUE(Exists(foreign + "/leftover"));
    }
}

// The restore's outcomes as the start after a killed update meets them; the worker's test runs
// the same table.
class UpdateRecoveryRestoreTest : public UpdateRecoveryTest,
                                  public ::testing::WithParamInterface<updatertest::RestoreCase> {};

TEST_P(UpdateRecoveryRestoreTest, KilledUpdateIsUndoneOrItsBackupKept) {
    const updatertest::RestoreCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs another user";
    const std::string expected = root / "expected";
    ASSERT_TRUE(CopyDirectory(W(install), W(expected), nullptr, nullptr));
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(install));
    c.leave(install);
    Recover();
    GetLogger()->LogInfo(L"~recovered~");  // every line of the recovery comes before it
    ASSERT_TRUE(log.WaitForText(L"~recovered~"));
    if (c.restored) {
        EXPECT_TRUE(LoggedPart(L"已恢复上次升级前的客户端。\n"));
        std::vector<std::wstring> differences;
        EXPECT_TRUE(SameTree(W(expected), W(install), &differences));
        for (const std::wstring& d : differences) ADD_FAILURE() << platform::WideToUtf8(d);
        return;
    }
    EXPECT_TRUE(updatertest::AnotherUsersFolderUntouched(install));
    EXPECT_FALSE(LoggedPart(L"已恢复上次升级前的客户端。"));
    EXPECT_TRUE(SavedBackups(docs + "/Velmora") != "" ||
                ReadFile(killed + "/Backup/Velmora.exe") == updatertest::ClientExe());
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateRecoveryRestoreTest,
                         ::testing::ValuesIn(updatertest::kRestoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
