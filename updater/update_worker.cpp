#include "updater/update_worker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/file_version.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "updater/directory_utils.h"
#include "updater/download/package_download.h"
#include "updater/download/url.h"
#include "updater/md5.h"
#include "updater/restore.h"
#include "updater/script/lua_script.h"
#include "updater/script/script_environment.h"
#include "updater/string_convert.h"
#include "updater/unzip.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"
#include "updater/update_recovery.h"

namespace {

const wchar_t* const kStaleUpdaterPrefix = L"velmoraupdate";
const wchar_t* const kStaleUpdaterSuffix = L".exe";
const char* const kInstallScript = "install.dat";

std::string Native(const std::wstring& path) { return platform::NativePath(path); }

bool PathExists(const std::wstring& path) {
    struct stat st;
    return ::lstat(Native(path).c_str(), &st) == 0;
}

std::wstring LowerAscii(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
    return s;
}

// "VelmoraUpdate*.exe", matched without regard to case as the Windows file search does.
bool IsUpdaterCopyName(const std::wstring& name) {
    std::wstring lower = LowerAscii(name);
    std::wstring prefix = kStaleUpdaterPrefix, suffix = kStaleUpdaterSuffix;
    return lower.size() >= prefix.size() + suffix.size() &&
           lower.compare(0, prefix.size(), prefix) == 0 &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Query values go into the request as they are written: encode everything outside the
// unreserved set so a value cannot add pairs or a fragment of its own.
std::wstring PercentEncode(const std::wstring& value) {
    static const char* hex = "0123456789ABCDEF";
    std::wstring out;
    for (unsigned char c : WideToUtf8(value)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(hex[c >> 4]);
            out += static_cast<wchar_t>(hex[c & 15]);
        }
    }
    return out;
}

std::wstring ParentFolder(const std::wstring& path) {
    size_t slash = path.find_last_of(L"/\\");
    if (slash == std::wstring::npos) return std::wstring();
    return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------------------------------

CopyProgress::CopyProgress(const std::wstring& folder)
    : m_folder(folder), m_total(GetDirectorySize(folder)) {}

uint32_t CopyProgressRoutine(uint64_t totalFileSize, uint64_t totalBytesTransferred, void* data) {
    static_cast<CopyProgress*>(data)->OnFileProgress(totalBytesTransferred, totalFileSize);
    return PROGRESS_CONTINUE;
}

void CopyProgress::OnFileProgress(uint64_t fileDone, uint64_t fileSize) {
    uint64_t before = m_done;
    if (fileDone == fileSize) m_done += fileSize;
    if (m_callback) m_callback(before + fileDone, m_total);
}

// ---------------------------------------------------------------------------------------

UpdateWorker::UpdateWorker(UpdateModel* model, UpdateNotifyFunc notify)
    : m_model(model), m_notify(std::move(notify)) {
    assert(m_model && "m_model");
    m_tempDir = m_model->GetTempPath();
}

void UpdateWorker::Notify(uint32_t msg, uint32_t wParam, int32_t lParam) {
    if (m_notify) m_notify(msg, wParam, lParam);
}

void UpdateWorker::SetSleeper(UpdateSleepFunc sleeper) { m_sleep = std::move(sleeper); }

void UpdateWorker::Sleep(unsigned int milliseconds) {
    if (m_sleep)
        m_sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void UpdateWorker::Run() {
    auto logger = GetLogger();
    SetRunning(true);
    Ending ending = Ending::Failed;
    try {
        Notify(UM_STARTED, 0, 0);
        logger->LogInfo(L"开始升级客户端...\n");
        logger->LogInfo(L"连接升级服务器...\n\n");
        ending = RunSteps();
    } catch (const std::exception& e) {
        // Whatever escapes a step still ends the run with its one ending message.
        logger->LogError(L"%s", AnsiToWide(e.what()));
        ending = Ending::Failed;
    } catch (...) {
        ending = Ending::Failed;
    }
    Finish(ending);
}

void UpdateWorker::Finish(Ending ending) {
    auto logger = GetLogger();
    switch (ending) {
    case Ending::Succeeded:
        logger->LogOk(L"\n升级成功。\n\n");
        Notify(UM_SUCCEEDED, 0, 0);
        break;
    case Ending::Failed:
        logger->LogError(L"\n升级失败。\n\n");
        Notify(UM_FAILED, 0, 0);
        break;
    case Ending::Cancelled:
        logger->LogWarn(L"\n升级操作被取消。\n\n");
        Notify(UM_CANCELLED, 0, 0);
        break;
    }
    SetRunning(false);
}

UpdateWorker::Ending UpdateWorker::RunSteps() {
    auto logger = GetLogger();

    // A backup kept in the temporary folder after a failed restore is the only copy of the
    // old client: no run may empty that folder while it is there.
    const std::wstring backupPath = m_tempDir + BACKUP_DIR;
    if (m_model->TempDirKept()) {
        if (PathExists(backupPath)) {
            logger->LogError(
                L"上次回滚失败后旧客户端的备份仍在：%s\n"
                L"请先将它保存到别处并删除，再重新升级。\n",
                backupPath);
            return Ending::Failed;
        }
        m_model->KeepTempDir(false);
    }
    // What is left from an earlier run must go: a backup made over an old one would mix
    // both, and a restore from it would bring back what the earlier update removed.
    if (!ClearTempDir()) {
        logger->LogError(L"无法清空临时文件夹：%s\n", m_tempDir);
        return Ending::Failed;
    }

    DeleteStaleUpdaters();

    std::wstring currentVersion;
    if (!GetClientVersion(currentVersion)) return Ending::Cancelled;

    std::wstring packageURL = BuildQueryUrl(currentVersion);
    if (!IsRunning()) return Ending::Cancelled;

    Notify(UM_PROGRESS, 0, 0);

    std::wstring packageSavePath, packageMD5;
    switch (DownloadPackage(packageURL, packageSavePath, packageMD5)) {
    case kStepSucceeded: break;
    case kStepStopped: return Ending::Cancelled;
    default: return Ending::Failed;
    }

    if (!VerifyPackage(packageSavePath, packageMD5)) return Ending::Failed;

    Sleep(1000);
    if (!IsRunning()) return Ending::Cancelled;

    Notify(UM_EXTRACTING, 0, 0);
    std::wstring unZipPath = m_tempDir + UPDATE_PACKAGE_DIR;
    switch (Unzip(packageSavePath, unZipPath)) {
    case kStepSucceeded: Notify(UM_EXTRACTED, 0, 0); break;
    case kStepStopped: return Ending::Cancelled;
    default:
        logger->LogError(
            L"解压缩升级包失败！下载的升级包可能存在错误，请尝试重新运行升级过程。\n\n");
        return Ending::Failed;
    }

    // From here on a stop changes nothing: the file phase runs to its end.
    try {
        InstallDirLock lock(m_model);

        Notify(UM_UPDATING_FILES, 0, 0);
        logger->LogInfo(L"\n开始更新文件...\n");
        logger->LogInfo(L"创建旧客户端的备份...");

        // The record comes last: a backup that it names is whole.
        if (!Backup() || !RecordBackupOwner(m_tempDir, m_model->GetInstallPath())) {
            logger->LogError(L"创建备份失败。\n");
            logger->LogError(L"备份旧客户端失败，重新运行升级过程可能会解决问题。\n");
            return Ending::Failed;
        }
        logger->LogOk(L"成功！\n");
        // Until the file phase ends, the record shows the run at work.
        RecordHeartbeat heartbeat(m_tempDir);

        std::wstring scriptPath = unZipPath + L"/" + Utf8ToWide(kInstallScript);
        bool scriptDone = false;
        try {
            scriptDone = RunUpdateScript(scriptPath);
        } catch (const std::exception& e) {
            // The script may have changed files before this: restore them all the same.
            logger->LogError(L"%s", AnsiToWide(e.what()));
        }
        if (scriptDone) {
            ForgetBackupOwner(m_tempDir);
            return Ending::Succeeded;
        }

        logger->LogWarn(L"执行升级脚本失败，开始回滚更改...\n");
        if (Restore()) {
            ForgetBackupOwner(m_tempDir);
            logger->LogInfo(L"客户端回滚成功。\n");
        } else {
            logger->LogError(L"回滚至旧客户端失败！请尝试手动下载客户端重新安装。\n");
        }
        return Ending::Failed;
    } catch (const std::exception& e) {
        logger->LogError(L"%s", AnsiToWide(e.what()));
        return Ending::Failed;
    }
}

// ---------------------------------------------------------------------------------------

void UpdateWorker::DeleteStaleUpdaters() {
    std::wstring installDir = m_model->GetInstallPath();
    // Without an installation folder the pattern would name the root.
    if (installDir.empty()) return;

    std::string selfPath = platform::ProgramPath();
    struct stat self, dir;
    // Without knowing which file is running, nothing is safe to delete.
    if (selfPath.empty() || ::stat(selfPath.c_str(), &self) != 0) return;
    if (::stat(Native(installDir).c_str(), &dir) != 0) return;
    if (self.st_dev != dir.st_dev) return;  // not on the same file system

    std::wstring selfName;
    size_t slash = selfPath.rfind('/');
    selfName = Utf8ToWide(slash == std::string::npos ? selfPath : selfPath.substr(slash + 1));

    DIR* listing = ::opendir(Native(installDir).c_str());
    if (!listing) return;
    while (struct dirent* entry = ::readdir(listing)) {
        std::wstring name = Utf8ToWide(entry->d_name);
        if (!IsUpdaterCopyName(name) || name == selfName) continue;
        std::string path = Native(installDir) + "/" + entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // Linux lets a program delete its own file: never the running program.
        if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;
        ::unlink(path.c_str());
    }
    ::closedir(listing);
}

bool UpdateWorker::ClearTempDir() {
    if (!PathExists(m_tempDir)) ::mkdir(Native(m_tempDir).c_str(), 0700);
    return EmptyOwnFolder(m_tempDir) && PathExists(m_tempDir) && MarkTempDir(m_tempDir);
}

bool UpdateWorker::GetClientVersion(std::wstring& currentVersion) {
    auto logger = GetLogger();
    std::wstring installDir = m_model->GetInstallPath();
    std::wstring clientPath = installDir + L"/" + CLIENT_EXE;
    if (installDir.empty() || !PathExists(clientPath)) {
        logger->LogError(L"没有找到Tarnwick客户端安装的目录。");
        Notify(UM_NO_CLIENT, 0, 0);
        return false;
    }

    platform::FileVersion version;
    if (!platform::GetFileVersion(Native(clientPath), version)) {
        // The server decides what a client without a version block gets.
        logger->LogWarn(L"无法读取客户端的版本信息，按版本0.0.0.0请求升级。\n");
    }
    currentVersion = platform::WFormat(L"%d.%d.%d.%d", version.major, version.minor, version.build,
                                       version.revision);
    return true;
}

std::wstring UpdateWorker::BuildQueryUrl(const std::wstring& currentVersion) {
    Url url(m_model->GetServerUrlString());
    std::wstring uid = m_model->GetArgs()->GetArgValue(L"uid");

    std::map<std::wstring, std::wstring> query;
    query[L"ver"] = PercentEncode(currentVersion);
    if (!uid.empty()) query[L"uid"] = PercentEncode(uid);
    url.SetQueryParams(query);
    return url.ToString();
}

bool UpdateWorker::VerifyPackage(const std::wstring& packagePath, const std::wstring& expectedMD5) {
    auto logger = GetLogger();
    logger->LogInfo(L"检验下载的升级包...");

    FILE* file = std::fopen(Native(packagePath).c_str(), "rb");
    if (!file) {
        logger->LogError(L"无法打开下载的升级包！\n\n");
        return false;
    }
    if (expectedMD5.empty()) {
        std::fclose(file);
        Sleep(1500);
        // The server may send no digest; say plainly that nothing was checked.
        logger->LogWarn(L"服务器没有提供MD5，升级包未经校验。\n\n");
        return true;
    }

    // Computed while the package arrived, unless the file has changed since.
    std::wstring md5 = AnsiToWide(PackageFileMd5(MD5::File(file), m_packageDigest));
    if (!md5.empty() && md5 == expectedMD5) {
        logger->LogOk(L"成功！\n\n");
        return true;
    }
    logger->LogError(L"检验MD5失败！\n\n");
    logger->LogWarn(L"下载的升级包有错误，重新运行升级过程可能会解决该问题。");
    return false;
}

namespace {
void OnUnzipEntry(void* userData, bool* bRunning, const char*, const unz_file_info*, int, int) {
    auto* worker = static_cast<UpdateWorker*>(userData);
    if (!worker->IsRunning()) *bRunning = false;
}
}  // namespace

int UpdateWorker::Unzip(const std::wstring& packagePath, const std::wstring& destination) {
    GetLogger()->LogInfo(L"解压缩升级包...\n\n");
    int result = UnzipFile(packagePath, destination, OnUnzipEntry, this);
    if (result == -1) return kStepStopped;
    return result == 0 ? kStepSucceeded : kStepFailed;
}

bool UpdateWorker::Backup() {
    const std::wstring backupPath = m_tempDir + BACKUP_DIR;
    // Only a backup that starts empty holds exactly the installation as it is now.
    if (PathExists(backupPath)) return false;
    return CopyDirectory(m_model->GetInstallPath(), backupPath, nullptr, nullptr);
}

bool UpdateWorker::Restore() {
    std::wstring installDir = m_model->GetInstallPath();
    std::wstring backupPath = m_tempDir + BACKUP_DIR;
    Notify(UM_MARQUEE, 0, 0);

    // The restore bar falls from full to empty.
    Notify(UM_PROGRESS, 100, 0);
    CopyProgress meter(backupPath);
    meter.SetCallback([this](uint64_t done, uint64_t total) {
        uint32_t percent = 0;
        if (total != 0 && done <= total)
            percent = static_cast<uint32_t>(static_cast<double>(total - done) / total * 100.0);
        Notify(UM_PROGRESS, percent, 0);
    });
    if (RestoreInstallation(backupPath, installDir, CopyProgressRoutine, &meter)) return true;
    KeepBackupAfterFailedRestore();
    return false;
}

// The temporary folder goes when the process ends: move the backup where the user can
// still find it and say where.
void UpdateWorker::KeepBackupAfterFailedRestore() {
    auto logger = GetLogger();
    std::wstring base = m_model->GetUserPath();
    if (base.empty()) base = ParentFolder(m_tempDir);
    if (SaveBackupAfterFailedRestore(m_tempDir + BACKUP_DIR, base)) {
        ForgetBackupOwner(m_tempDir);
        return;
    }
    // The temporary folder now holds the only copy: it stays, and no run empties it. Its record
    // stays too: the next start tries the restore again.
    m_model->KeepTempDir(true);
    logger->LogError(L"临时文件夹%s将被保留，请先保存其中的备份并删除该文件夹。\n", m_tempDir);
}

// ---------------------------------------------------------------------------------------

namespace {

// Looks the action up inside a protected call: the action table may be missing or
// carry an __index that raises.
int LookupAction(lua_State* L) {
    if (!lua_istable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, 2);
    lua_gettable(L, 1);
    return 1;
}

}  // namespace

bool UpdateWorker::RunUpdateScript(const std::wstring& scriptPath) {
    auto logger = GetLogger();
    logger->LogInfo(L"\n运行升级脚本进行升级...\n\n");

    LuaScript script;
    auto logScriptError = [&]() {
        logger->LogError(L"执行升级脚本时发生错误：\n%s\n", Utf8ToWide(script.GetLastError()));
    };

    lua_State* L = script.GetState();
    // Script output is logged as written, never used as a format.
    SetUpScriptEnvironment(script, *m_model, m_tempDir, ScriptRun::Update,
                           [logger](const std::wstring& text) { logger->LogInfo(L"%s", text); });

    // The path stays native: a temporary folder outside the ANSI code page must still work.
    if (!script.DoFileNative(Native(scriptPath))) {
        logScriptError();
        return false;
    }

    for (const char* action : {BEFORE_UPDATE, DO_UPDATE, AFTER_UPDATE}) {
        int top;
        {
            auto guard = script.Lock();
            top = lua_gettop(L);
            lua_pushcfunction(L, LookupAction);
            lua_pushstring(L, SCRIPT_ACTION_KEY);
            lua_rawget(L, LUA_REGISTRYINDEX);
            lua_pushstring(L, action);
        }
        // The lookup leaves the action (or nil, which then fails to be called) on top.
        bool ok = script.CallAt(-3, 2) && script.CallAt(-1, 0);
        {
            auto guard = script.Lock();
            lua_settop(L, top);
        }
        if (!ok) {
            logScriptError();
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------

int UpdateWorker::DownloadPackage(const std::wstring& packageURL, std::wstring& packageSavePath,
                                  std::wstring& packageMD5) {
    PackageDownloadContext context;
    context.tempDir = m_tempDir;
    context.isRunning = [this] { return IsRunning(); };
    context.ifRunning = [this](const std::function<void()>& action) { return IfRunning(action); };
    context.progress = [this](int percent) {
        Notify(UM_PROGRESS, static_cast<uint32_t>(percent), 0);
    };
    return ::DownloadPackage(context, packageURL, packageSavePath, packageMD5, &m_packageDigest);
}
