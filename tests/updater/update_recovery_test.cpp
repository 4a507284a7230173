// The start-up step after an updater was killed: the temporary folders it finds beside its own
// and what it does with each (the real program killed inside its script: the window test).
#include "updater/update_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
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

class UpdateRecoveryTest : public ::testing::Test, public updatertest::SampleInstallation {
protected:
    void SetUp() override {
        WriteFile(install + "/readme.txt", "version 5.1\n");
        WriteFile(install + "/settings.ini", "[a]\nb=1\n");
        SetArgs({});
    }

    // A temporary folder as an updater killed inside the script leaves it: the backup of the
    // installation as it is now and the record naming `owner`; then the script's changes.
    void LeaveKilledUpdate(const std::string& owner) {
        ASSERT_EQ(0, ::mkdir(killed.c_str(), 0700));
        ASSERT_TRUE(CopyDirectory(W(install), W(killed + "/Backup"), nullptr, nullptr));
        ASSERT_TRUE(RecordBackupOwner(W(killed), W(owner)));
        WriteFile(install + "/readme.txt", "half-");
        ASSERT_EQ(0, ::unlink((install + "/settings.ini").c_str()));
    }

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

    bool LoggedPart(const std::wstring& part) {
        for (const std::wstring& text : log.Texts())
            if (text.find(part) != std::wstring::npos) return true;
        return false;
    }

    const std::string killed = temp + "/VelmoraUpdate_killed";
    updatertest::LogCapture log{GetLogger(), L"~recovery-test"};
};

TEST_F(UpdateRecoveryTest, OurInstallationIsRestoredAndTheFolderRemoved) {
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(install));
    Recover();
    EXPECT_EQ("version 5.1\n", ReadFile(install + "/readme.txt"));
    EXPECT_EQ("[a]\nb=1\n", ReadFile(install + "/settings.ini"));
    EXPECT_FALSE(Exists(killed));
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

TEST_F(UpdateRecoveryTest, AnotherInstallationsBackupWaitsForItsOwnUpdater) {
    ASSERT_NO_FATAL_FAILURE(LeaveKilledUpdate(root / "elsewhere"));
    Recover();
    EXPECT_EQ("half-", ReadFile(install + "/readme.txt"));
    EXPECT_EQ("version 5.1\n", ReadFile(killed + "/Backup/readme.txt"));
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
    EXPECT_EQ("version 5.1\n", ReadFile(install + "/readme.txt"));
}

// Folders of another user, and a record-less folder whose updater still holds its lock, stay;
// a folder nobody holds goes when it holds no record, or a record without its backup.
TEST_F(UpdateRecoveryTest, OnlyOurOwnUnlockedFoldersGo) {
    ASSERT_EQ(0, ::mkdir(killed.c_str(), 0700));
    ASSERT_TRUE(RecordBackupOwner(W(killed), W(install)));
    const std::string orphan = temp + "/VelmoraUpdate_orphan";
    const std::string running = temp + "/VelmoraUpdate_running";
    const std::string foreign = temp + "/VelmoraUpdate_foreign";
    for (const std::string& dir : {orphan, running, foreign}) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        WriteFile(dir + "/leftover", "x");
    }
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
    }
    platform::UniqueFd lock(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, ::flock(lock.Get(), LOCK_EX | LOCK_NB));
    Recover();
    EXPECT_FALSE(Exists(orphan));
    EXPECT_FALSE(Exists(killed));
    EXPECT_EQ("", SavedBackups(docs + "/Velmora")) << "no restore was tried";
    EXPECT_TRUE(Exists(running + "/leftover"));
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
