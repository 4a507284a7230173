// Extraction of a generated update package (100 MB in 5,000 files, deflated, in folders)
// by UnzipFile against Info-ZIP's "unzip -qo" on the same archive in the same run: once with
// the workers the update procedure uses, once with everything on the calling thread.
// Once per run, before any figure, both extract the package and the trees are compared (names,
// bytes, permission bits): a fast extraction that is wrong fails every figure of ours.
// Targets: ours inflates with libdeflate (about three times zlib's rate, which unzip uses) and
// writes the files from workers; one thread: 0.6, what the faster inflate alone gives with
// unzip's file writing as the rest (measured 0.47 at most); the workers: 0.35, the same with
// the writing spread over them (measured 0.19 to 0.3).
#include <benchmark/benchmark.h>
#include <minizip/zip.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "updater/string_convert.h"
#include "updater/unzip.h"

extern char** environ;

namespace {

constexpr int kFiles = 5000;
constexpr int kFolders = 50;
constexpr int kMeanSize = 20000;  // 5,000 x 20,000 bytes = 100 MB

// A mix that compresses like a client installation: text resources, binaries with some
// structure, and data that does not compress at all.
std::string FileData(int index, size_t size) {
    static const char* const kWords[] = {"update", "client", "hearing",  "court",  "video",
                                         "config", "module", "resource", "<item>", "</item>",
                                         "value=", "\r\n",   "0x1F",     "layout", "string"};
    std::string s;
    s.reserve(size);
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1);
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    switch (index % 4) {
    case 0:
    case 1:
        while (s.size() < size) {
            s += kWords[next() % (sizeof kWords / sizeof kWords[0])];
            s += ' ';
        }
        s.resize(size);
        break;
    case 2:
        while (s.size() < size) s.push_back(static_cast<char>(next() % 48));
        break;
    default:
        while (s.size() < size) s.push_back(static_cast<char>(next()));
        break;
    }
    return s;
}

class Package {
public:
    Package() {
        const char* base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base && *base ? base : "/tmp") + "/velmora-unzip-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        m_zip = m_dir + "/package.zip";
        zipFile zf = zipOpen(m_zip.c_str(), APPEND_STATUS_CREATE);
        if (!zf) throw std::runtime_error("cannot create " + m_zip);
        zip_fileinfo zi{};
        zi.tmz_date.tm_year = 2024;
        zi.tmz_date.tm_mon = 4;
        zi.tmz_date.tm_mday = 17;
        zi.tmz_date.tm_hour = 9;
        const int perFolder = kFiles / kFolders;
        for (int i = 0; i < kFiles; ++i) {
            const std::string folder = "bin/module" + std::to_string(i / perFolder) + "/";
            if (i % perFolder == 0) Add(zf, zi, folder, "");
            // Sizes vary in pairs that sum to twice the mean.
            const int spread = static_cast<int>((static_cast<unsigned>(i / 2) * 7919u) % 19000u);
            const size_t size = static_cast<size_t>(kMeanSize + (i % 2 ? spread : -spread));
            Add(zf, zi, folder + "file" + std::to_string(i) + ".dat", FileData(i, size));
        }
        if (zipClose(zf, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + m_zip);
    }
    ~Package() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    const std::string& zip() const { return m_zip; }
    std::string Dest(const char* name) const { return m_dir + "/" + name; }

private:
    static void Add(zipFile zf, const zip_fileinfo& zi, const std::string& name,
                    const std::string& data) {
        if (zipOpenNewFileInZip(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION) != ZIP_OK ||
            zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
            zipCloseFileInZip(zf) != ZIP_OK)
            throw std::runtime_error("cannot add " + name);
    }

    std::string m_dir;
    std::string m_zip;
};

const Package& ThePackage() {
    static Package package;
    return package;
}

bool RunOurs(const std::string& zip, const std::string& dest) {
    return UnzipFile(Utf8ToWide(zip), Utf8ToWide(dest), nullptr, nullptr) == 0;
}

bool RunOursOneThread(const std::string& zip, const std::string& dest) {
    UnzipLimits limits;
    limits.threads = 1;
    return UnzipFile(Utf8ToWide(zip), Utf8ToWide(dest), nullptr, nullptr, limits) == 0;
}

bool RunInfoZip(const std::string& zip, const std::string& dest) {
    std::vector<std::string> args = {"unzip", "-q", "-o", zip, "-d", dest};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a comparison of the two extractions found; empty: the same.
std::string g_mismatch;

// The first difference between two extracted trees (names, kinds, bytes, permission bits).
std::string FirstDifference(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::map<std::string, fs::path> left, right;
    for (const auto& e : fs::recursive_directory_iterator(a))
        left[fs::relative(e.path(), a).string()] = e.path();
    for (const auto& e : fs::recursive_directory_iterator(b))
        right[fs::relative(e.path(), b).string()] = e.path();
    for (const auto& [name, path] : right)
        if (!left.count(name)) return name + ": missing from ours";
    for (const auto& [name, path] : left) {
        auto other = right.find(name);
        if (other == right.end()) return name + ": not extracted by unzip";
        struct stat x, y;
        if (lstat(path.c_str(), &x) != 0 || lstat(other->second.c_str(), &y) != 0)
            return name + ": cannot stat";
        if ((x.st_mode & S_IFMT) != (y.st_mode & S_IFMT)) return name + ": another kind";
        if ((x.st_mode & 07777) != (y.st_mode & 07777)) return name + ": other permission bits";
        if (S_ISREG(x.st_mode)) {
            std::ifstream f(path, std::ios::binary), g(other->second, std::ios::binary);
            const std::string fx((std::istreambuf_iterator<char>(f)), {});
            const std::string gy((std::istreambuf_iterator<char>(g)), {});
            if (fx != gy) return name + ": other bytes";
        }
    }
    return "";
}

template <bool (*Extract)(const std::string&, const std::string&)>
void Extraction(benchmark::State& state, const char* destName) {
    if (!g_mismatch.empty() && Extract != RunInfoZip) {
        state.SkipWithError(("differs from unzip's extraction: " + g_mismatch).c_str());
        return;
    }
    const Package& package = ThePackage();
    const std::string dest = package.Dest(destName);
    // The update procedure empties its temporary folder before it unpacks: every timed run
    // writes a fresh tree.
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(dest, ec);
        state.ResumeTiming();
        if (!Extract(package.zip(), dest)) {
            state.SkipWithError("extraction failed");
            return;
        }
    }
}

void BM_UnzipOurs(benchmark::State& state) {
    Extraction<RunOurs>(state, "ours");
    bench::Target(state, 0.35);
}
void BM_UnzipOursOneThread(benchmark::State& state) {
    Extraction<RunOursOneThread>(state, "ours1");
    bench::Target(state, 0.6);
}
void BM_UnzipInfoZip(benchmark::State& state) { Extraction<RunInfoZip>(state, "anchor"); }

}  // namespace

BENCHMARK(BM_UnzipOurs)
    ->Name("unzip_100MB_5000_files/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_UnzipInfoZip)
    ->Name("unzip_100MB_5000_files/anchor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_UnzipOursOneThread)
    ->Name("unzip_100MB_5000_files_one_thread/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_UnzipInfoZip)
    ->Name("unzip_100MB_5000_files_one_thread/anchor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Package& package = ThePackage();
    const std::string ours = package.Dest("check-ours"), theirs = package.Dest("check-unzip");
    if (!RunOurs(package.zip(), ours)) {
        g_mismatch = "ours failed";
    } else if (!RunInfoZip(package.zip(), theirs)) {
        g_mismatch = "unzip failed";
    } else {
        g_mismatch = FirstDifference(ours, theirs);
    }
    std::error_code ec;
    std::filesystem::remove_all(ours, ec);
    std::filesystem::remove_all(theirs, ec);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
