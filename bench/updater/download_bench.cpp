// Download of a 512 MB package from the loopback test server into a file: our downloader
// against the curl command line tool fetching the same URL into the same kind of file.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "http_server.h"
#include "platform/text.h"
#include "updater/download/filedownloader.h"

extern char** environ;

namespace {

constexpr uint64_t kSize = 512ull << 20;

struct Fixture {
    testsupport::HttpServer server;
    std::string dir;
    Fixture() {
        server.On("/package.zip", testsupport::Reply::Large(kSize));
        char tmpl[] = "/tmp/velmora-download-bench-XXXXXX";
        dir = mkdtemp(tmpl);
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

}  // namespace

BENCHMARK(BM_Download_Ours)
    ->Name("download_512MB/ours")
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Download_Anchor)
    ->Name("download_512MB/anchor")
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
