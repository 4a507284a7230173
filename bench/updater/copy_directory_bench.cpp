// CopyDirectory against `cp -a` on the same generated tree (about 5,000 files, 300 MB).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "updater/directory_utils.h"

extern char** environ;

namespace {

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

void WriteBytes(const std::string& path, size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) & 0xff);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
    fclose(f);
}

// The source tree, made once per run and removed at exit.
struct Tree {
    std::string root;
    std::string source;

    Tree() {
        std::string tmpl = platform::TempDir() + "/velmora-copy-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        root = tmpl;
        source = root + "/source";
        mkdir(source.c_str(), 0755);
        // One file in twenty is 1 MiB, the rest 1-21 KiB: 5,000 files, about 300 MB.
        for (int d = 0; d < kFolders; ++d) {
            std::string dir = source + "/dir" + std::to_string(d);
            if (d % 5 == 4)
                dir = source + "/dir" + std::to_string(d - 1) + "/nested" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const int i = d * kFilesPerFolder + f;
                const size_t size = i % 20 == 0 ? (1u << 20) : 1024u * (1 + i % 21);
                WriteBytes(dir + "/file" + std::to_string(f) + ".dat", size,
                           static_cast<unsigned>(i));
            }
        }
        sync();
    }
    ~Tree() { DeleteDirectory(W(root)); }
};

const Tree& GetTree() {
    static Tree tree;
    return tree;
}

void RemoveCopy(const std::string& dst) {
    if (!DeleteDirectory(W(dst))) abort();
    sync();  // the next copy starts without the last one's write-back
}

void RunCp(const std::string& src, const std::string& dst) {
    const char* argv[] = {"cp", "-a", src.c_str(), dst.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) abort();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
}

void CopyTree(benchmark::State& state, bool anchor) {
    const Tree& tree = GetTree();
    const std::string dst = tree.root + (anchor ? "/copy-cp" : "/copy-ours");
    for (auto _ : state) {
        if (anchor)
            RunCp(tree.source, dst);
        else if (!CopyDirectory(W(tree.source), W(dst), nullptr, nullptr))
            state.SkipWithError("CopyDirectory failed");
        state.PauseTiming();
        RemoveCopy(dst);
        state.ResumeTiming();
    }
}

// Target 1.1: the same tree through the same kind of system calls as `cp -a`; a tenth above
// it is the most a busy disk's noise explains.
void BM_CopyOurs(benchmark::State& state) {
    CopyTree(state, false);
    bench::Target(state, 1.1);
}
void BM_CopyAnchor(benchmark::State& state) { CopyTree(state, true); }

}  // namespace

BENCHMARK(BM_CopyOurs)
    ->Name("CopyDirectory/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_CopyAnchor)
    ->Name("CopyDirectory/anchor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

BENCHMARK_MAIN();
