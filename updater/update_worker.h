#pragma once
// One update run on a worker thread of its own: stale updater copies, the version of the
// installed client, the package request, download, digest check, extraction, backup,
// the package's script and, when that fails, the restore. The run reports to the dialog
// only through the notification function, which posts the message to the window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "updater/download/package_download.h"
#include "updater/step_outcome.h"

class UpdateModel;

// Window messages of a run (WM_USER + n). Every run sends exactly one of UM_SUCCEEDED,
// UM_CANCELLED and UM_FAILED, as its last message; lParam is always 0.
constexpr uint32_t UM_WM_USER = 1024;
constexpr uint32_t UM_STARTED = UM_WM_USER + 6;          // 1030
constexpr uint32_t UM_NO_CLIENT = UM_WM_USER + 8;        // 1032
constexpr uint32_t UM_PROGRESS = UM_WM_USER + 9;         // 1033, wParam = percentage
constexpr uint32_t UM_MARQUEE = UM_WM_USER + 10;         // 1034, wParam 0 = marquee off
constexpr uint32_t UM_EXTRACTING = UM_WM_USER + 15;      // 1039
constexpr uint32_t UM_EXTRACTED = UM_WM_USER + 16;       // 1040
constexpr uint32_t UM_UPDATING_FILES = UM_WM_USER + 17;  // 1041
constexpr uint32_t UM_SUCCEEDED = UM_WM_USER + 18;       // 1042
constexpr uint32_t UM_CANCELLED = UM_WM_USER + 19;       // 1043
constexpr uint32_t UM_FAILED = UM_WM_USER + 20;          // 1044

// The functions of the script's action table, called in this order.
constexpr const char* BEFORE_UPDATE = "BeforeUpdate";
constexpr const char* DO_UPDATE = "DoUpdate";
constexpr const char* AFTER_UPDATE = "AfterUpdate";

// Message number, wParam, lParam. Called on the worker thread; it must not wait for the
// user-interface thread.
using UpdateNotifyFunc = std::function<void(uint32_t msg, uint32_t wParam, int32_t lParam)>;

// Stands in for Sleep(ms) so tests do not wait for the pauses between steps.
using UpdateSleepFunc = std::function<void(unsigned int milliseconds)>;

// Byte progress of one folder copy (the restore).
class CopyProgress {
public:
    using Callback = std::function<void(uint64_t done, uint64_t total)>;

    explicit CopyProgress(const std::wstring& folder);
    void SetCallback(Callback callback) { m_callback = std::move(callback); }
    // One file's progress: bytes of that file copied so far out of its size.
    void OnFileProgress(uint64_t fileDone, uint64_t fileSize);

    uint64_t Total() const { return m_total; }

private:
    std::wstring m_folder;
    uint64_t m_total;
    uint64_t m_done = 0;
    Callback m_callback;
};

// The copy routine of the restore: feeds one file's progress to the CopyProgress in data.
uint32_t CopyProgressRoutine(uint64_t totalFileSize, uint64_t totalBytesTransferred, void* data);

class UpdateWorker {
public:
    // model must not be null and must outlive the worker.
    UpdateWorker(UpdateModel* model, UpdateNotifyFunc notify);

    // One whole run on the calling thread; returns when the run has ended.
    void Run();

    bool IsRunning() const { return m_running.load() == 1; }
    void SetRunning(bool running) { m_running.exchange(running ? 1 : 0); }
    // From the user-interface thread: the run stops at its next cancel point.
    // Once it returns, nothing the run reports with IfRunning comes any more: a line logged
    // after it stands below the run's last progress line.
    void Cancel() {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        SetRunning(false);
    }
    // Runs the action unless the run was stopped, with no stop in between; false when stopped.
    bool IfRunning(const std::function<void()>& action) {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (!IsRunning()) return false;
        action();
        return true;
    }

    void Notify(uint32_t msg, uint32_t wParam, int32_t lParam);

    // Tests and benchmarks replace the pauses of a run; the default really sleeps.
    void SetSleeper(UpdateSleepFunc sleeper);

private:
    friend struct UpdateWorkerTestAccess;

    enum class Ending { Succeeded, Failed, Cancelled };

    Ending RunSteps();
    void Finish(Ending ending);
    void Sleep(unsigned int milliseconds);

    void DeleteStaleUpdaters();
    // Empties the temporary folder entirely; false when anything is left in it.
    bool ClearTempDir();
    bool GetClientVersion(std::wstring& currentVersion);
    std::wstring BuildQueryUrl(const std::wstring& currentVersion);
    // kStepSucceeded (0) downloaded, kStepFailed (1), kStepStopped (2) stopped by the user
    // or nothing to update.
    int DownloadPackage(const std::wstring& packageURL, std::wstring& packageSavePath,
                        std::wstring& packageMD5);
    bool VerifyPackage(const std::wstring& packagePath, const std::wstring& expectedMD5);
    // kStepSucceeded (0) unpacked, kStepFailed (1), kStepStopped (2) stopped by the user.
    int Unzip(const std::wstring& packagePath, const std::wstring& destination);
    bool Backup();
    bool RunUpdateScript(const std::wstring& scriptPath);
    bool Restore();
    void KeepBackupAfterFailedRestore();

    UpdateModel* m_model;
    UpdateNotifyFunc m_notify;
    std::atomic<int32_t> m_running{0};
    std::mutex m_stopMutex;
    std::wstring m_tempDir;
    PackageDigest m_packageDigest;  // of the package this run downloaded
    UpdateSleepFunc m_sleep;
};
