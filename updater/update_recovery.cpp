#include "updater/update_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "updater/directory_utils.h"
#include "updater/restore.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"
#include "updater/update_worker.h"

namespace {

constexpr char kTempPrefix[] = "VelmoraUpdate_";

std::string Native(const std::wstring& path) { return platform::NativePath(path); }

bool PathExists(const std::wstring& path) {
    struct stat st;
    return ::lstat(Native(path).c_str(), &st) == 0;
}

std::wstring TimeStamp() {
    std::time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return platform::WFormat(L"%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The installation the folder's backup belongs to; false when it holds no record.
bool ReadBackupOwner(const std::wstring& tempDir, std::string& installDir) {
    platform::UniqueFd fd(
        ::open(Native(tempDir + BACKUP_RECORD).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.Valid() && platform::ReadToEnd(fd.Get(), installDir) == 0 && !installDir.empty();
}

// Restores `installDir` from the backup an interrupted update left in `tempDir`. True when the
// folder may go: the installation is restored, or its backup was saved elsewhere.
bool RestoreInterrupted(UpdateModel& model, const std::wstring& installDir,
                        const std::wstring& tempDir) {
    auto logger = GetLogger();
    const std::wstring backupPath = tempDir + BACKUP_DIR;
    logger->LogWarn(L"上次升级未完成，先从它的备份恢复客户端：%s\n", backupPath);
    bool restored = false;
    try {
        // Without its client no updater works on the installation, and there is nothing to lock
        // it through.
        std::optional<InstallDirLock> lock;
        if (!model.GetInstallPath().empty()) lock.emplace(&model);
        restored = RestoreInstallation(backupPath, installDir);
    } catch (const std::exception& e) {
        logger->LogError(L"%s", AnsiToWide(e.what()));
        return false;  // another updater works on the installation: the backup waits
    }
    if (restored) {
        logger->LogOk(L"已恢复上次升级前的客户端。\n");
        return true;
    }
    logger->LogError(L"回滚至旧客户端失败！请尝试手动下载客户端重新安装。\n");
    std::wstring base = model.GetUserPath();
    if (base.empty()) base = platform::Utf8ToWide(platform::TempDir());
    return SaveBackupAfterFailedRestore(backupPath, base);
}

}  // namespace

bool RecordBackupOwner(const std::wstring& tempDir, const std::wstring& installDir) {
    const std::string record = Native(tempDir + BACKUP_RECORD);
    const std::string beside = record + ".new";
    ::unlink(beside.c_str());
    platform::UniqueFd fd(
        ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const bool written = fd.Valid() && platform::WriteAll(fd.Get(), Native(installDir)) &&
                         fd.Close() && ::rename(beside.c_str(), record.c_str()) == 0;
    if (!written) ::unlink(beside.c_str());
    return written;
}

void ForgetBackupOwner(const std::wstring& tempDir) {
    ::unlink(Native(tempDir + BACKUP_RECORD).c_str());
}

bool SaveBackupAfterFailedRestore(const std::wstring& backupPath, const std::wstring& base) {
    auto logger = GetLogger();
    std::wstring target = base + L"/UpdateBackup_" + TimeStamp();
    for (int n = 1; PathExists(target); ++n)
        target = base + L"/UpdateBackup_" + TimeStamp() + platform::WFormat(L"_%d", n);

    CreateDirectoryTree(base);
    bool kept = ::rename(Native(backupPath).c_str(), Native(target).c_str()) == 0;
    if (!kept) kept = CopyDirectory(backupPath, target, nullptr, nullptr);
    if (kept) {
        logger->LogError(L"旧客户端的备份保存在：%s\n", target);
        return true;
    }
    logger->LogError(L"无法保存旧客户端的备份，备份位于：%s\n", backupPath);
    return false;
}

void RecoverInterruptedUpdates(UpdateModel& model) {
    const std::string tempRoot = platform::TempDir();
    const std::string own = Native(model.GetTempPath());
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(tempRoot.c_str()), ::closedir);
        if (!listing) return;
        while (struct dirent* e = ::readdir(listing.get()))
            if (std::string(e->d_name).rfind(kTempPrefix, 0) == 0) names.push_back(e->d_name);
    }
    // The installation is the program's own folder, whether or not the killed script left the
    // client in it.
    const std::string installDir = platform::ProgramDir();
    for (const std::string& name : names) {
        const std::string path = tempRoot + "/" + name;
        if (path == own) continue;
        platform::UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Another user's folder is not ours to judge; a locked one belongs to a running updater.
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() ||
            ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        const std::wstring folder = platform::Utf8ToWide(path);
        std::string owner;
        // A record without its backup (saved elsewhere before the record went) names nothing.
        if (ReadBackupOwner(folder, owner) && PathExists(folder + BACKUP_DIR)) {
            // Another installation's backup waits for that installation's updater.
            if (installDir.empty() || owner != installDir) continue;
            if (!RestoreInterrupted(model, platform::Utf8ToWide(installDir), folder)) continue;
            model.RefreshInstallPath();
        }
        DeleteOwnFolder(folder);
    }
}
