#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_server.h"
#include "platform/text.h"
#include "temp_dir.h"
#include "updater/download/filedownloader.h"
#include "updater/download/package_download.h"

using testsupport::HttpServer;
using testsupport::Reply;
using namespace std::chrono_literals;

namespace {

// The user's stop comes from the window's thread while the worker is inside the transfer.
TEST(FileDownloaderConcurrencyTest, CancelFromAnotherThreadStopsASlowBody) {
    HttpServer server;
    server.SetDripPause(5ms);
    const size_t size = 200000;
    server.On("/slow.zip", Reply::Ok(std::string(size, 's')).Dripping(64));
    testsupport::TempDir dir;

    FileDownloader d(server.WUrl("/slow.zip"));
    std::atomic<int64_t> received{0};
    d.SetProgressCallback([&](int64_t, int64_t now, int64_t, int64_t) { received = now; });
    std::thread canceller([&] {
        while (received.load() < 640) std::this_thread::sleep_for(1ms);
        d.Cancel();
    });
    HttpResponse last;
    const int code = d.SimpleSaveAsFile(platform::Utf8ToWide(dir / "slow.zip"), &last);
    canceller.join();

    EXPECT_EQ(code, 42);
    EXPECT_EQ(last.GetStatusCode(), "200");
    const size_t saved = testsupport::ReadFile(dir / "slow.zip").size();
    EXPECT_GE(saved, 640u);
    EXPECT_LT(saved, size);
}

// The same through the download step: the window's thread clears the running flag.
TEST(FileDownloaderConcurrencyTest, StopOfTheRunEndsTheDownloadStepAsStopped) {
    HttpServer server;
    server.SetDripPause(5ms);
    server.On("/slow.zip", Reply::Ok(std::string(200000, 's')).Dripping(64));
    testsupport::TempDir dir;

    std::atomic<bool> running{true};
    std::atomic<int> bar{-1};
    PackageDownloadContext context;
    context.tempDir = platform::Utf8ToWide(dir.path());
    context.isRunning = [&] { return running.load(); };
    context.progress = [&](int p) { bar = p; };
    std::thread stopper([&] {
        while (server.RequestCount() == 0 || bar.load() < 0) std::this_thread::sleep_for(1ms);
        running = false;
    });
    std::wstring savePath, md5 = L"unchanged";
    const int result = DownloadPackage(context, server.WUrl("/slow.zip"), savePath, md5);
    stopper.join();

    EXPECT_EQ(result, 2);
    EXPECT_EQ(md5, L"");
    EXPECT_LT(testsupport::ReadFile(dir / "slow.zip").size(), 200000u);
}

}  // namespace
