#include "updater/update_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "updater/directory_utils.h"
#include "updater/restore.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"

namespace {

constexpr char kTempPrefix[] = "VelmoraUpdate_";
// The first field of a record: what follows it is this layout. An earlier updater's record
// held the path alone.
constexpr char kRecordTag[] = "VelmoraAutoUpdate backup record 2";
// How often a living updater renews its record, and how much later than the last renewal a
// change may still be its own (its last changes before the kill, a renewal held up on a busy
// machine).
constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(200);
constexpr long kHeartbeatSlackNs = 1000L * 1000 * 1000;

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

// "VelmoraUpdate_" and 32 lower-case hexadecimal digits, as the model names its folders.
bool IsTempFolderName(const std::string& name) {
    const size_t prefix = sizeof kTempPrefix - 1;
    if (name.size() != prefix + 32 || name.compare(0, prefix, kTempPrefix) != 0) return false;
    for (size_t i = prefix; i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

int OpenFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct BackupRecord {
    std::string installDir;
    dev_t device = 0;
    ino_t inode = 0;
    std::string mark;            // the dot-folder left in the installation
    struct timespec renewed {};  // the last sign that its updater was at work
};

// The record in the folder: nullopt when there is none, or when it does not tell its
// installation apart (as an earlier updater's record, which held a path alone).
std::optional<BackupRecord> ReadBackupRecord(const std::wstring& tempDir) {
    platform::UniqueFd fd(
        ::open(Native(tempDir + BACKUP_RECORD).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || platform::ReadToEnd(fd.Get(), text) != 0 ||
        text.empty())
        return std::nullopt;
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t end = text.find('\0', start);
        fields.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    unsigned long long device = 0, inode = 0;
    if (fields.size() != 5 || fields[0] != kRecordTag ||
        std::sscanf(fields[1].c_str(), "%llu", &device) != 1 ||
        std::sscanf(fields[2].c_str(), "%llu", &inode) != 1 || fields[3].size() < 2 ||
        fields[3][0] != '.' || fields[3].find('/') != std::string::npos || fields[4].empty())
        return std::nullopt;
    BackupRecord record;
    record.device = static_cast<dev_t>(device);
    record.inode = static_cast<ino_t>(inode);
    record.mark = fields[3];
    record.installDir = fields[4];
    record.renewed = st.st_mtim;
    return record;
}

// Whether the open folder is the installation the record names: the same folder, with the
// mark still in it.
bool IsRecordedInstallation(int dirFd, const BackupRecord& record) {
    struct stat st;
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0 || st.st_dev != record.device ||
        st.st_ino != record.inode)
        return false;
    return ::fstatat(dirFd, record.mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

// Runs `change` on the open folder; when that is refused for want of write permission on a
// folder of ours, runs it again with the owner's write bit given for the moment, as the
// restore does with the read-only folders of an installation.
int WithWritePermission(int dirFd, const std::function<int()>& change) {
    const int result = change();
    struct stat st;
    if (result == 0 || errno != EACCES || ::fstat(dirFd, &st) != 0 || (st.st_mode & S_IWUSR) != 0 ||
        ::fchmod(dirFd, (st.st_mode & 07777) | S_IWUSR) != 0)
        return result;
    const int again = change();
    const int err = errno;
    ::fchmod(dirFd, st.st_mode & 07777);
    errno = err;
    return again;
}

bool Later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The first entry below the open folder (dot-folders left out, as every walk of the
// installation leaves them) whose status changed after `limit`, or that cannot be looked at;
// "" when there is none.
std::string ChangedAfter(int dirFd, const std::string& path, const struct timespec& limit) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListEntries(dirFd, entries)) return path;
    for (const platform::FolderEntry& e : entries) {
        if (platform::IsDotFolder(e)) continue;
        const std::string child = path + "/" + e.name;
        struct stat st;
        if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            Later(st.st_ctim, limit))
            return child;
        if (!S_ISDIR(st.st_mode)) continue;
        platform::UniqueFd sub(
            ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Valid()) return child;
        const std::string found = ChangedAfter(sub.Get(), child, limit);
        if (!found.empty()) return found;
    }
    return std::string();
}

// The last moment a change may have been the killed run's own: its last sign of life, and a
// little more.
struct timespec ChangeLimit(const BackupRecord& record) {
    struct timespec limit = record.renewed;
    limit.tv_nsec += kHeartbeatSlackNs;
    limit.tv_sec += limit.tv_nsec / 1000000000L;
    limit.tv_nsec %= 1000000000L;
    return limit;
}

// What changed in the installation after its updater's last sign of life; "" when nothing did.
// The recorded folder itself counts by its modification time (moving it is no change), another
// folder in its place by its status-change time (when it was put there).
std::string ChangedSinceTheKill(int dirFd, const std::string& path, const BackupRecord& record,
                                bool folderPutThere) {
    const struct timespec limit = ChangeLimit(record);
    struct stat st;
    if (::fstat(dirFd, &st) != 0 || Later(folderPutThere ? st.st_ctim : st.st_mtim, limit))
        return path;
    return ChangedAfter(dirFd, path, limit);
}

// Whether no folder stands at `path` as the killed run left it: nothing, or something of ours
// that is no folder, put there while the run still lived, in a parent folder unchanged since (a
// script may remove the installation folder before it fails). Anything later may be the user's
// moving or removing it, and is never restored over.
bool FolderGoneWithTheKilledRun(const std::string& path, const BackupRecord& record) {
    const struct timespec limit = ChangeLimit(record);
    struct stat st;
    if (::stat(ParentOf(path).c_str(), &st) != 0 || Later(st.st_mtim, limit)) return false;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return !S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !Later(st.st_ctim, limit);
}

void RemoveMark(int dirFd, const std::string& mark) {
    if (dirFd < 0 || mark.empty()) return;
    WithWritePermission(dirFd, [&] { return ::unlinkat(dirFd, mark.c_str(), AT_REMOVEDIR); });
}

// Where a backup that no restore takes goes: the user's folder, else the temporary root.
std::wstring BackupSaveBase(const UpdateModel& model) {
    std::wstring base = model.GetUserPath();
    return base.empty() ? model.GetTempRoot() : base;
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
    return SaveBackupAfterFailedRestore(backupPath, BackupSaveBase(model));
}

// The backup an interrupted update left in `tempDir`, with its record. True when the folder
// may go: the backup was restored, or saved where the user can find it.
bool DealWithInterrupted(UpdateModel& model, const std::string& installDir, int installFd,
                         const std::wstring& tempDir) {
    auto logger = GetLogger();
    const std::wstring backupPath = tempDir + BACKUP_DIR;
    const std::wstring base = BackupSaveBase(model);
    const std::optional<BackupRecord> record = ReadBackupRecord(tempDir);
    if (!record) {
        logger->LogWarn(
            L"上次升级未完成，但记录不能说明备份属于哪个客户端，不用它恢复任何客户端。\n");
        return SaveBackupAfterFailedRestore(backupPath, base);
    }
    const std::wstring recorded = platform::Utf8ToWide(record->installDir);

    const auto restore = [&] {
        // A restore killed in its turn is taken up again at the next start.
        RecordHeartbeat heartbeat(tempDir);
        return RestoreInterrupted(model, platform::Utf8ToWide(installDir), tempDir);
    };
    // Our installation is the recorded folder, wherever it now is, or the folder at the recorded
    // path when the killed run itself put it there (a script may replace the whole folder).
    const bool recordedFolder = IsRecordedInstallation(installFd, *record);
    if (recordedFolder || (installFd >= 0 && record->installDir == installDir)) {
        const std::string changed =
            ChangedSinceTheKill(installFd, installDir, *record, !recordedFolder);
        if (!changed.empty()) {
            logger->LogWarn(
                L"上次升级中断后客户端已被重新安装、替换或修改（%s），不用上次的备份覆盖它。\n",
                platform::Utf8ToWide(changed));
            if (!SaveBackupAfterFailedRestore(backupPath, base)) return false;
            if (recordedFolder) RemoveMark(installFd, record->mark);
            return true;
        }
        if (!restore()) return false;
        RemoveMark(installFd, record->mark);
        model.RefreshInstallPath();
        return true;
    }
    if (installFd < 0 && record->installDir == installDir &&
        FolderGoneWithTheKilledRun(installDir, *record)) {
        if (!restore()) return false;
        model.RefreshInstallPath();
        return true;
    }

    platform::UniqueFd other(OpenFolder(record->installDir));
    if (IsRecordedInstallation(other.Get(), *record)) {
        // That installation's own updater restores it.
        logger->LogWarn(L"客户端%s的上次升级未完成，它的备份在：%s\n", recorded, backupPath);
        return false;
    }
    logger->LogWarn(
        L"客户端%s的上次升级未完成，该客户端已被移走、删除或重新安装，"
        L"不用它的备份恢复任何客户端。\n",
        recorded);
    return SaveBackupAfterFailedRestore(backupPath, base);
}

}  // namespace

bool RecordBackupOwner(const std::wstring& tempDir, const std::wstring& installDir) {
    const std::string install = Native(installDir);
    platform::UniqueFd installFd(OpenFolder(install));
    struct stat st;
    if (!installFd.Valid() || ::fstat(installFd.Get(), &st) != 0) return false;
    const std::string mark = "." + NameOf(Native(tempDir));
    if (WithWritePermission(installFd.Get(),
                            [&] { return ::mkdirat(installFd.Get(), mark.c_str(), 0700); }) != 0 &&
        errno != EEXIST)
        return false;

    std::string text = kRecordTag;
    text += '\0';
    text += std::to_string(static_cast<unsigned long long>(st.st_dev));
    text += '\0';
    text += std::to_string(static_cast<unsigned long long>(st.st_ino));
    text += '\0';
    text += mark;
    text += '\0';
    text += install;

    const std::string record = Native(tempDir + BACKUP_RECORD);
    const std::string beside = record + ".new";
    ::unlink(beside.c_str());
    platform::UniqueFd fd(
        ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const bool written = fd.Valid() && platform::WriteAll(fd.Get(), text) && fd.Close() &&
                         ::rename(beside.c_str(), record.c_str()) == 0;
    if (!written) {
        ::unlink(beside.c_str());
        RemoveMark(installFd.Get(), mark);
    }
    return written;
}

void ForgetBackupOwner(const std::wstring& tempDir) {
    const std::optional<BackupRecord> record = ReadBackupRecord(tempDir);
    // The record goes first: a mark without a record stands for nothing.
    ::unlink(Native(tempDir + BACKUP_RECORD).c_str());
    if (!record) return;
    platform::UniqueFd installFd(OpenFolder(record->installDir));
    if (IsRecordedInstallation(installFd.Get(), *record)) RemoveMark(installFd.Get(), record->mark);
}

RecordHeartbeat::RecordHeartbeat(const std::wstring& tempDir)
    : m_fd(::open(Native(tempDir + BACKUP_RECORD).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    if (m_fd < 0) return;
    ::futimens(m_fd, nullptr);
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, kHeartbeatPeriod, [this] { return m_stop; }))
            ::futimens(m_fd, nullptr);
    });
}

RecordHeartbeat::~RecordHeartbeat() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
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
    auto logger = GetLogger();
    const std::wstring passedOver = model.TempRootPassedOver();
    if (!passedOver.empty())
        logger->LogWarn(L"其他用户可以修改%s，临时文件夹改放在：%s\n", passedOver,
                        model.GetTempRoot());

    const std::string tempRoot = Native(model.GetTempRoot());
    const std::string own = Native(model.GetTempPath());
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(tempRoot.c_str()), ::closedir);
        if (!listing) return;
        while (struct dirent* e = ::readdir(listing.get()))
            if (IsTempFolderName(e->d_name)) names.push_back(e->d_name);
    }
    // The installation is the program's own folder, whether or not the killed script left the
    // client in it.
    const std::string installDir = platform::ProgramDir();
    platform::UniqueFd installFd(installDir.empty() ? -1 : OpenFolder(installDir));
    for (const std::string& name : names) {
        const std::string path = tempRoot + "/" + name;
        if (path == own) continue;
        platform::UniqueFd fd(OpenFolder(path));
        struct stat st;
        // Another user's folder is not ours to judge; a locked one belongs to a running updater.
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() ||
            ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        const std::wstring folder = platform::Utf8ToWide(path);
        const bool hasRecord = PathExists(folder + BACKUP_RECORD);
        // Only what the updater made goes; an empty folder of that name is nothing to keep.
        if (!hasRecord && !PathExists(folder + TEMP_DIR_MARK)) {
            ::rmdir(path.c_str());
            continue;
        }
        if (hasRecord && PathExists(folder + BACKUP_DIR)) {
            if (!DealWithInterrupted(model, installDir, installFd.Get(), folder)) continue;
        } else if (hasRecord) {
            // A record without its backup (saved elsewhere before the record went) names
            // nothing; the mark it left goes with it.
            ForgetBackupOwner(folder);
        }
        DeleteOwnFolder(folder);
    }
}
