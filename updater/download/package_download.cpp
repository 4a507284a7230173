#include "updater/download/package_download.h"

#include <algorithm>

#include "updater/download/filedownloader.h"
#include "updater/download/url.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"

std::wstring ConvertByte(uint64_t bytes) {
    if (bytes >= (1ull << 30))
        return platform::WFormat(L"%0.2lfGB", static_cast<double>(bytes) / (1ull << 30));
    if (bytes >= (1ull << 20))
        return platform::WFormat(L"%0.2lfMB", static_cast<double>(bytes) / (1ull << 20));
    if (bytes >= 1024) return platform::WFormat(L"%0.2lfKB", static_cast<double>(bytes) / 1024);
    return platform::WFormat(L"%lldBytes", static_cast<long long>(bytes));
}

std::wstring DisplayAddress(const std::wstring& url) {
    Url parsed(url);
    if (parsed.IsValid()) return parsed.ToDisplayString();
    // Not an address we can rebuild: still hide whatever stands between "user:" and "@".
    std::wstring text = url;
    const size_t scheme = text.find(L"://");
    const size_t authority = scheme == std::wstring::npos ? 0 : scheme + 3;
    const size_t at = text.find(L'@', authority);
    if (at == std::wstring::npos || text.find(L'/', authority) < at) return text;
    const size_t colon = text.find(L':', authority);
    if (colon != std::wstring::npos && colon < at) text.replace(colon + 1, at - colon - 1, L"***");
    return text;
}

// ---- progress ----

PackageDownloadProgress::PackageDownloadProgress(PackageDownloadContext::Clock now,
                                                 std::function<void(int)> progress)
    : m_now(now ? std::move(now) : PackageDownloadContext::Clock(&std::chrono::steady_clock::now)),
      m_progress(std::move(progress)),
      m_prev(m_now()) {}

void PackageDownloadProgress::Restart() { m_prev = m_now(); }

bool PackageDownloadProgress::ReportDownloadProgress(int64_t dltotal, int64_t dlnow) {
    if (!m_started) return false;
    const auto now = m_now();
    if (now - m_prev <= kInterval && dlnow != dltotal) return false;
    m_prev = now;

    int percent = 0;
    if (dltotal > 0) {
        // A body longer than announced must not push the bar past its end.
        const int64_t clamped = std::clamp<int64_t>(dlnow, 0, dltotal);
        percent = static_cast<int>(clamped >= dltotal ? 100 : clamped * 100 / dltotal);
    }
    GetLogger()->LogInfo(L"\r正在下载升级包，已下载%s......",
                         ConvertByte(static_cast<uint64_t>(std::max<int64_t>(dlnow, 0))));
    if (m_progress) m_progress(percent);
    return true;
}

// ---- the step ----

int DownloadPackage(const PackageDownloadContext& context, const std::wstring& packageURL,
                    std::wstring& packageSavePath, std::wstring& packageMD5) {
    std::shared_ptr<UpdateLogger> logger = GetLogger();
    logger->LogInfo(L"下载升级包： %s \n", DisplayAddress(packageURL));

    auto isRunning = [&context] { return !context.isRunning || context.isRunning(); };

    FileDownloader packageDownload(packageURL);
    packageDownload.SetStallTimeout(context.stallSeconds);
    PackageDownloadProgress progress(context.now, context.progress);

    packageDownload.SetResponseCallback([&](const HttpResponse& response) {
        progress.SetStarted();
        packageMD5 = AnsiToWide(response.GetHeader("Content-MD5"));
        logger->LogInfo(L"升级包 MD5： %s \n", packageMD5);
        logger->LogInfo(L"\n");
    });
    progress.Restart();
    packageDownload.SetProgressCallback([&](int64_t dltotal, int64_t dlnow, int64_t, int64_t) {
        // Once stopped, no more progress: the stop line stays below the last one.
        auto report = [&] { progress.ReportDownloadProgress(dltotal, dlnow); };
        bool running;
        if (context.ifRunning) {
            running = context.ifRunning(report);
        } else if ((running = isRunning())) {
            report();
        }
        if (!running) packageDownload.Cancel();
    });

    // The name comes from the address: a prefix keeps it clear of the run's work folders
    // ("Backup", "UpdatePackage"). An address without a file name names no file at all.
    const std::wstring name = packageDownload.GetFileName();
    const std::wstring fileSavePath =
        context.tempDir + L"/" + (name.empty() ? L"" : L"package_" + name);
    packageSavePath = fileSavePath;

    HttpResponse result;
    const int code = packageDownload.SimpleSaveAsFile(fileSavePath, &result);
    logger->LogOk(L"\r\n");

    if (!isRunning()) return kStepStopped;
    if (code != 0) {
        logger->LogInfo(L"下载过程中发生错误： %s", DownloadFailureText(code, result));
        return kStepFailed;
    }
    if (result.IsSuccess()) {
        logger->LogOk(L"下载升级包成功。\n\n");
        return kStepSucceeded;
    }
    logger->LogOk(L"当前已经是最新版本，不需要升级。\n\n");
    return kStepStopped;
}
