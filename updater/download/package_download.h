#pragma once
// The download step of an update run: fetches the package into the temporary folder
// with progress lines and bar positions, and reads the expected MD5 from the reply.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "updater/md5.h"
#include "updater/step_outcome.h"

class HttpResponse;

// A byte count for the progress line: "0Bytes", "1.50KB", "2.00MB", "1.00GB".
std::wstring ConvertByte(uint64_t bytes);

// What the step needs of the update run.
struct PackageDownloadContext {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    std::wstring tempDir;             // where the package is saved
    std::function<bool()> isRunning;  // false once the user stopped the run
    // Runs the action unless the run was stopped, with no stop in between (empty: always).
    std::function<bool(const std::function<void()>&)> ifRunning;
    std::function<void(int percent)> progress;  // the progress bar position, 0..100
    Clock now;                                  // empty: the steady clock
    long stallSeconds = 60;                     // a transfer silent this long fails
};

// The progress part of the step: logs the received amount and moves the bar, at most
// once per interval, and at every call where the whole expected body has arrived.
class PackageDownloadProgress {
public:
    static constexpr std::chrono::milliseconds kInterval{20};

    PackageDownloadProgress(PackageDownloadContext::Clock now, std::function<void(int)> progress);

    // Starts the interval anew (just before the transfer).
    void Restart();
    // A 2xx reply arrived: from now on progress is shown.
    void SetStarted() { m_started = true; }
    bool IsStarted() const { return m_started; }
    // One libcurl progress call; true when it was reported.
    bool ReportDownloadProgress(int64_t dltotal, int64_t dlnow);

private:
    PackageDownloadContext::Clock m_now;
    std::function<void(int)> m_progress;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_prev;
};

// The package's address for logs: the password masked, also when the text does not parse.
std::wstring DisplayAddress(const std::wstring& url);

// The MD5 digest of a package, computed while it was written. It describes the file only
// while the file is still the one written: same file, size and modification time.
struct PackageDigest {
    std::string hex;  // 32 lower-case hexadecimal digits; empty: none
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;
    int64_t mtimeSec = 0, mtimeNsec = 0;
};

// kStepSucceeded (0) downloaded, kStepFailed (1), kStepStopped (2) stopped by the user or
// nothing to update.
// packageSavePath is set before the transfer; packageMD5 only when a 2xx reply arrives.
// digest, when given, receives the digest of the saved file when the step succeeds (and none
// otherwise); it is computed on a thread of its own while the body arrives.
int DownloadPackage(const PackageDownloadContext& context, const std::wstring& packageURL,
                    std::wstring& packageSavePath, std::wstring& packageMD5,
                    PackageDigest* digest = nullptr);

// The MD5 of an open package file as 32 lower-case hexadecimal digits: the digest computed
// during its download while it still describes the file, otherwise read from the file. The
// file is closed.
std::string PackageFileMd5(MD5::File file, const PackageDigest& downloaded);
