// Backup plus restore of an installation (the update run's file phase when its script fails)
// against two runs of `cp -a`: one to back up, one to copy the backup back.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "bench/support/paired.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "updater/update_model.h"
#include "updater/update_worker.h"

extern char** environ;

struct UpdateWorkerTestAccess {
    static bool Backup(UpdateWorker& worker) { return worker.Backup(); }
    static bool Restore(UpdateWorker& worker) { return worker.Restore(); }
};

namespace {

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;         // 2,000 files
constexpr size_t kTotalBytes = 300u << 20;  // 300 MB

void Run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::runtime_error(path);
    fclose(f);
}

// One generated installation shared by both benchmarks.
struct Installation {
    std::string root, install, temp, docs;
    std::unique_ptr<UpdateModel> model;

    Installation() {
        char tmpl[] = "/tmp/velmora-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        install = root + "/install";
        temp = root + "/tmp";
        docs = root + "/docs";
        for (const std::string& d : {install, temp, docs}) mkdir(d.c_str(), 0755);

        std::mt19937_64 rng(42);
        // Sizes vary around the mean; the client program and its version block come first.
        size_t mean = kTotalBytes / (kFolders * kFilesPerFolder);
        std::string block(2 * mean, '\0');
        for (auto& c : block) c = static_cast<char>(rng());
        std::string exe = "MZ";
        exe += std::string("\xBD\x04\xEF\xFE\x00\x00\x01\x00\x01\x00\x05\x00\x0C\x00\x00\x00", 16);
        WriteBytes(install + "/Velmora.exe", exe);
        WriteBytes(install + "/VelmoraUpdate.exe", "updater");
        for (int d = 0; d < kFolders; ++d) {
            std::string dir = install + "/folder" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                size_t size = mean / 2 + rng() % mean;
                size_t offset = rng() % (block.size() - size);
                WriteBytes(dir + "/file" + std::to_string(f) + ".dat", block.substr(offset, size));
            }
        }

        setenv("temp", temp.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
        platform::SetProgramPathOverride(install + "/VelmoraUpdate.exe");
        platform::SetCommandLine(std::vector<std::wstring>{L"VelmoraUpdate.exe"});
        model = std::make_unique<UpdateModel>();
    }
    ~Installation() {
        model.reset();
        Run({"rm", "-rf", root});
    }
};

Installation& Shared() {
    static Installation installation;
    return installation;
}

// Target 1.1: two copies of the same tree and one delete, as the `cp -a` runs do; a tenth
// above them is the most a busy disk's noise explains. The two sides are timed in turn, each
// starting with no backup of its own on disk.
void BM_BackupRestore(benchmark::State& state) {
    Installation& inst = Shared();
    UpdateWorker worker(inst.model.get(), nullptr);
    const std::string ours = platform::NativePath(inst.model->GetTempPath()) + "/Backup";
    const std::string anchor = inst.root + "/cp-backup";
    bench::Paired(
        state, "anchor",
        [&] {
            if (!UpdateWorkerTestAccess::Backup(worker)) state.SkipWithError("backup failed");
            if (!UpdateWorkerTestAccess::Restore(worker)) state.SkipWithError("restore failed");
        },
        [&] {
            Run({"cp", "-a", inst.install, anchor});
            Run({"rm", "-rf", inst.install});
            Run({"cp", "-a", anchor, inst.install});
        },
        bench::Clock::Wall,
        [&](bench::Side side) {
            Run({"rm", "-rf", side == bench::Side::Ours ? ours : anchor});
        });
    bench::Target(state, 1.1);
}

}  // namespace

BENCHMARK(BM_BackupRestore)
    ->Name("BackupRestore/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

BENCHMARK_MAIN();
