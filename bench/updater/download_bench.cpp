// A 512 MB package from the loopback test server into a file.
// - download_512MB: our downloader against the curl command line tool fetching the same URL.
// - download_verify_512MB: the update's download step with its verification (the digest
//   computed while the package arrives, compared once it is saved) against the download alone
//   with libcurl, the work the step cannot avoid.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "http_server.h"
#include "platform/text.h"
#include "updater/download/filedownloader.h"
#include "updater/download/package_download.h"
#include "updater/md5.h"

extern char** environ;

namespace {

constexpr uint64_t kSize = 512ull << 20;

struct Fixture {
    testsupport::HttpServer server;
    std::string dir;
    std::string digest;  // of the served package
    Fixture() {
        server.On("/package.zip", testsupport::Reply::Large(kSize));
        char tmpl[] = "/tmp/velmora-download-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // The served bytes' digest, once, from a plain download.
        const std::string path = dir + "/reference.zip";
        FileDownloader d(platform::Utf8ToWide(server.Url("/package.zip")));
        if (d.SimpleSaveAsFile(platform::Utf8ToWide(path), nullptr) == 0)
            digest = MD5(MD5::File(std::fopen(path.c_str(), "rb"))).hex_digest();
        std::filesystem::remove(path);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

bool SavedWhole(const std::string& path) {
    std::error_code ec;
    return std::filesystem::file_size(path, ec) == kSize && !ec;
}

void Finish(benchmark::State& state, const std::string& path) {
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(kSize) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
    std::filesystem::remove(path);
}

void BM_Download_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string path = f.dir + "/ours.zip";
    for (auto _ : state) {
        FileDownloader d(platform::Utf8ToWide(f.server.Url("/package.zip")));
        const int code = d.SimpleSaveAsFile(platform::Utf8ToWide(path), nullptr);
        if (code != 0 || !SavedWhole(path)) state.SkipWithError("download failed");
    }
    bench::Target(state, 1.0);
    Finish(state, path);
}

void BM_Download_Anchor(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string path = f.dir + "/anchor.zip";
    const std::string url = f.server.Url("/package.zip");
    for (auto _ : state) {
        const char* argv[] = {"curl", "-s", "-o", path.c_str(), url.c_str(), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            !SavedWhole(path))
            state.SkipWithError("curl failed");
    }
    Finish(state, path);
}

// The step as an update runs it, then the comparison of the verify step.
void BM_DownloadVerify_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    PackageDownloadContext context;
    context.tempDir = platform::Utf8ToWide(f.dir);
    const std::wstring url = platform::Utf8ToWide(f.server.Url("/package.zip"));
    std::wstring savePath;
    for (auto _ : state) {
        std::wstring expected;
        PackageDigest digest;
        const int code = DownloadPackage(context, url, savePath, expected, &digest);
        const std::string md5 = PackageFileMd5(
            MD5::File(std::fopen(platform::NativePath(savePath).c_str(), "rb")), digest);
        if (code != kStepSucceeded || md5 != f.digest) state.SkipWithError("not verified");
    }
    bench::Target(state, 1.15);
    Finish(state, platform::NativePath(savePath));
}

size_t WriteToFd(char* data, size_t size, size_t count, void* fd) {
    const size_t n = size * count;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(*static_cast<int*>(fd), data + done, n - done);
        if (w <= 0) return done;
        done += static_cast<size_t>(w);
    }
    return n;
}

// libcurl into a file with the read size our downloader asks for: the download alone.
void BM_DownloadVerify_Floor(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string path = f.dir + "/floor.zip";
    const std::string url = f.server.Url("/package.zip");
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFd);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        ::close(fd);
        if (code != CURLE_OK || !SavedWhole(path)) state.SkipWithError("libcurl failed");
    }
    Finish(state, path);
}

}  // namespace

BENCHMARK(BM_Download_Ours)
    ->Name("download_512MB/ours")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Download_Anchor)
    ->Name("download_512MB/anchor")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DownloadVerify_Ours)
    ->Name("download_verify_512MB/ours")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DownloadVerify_Floor)
    ->Name("download_verify_512MB/floor")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    // The step logs its progress lines to standard output: the report keeps the real output,
    // the log lines go nowhere.
    std::ofstream console("/proc/self/fd/" + std::to_string(::dup(STDOUT_FILENO)));
    std::cout.rdbuf(console.rdbuf());
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    if (Shared().digest.size() != 32) {
        std::cerr << "cannot fetch the package\n";
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
