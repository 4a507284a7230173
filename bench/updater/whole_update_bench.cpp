// One whole update, from the first request to the end of the script: a 100 MB package from the
// loopback HTTP server, its MD5 checked, unpacked, the 300 MB installation backed up, and a
// script that copies the package's files over the installation. The anchor is what a user
// would otherwise run: a shell pipeline of curl, md5sum, unzip and cp -a doing the same on
// the same package and installation.
// The run's designed one-second pause after the verification is taken out through the
// worker's sleeper (left out of the ratio: the pipeline has no such pause) and reported as the
// information pause_ms, the pauses the run asked for.
// Target 1.0: a user's shell pipeline doing the same steps is what the update replaces; the
// update may not take longer than it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "bench/support/quiet_stdout.h"
#include "http_server.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "updater/md5.h"
#include "updater/update_model.h"
#include "updater/update_worker.h"

extern char** environ;

namespace {

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;           // 2,000 files in the installation
constexpr size_t kInstallBytes = 300u << 20;  // 300 MB
constexpr int kPackageFiles = 500;            // every fourth file of the installation
constexpr size_t kPackageBytes = 160u << 20;  // unpacked; about 100 MB as a zip

int Run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::runtime_error(path);
    fclose(f);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that deflate about as well as program files do: runs of random bytes and of text.
std::string Content(std::mt19937_64& rng, size_t size) {
    static const std::string text =
        "Velmora client module: hearing session, recording, device, network, settings. ";
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 3 == 0) {
            out += text.substr(0, std::min(text.size(), size - out.size()));
        } else {
            for (int i = 0; i < 64 && out.size() < size; ++i)
                out.push_back(static_cast<char>(rng()));
        }
    }
    return out;
}

struct Setup {
    std::string root, install, temp, docs, shellTemp, package, digest;
    size_t packageSize = 0;
    testsupport::HttpServer server;
    std::unique_ptr<UpdateModel> model;

    Setup() {
        char tmpl[] = "/tmp/velmora-whole-update-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        install = root + "/install";
        temp = root + "/tmp";
        docs = root + "/docs";
        shellTemp = root + "/shell";
        const std::string source = root + "/package-source";
        for (const std::string& d : {install, temp, docs, shellTemp, source, source + "/files"})
            mkdir(d.c_str(), 0755);

        std::mt19937_64 rng(42);
        std::string exe = "MZ";
        exe += std::string("\xBD\x04\xEF\xFE\x00\x00\x01\x00\x01\x00\x05\x00\x0C\x00\x00\x00", 16);
        WriteBytes(install + "/Velmora.exe", exe);
        WriteBytes(install + "/VelmoraUpdate.exe", "updater");
        const size_t mean = kInstallBytes / (kFolders * kFilesPerFolder);
        const size_t packageMean = kPackageBytes / kPackageFiles;
        std::string script = "local files = {\n";
        for (int d = 0; d < kFolders; ++d) {
            const std::string folder = "folder" + std::to_string(d);
            mkdir((install + "/" + folder).c_str(), 0755);
            mkdir((source + "/files/" + folder).c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const std::string name = folder + "/file" + std::to_string(f) + ".dat";
                WriteBytes(install + "/" + name, Content(rng, mean / 2 + rng() % mean));
                if (f % 4 != 0) continue;
                WriteBytes(source + "/files/" + name,
                           Content(rng, packageMean / 2 + rng() % packageMean));
                script += "  \"" + name + "\",\n";
            }
        }
        script += R"(}
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    for _, name in ipairs(files) do
      assert(os.copyfile(tmpPath .. "/files/" .. name, installPath .. "/" .. name))
    end
  end,
  AfterUpdate = function() end,
})
)";
        WriteBytes(source + "/install.dat", script);
        package = root + "/pkg.zip";
        if (Run({"sh", "-c",
                 "cd '" + source + "' && zip -q -r '" + package + "' install.dat files"}) != 0)
            throw std::runtime_error("zip failed");
        Run({"rm", "-rf", source});
        digest = MD5(MD5::File(fopen(package.c_str(), "rb"))).hex_digest();
        const std::string bytes = ReadBytes(package);
        packageSize = bytes.size();
        server.On("/update/pkg.zip", testsupport::Reply::Ok(bytes, {{"Content-MD5", digest}}));

        setenv("temp", temp.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
        platform::SetProgramPathOverride(install + "/VelmoraUpdate.exe");
        platform::SetCommandLine(std::vector<std::wstring>{
            L"VelmoraUpdate.exe", L"-U", platform::Utf8ToWide(server.Url("/update/pkg.zip"))});
        model = std::make_unique<UpdateModel>();
    }
    ~Setup() {
        model.reset();
        Run({"rm", "-rf", root});
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_WholeUpdateOurs(benchmark::State& state) {
    Setup& s = Shared();
    unsigned pauseMs = 0;
    for (auto _ : state) {
        bool succeeded = false;
        UpdateWorker worker(s.model.get(), [&succeeded](uint32_t msg, uint32_t, int32_t) {
            if (msg == UM_SUCCEEDED) succeeded = true;
        });
        pauseMs = 0;
        worker.SetSleeper([&pauseMs](unsigned ms) { pauseMs += ms; });
        worker.Run();
        if (!succeeded) state.SkipWithError("the update did not succeed");
    }
    bench::Target(state, 1.0);
    state.counters["pause_ms"] = pauseMs;
    state.counters["package_MB"] = static_cast<double>(s.packageSize) / (1 << 20);
}

void BM_WholeUpdateAnchor(benchmark::State& state) {
    Setup& s = Shared();
    const std::string t = s.shellTemp;
    const std::string pipeline = "set -e; rm -rf '" + t + "'/*; curl -sf -o '" + t + "/pkg.zip' '" +
                                 s.server.Url("/update/pkg.zip?ver=0.0.0.0") + "'; echo '" +
                                 s.digest + "  " + t + "/pkg.zip' | md5sum -c --quiet; unzip -q '" +
                                 t + "/pkg.zip' -d '" + t + "/UpdatePackage'; cp -a '" + s.install +
                                 "' '" + t + "/Backup'; cp -a '" + t + "/UpdatePackage/files/.' '" +
                                 s.install + "/'";
    for (auto _ : state) {
        if (Run({"sh", "-c", pipeline}) != 0) state.SkipWithError("the pipeline failed");
    }
}

}  // namespace

BENCHMARK(BM_WholeUpdateOurs)
    ->Name("whole_update_100MB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_WholeUpdateAnchor)
    ->Name("whole_update_100MB/anchor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv) {
    // The run logs every step to standard output.
    bench::QuietStdout quiet;
    if (!quiet.Ok()) return 1;

    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    Shared();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
