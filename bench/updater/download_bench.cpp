// Packages from the loopback test server into a file.
// - download_512MB: our downloader against the curl command line tool fetching the same URL.
//   Target 1.0: curl is what a user would otherwise run; both are libcurl underneath.
// - download_verify_512MB: the update's download step with its verification (the digest
//   computed on a second thread from the same 1 MiB pieces that are written to the file,
//   compared once it is saved) against its floor: the longer of the download alone with
//   libcurl into a new file (collected into 1 MiB writes, the cheapest way we know) and one
//   MD5 stream, the same code, over as many bytes from a 1 MiB block that stays in cache. The
//   step must do both, each at least at that cost. On loopback the download alone takes about
//   150 ms and the MD5 stream about 720 ms, so the floor is MD5's time and ours is the hashing
//   thread's: the MD5 stream, plus its waits for the transfer, measured at 15 to 40 ms at the
//   start (the connection, and the first pieces, which fault their pages in at about 5 ms per
//   MiB on this machine) and next to none after. Target 1.10: those waits (about 4 %) and
//   the spread between the medians of two such runs (about 5 %). Measured 0.99 to 1.08 at
//   load 1 to 8 on 8 cores, up to 1.10 at load 14. The step needs three threads at once (the
//   loopback server's, the transfer's, the hashing's), the floor one at a time, so a heavier
//   load pushes it past: 1.09 to 1.24 with six more busy threads.
// - download_verify_128MB_1Gbps: the same step with the server sending at the rate of a
//   1 Gbit/s network, as users download, against the download alone at that rate (libcurl into
//   a file). It shows what the loopback line cannot: that computing the digest during the
//   download costs next to nothing where the network is slower than MD5, where a digest
//   computed after the download would add a whole read and hash of the file (128 MB at one MD5
//   stream's 720 MB/s: about 0.18 s on top of about 1.1 s). Both sides are held to the server's
//   rate, so the line cannot show much more than that; target 1.05: the time to hash the last piece
//   and finalise, and the pacing's jitter, against about 1.1 s of transfer. 128 MB keeps the
//   program short; the ratio depends on the rate only.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "bench/support/paired.h"
#include "bench/support/quiet_stdout.h"
#include "http_server.h"
#include "platform/fd.h"
#include "platform/text.h"
#include "updater/download/filedownloader.h"
#include "updater/download/package_download.h"
#include "updater/md5.h"

extern char** environ;

namespace {

constexpr uint64_t kSize = 512ull << 20;
// What 1 Gbit/s Ethernet carries of a TCP stream's payload (1448 of every 1538 bytes on the wire).
constexpr uint64_t kNetworkRate = 1'000'000'000ull / 8 * 1448 / 1538;

struct Package {
    const char* path;
    uint64_t size;
    uint64_t bytesPerSecond;  // 0: as fast as loopback goes
};
constexpr Package kLoopback{"/package.zip", kSize, 0};
constexpr Package kNetwork{"/package_1gbps.zip", 128ull << 20, kNetworkRate};

// The digest of `size` bytes made of `block` repeated, handed to MD5 a block at a time.
std::string RepeatedBlockMd5(const std::string& block, uint64_t size) {
    MD5 md5;
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size()));
        md5.update(reinterpret_cast<const unsigned char*>(block.data()), n);
        done += n;
    }
    md5.finalize();
    return md5.hex_digest();
}

// The digest of the generated body of that size, as the server sends it.
std::string GeneratedMd5(uint64_t size) {
    return RepeatedBlockMd5(testsupport::GeneratedBody(251 * 4096), size);
}

struct Fixture {
    testsupport::HttpServer server;
    std::string dir;
    std::map<std::string, std::string> digests;  // by path
    Fixture() {
        for (const Package& p : {kLoopback, kNetwork}) {
            testsupport::Reply reply = testsupport::Reply::Large(p.size);
            server.On(p.path, p.bytesPerSecond ? reply.Paced(p.bytesPerSecond) : reply);
            digests[p.path] = GeneratedMd5(p.size);
        }
        char tmpl[] = "/tmp/velmora-download-bench-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

bool SavedWhole(const std::string& path, uint64_t size) {
    std::error_code ec;
    return std::filesystem::file_size(path, ec) == size && !ec;
}

void Finish(benchmark::State& state, const std::string& path, uint64_t size) {
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(size) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
    std::filesystem::remove(path);
}

// Before either side's call, both sides' last packages go: the kernel writes back a file
// written just before for seconds after, which ours, writing while it downloads, meets and
// the floor's digest, in memory, does not (left to the other side, the verify line read 1.23
// in one whole run; removed, 1.05 and 1.07 in the next two runs of the program).
void RemoveBoth(const std::string& one, const std::string& other) {
    for (const std::string& path : {one, other})
        if (!path.empty()) std::filesystem::remove(path);
}

// One download of the loopback package by ours or by the curl command line tool, each into a new
// file (an update empties its temporary folder before this step; rewriting the last iteration's
// file instead would time ext4 freeing its pages at the truncation and writing it all back when
// it is closed, 0.06 s and 0.34 s at 512 MB, work the step never does).
void BM_Download(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string ours = f.dir + "/ours.zip", anchor = f.dir + "/anchor.zip";
    const std::string url = f.server.Url(kLoopback.path);
    bench::Paired(
        state, "anchor",
        [&] {
            FileDownloader d(platform::Utf8ToWide(url));
            const int code = d.SimpleSaveAsFile(platform::Utf8ToWide(ours), nullptr);
            if (code != 0 || !SavedWhole(ours, kSize)) state.SkipWithError("download failed");
        },
        [&] {
            const char* argv[] = {"curl", "-s", "-o", anchor.c_str(), url.c_str(), nullptr};
            pid_t pid;
            int status = -1;
            if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) !=
                    0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
                !SavedWhole(anchor, kSize))
                state.SkipWithError("curl failed");
        },
        bench::Clock::Wall, [&](bench::Side) { RemoveBoth(ours, anchor); });
    bench::Target(state, 1.0);
    Finish(state, ours, kSize);
    std::filesystem::remove(anchor);
}

// The cheapest way we know to put what libcurl hands over (16 KiB at a time) into a file:
// collected into 1 MiB and written in one call each, as ours does.
struct CollectingFile {
    int fd;
    std::vector<char> piece = std::vector<char>(1u << 20);
    size_t size = 0;
    bool failed = false;

    bool WritePiece() {
        failed = failed || !platform::WriteAll(fd, piece.data(), size);
        size = 0;
        return !failed;
    }
    static size_t Write(char* data, size_t size, size_t count, void* file) {
        CollectingFile& f = *static_cast<CollectingFile*>(file);
        const size_t n = size * count;
        for (size_t taken = 0; taken < n;) {
            const size_t take = std::min(n - taken, f.piece.size() - f.size);
            std::memcpy(f.piece.data() + f.size, data + taken, take);
            f.size += take;
            taken += take;
            if (f.size == f.piece.size() && !f.WritePiece()) return 0;
        }
        return count;
    }
};

// MD5 over `size` bytes already in memory, in the pieces ours hands to its hashing thread.
double Md5Seconds(uint64_t size) {
    static const std::string block = testsupport::GeneratedBody(1u << 20);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(RepeatedBlockMd5(block, size));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The step as an update runs it, then the comparison of the verify step; against the floor:
// libcurl into a file with the read size our downloader asks for (the download alone), and one
// MD5 stream over as many bytes, the longer of the two. Each into a new file (see above).
void BM_DownloadVerify(benchmark::State& state, const Package& package, double target) {
    Fixture& f = Shared();
    const std::string& expected = f.digests[package.path];
    PackageDownloadContext context;
    context.tempDir = platform::Utf8ToWide(f.dir);
    const std::wstring wideUrl = platform::Utf8ToWide(f.server.Url(package.path));
    const std::string url = f.server.Url(package.path), floorPath = f.dir + "/floor.zip";
    std::wstring savePath;
    double downloadMs = 0, md5Ms = 0;
    bench::Paired(
        state, "floor",
        [&] {
            std::wstring announced;
            PackageDigest digest;
            const int code = DownloadPackage(context, wideUrl, savePath, announced, &digest);
            const std::string md5 = PackageFileMd5(
                MD5::File(std::fopen(platform::NativePath(savePath).c_str(), "rb")), digest);
            if (code != kStepSucceeded || md5 != expected) state.SkipWithError("not verified");
        },
        [&] {
            const auto start = std::chrono::steady_clock::now();
            CollectingFile file{
                ::open(floorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectingFile::Write);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &file);
            const CURLcode code = curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            file.WritePiece();
            ::close(file.fd);
            const double download =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (code != CURLE_OK || file.failed || !SavedWhole(floorPath, package.size))
                state.SkipWithError("libcurl failed");
            const double md5 = Md5Seconds(package.size);
            downloadMs += download * 1e3;
            md5Ms += md5 * 1e3;
            return std::max(download, md5);
        },
        bench::Clock::Wall,
        [&](bench::Side) {
            RemoveBoth(floorPath, savePath.empty() ? "" : platform::NativePath(savePath));
        });
    if (state.iterations() > 0) {
        state.counters["floor_download_ms"] = downloadMs / double(state.iterations());
        state.counters["floor_md5_ms"] = md5Ms / double(state.iterations());
    }
    bench::Target(state, target);
    Finish(state, platform::NativePath(savePath), package.size);
    std::filesystem::remove(floorPath);
}

}  // namespace

BENCHMARK(BM_Download)
    ->Name("download_512MB/ours")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DownloadVerify, loopback, kLoopback, 1.10)
    ->Name("download_verify_512MB/ours")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DownloadVerify, network, kNetwork, 1.05)
    ->Name("download_verify_128MB_1Gbps/ours")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char** argv) {
    // The step logs its progress lines to standard output.
    bench::QuietStdout quiet;
    if (!quiet.Ok()) return 1;

    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
