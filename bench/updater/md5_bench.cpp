// MD5 of a 256 MB package file: ours against OpenSSL's MD5, both reading the same file, one
// after the other in turn within one run (so both meet the machine at the same moments and
// neither always finds the file's pages as the other left them).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/paired.h"
#include "updater/md5.h"

namespace {

// Ours and its reference on one core, before any figure runs.
const int kCore [[maybe_unused]] = bench::HoldToIdlestCore();

constexpr size_t kFileSize = 256u << 20;
std::string g_path;

bool MakeInput() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-md5-bench-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    g_path = tmpl;
    std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kFileSize; done += chunk.size() * 8) {
        for (uint64_t& v : chunk) {  // xorshift: incompressible enough, fast to make
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        if (write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool Md5Ours() {
    MD5 md5(MD5::File(std::fopen(g_path.c_str(), "rb")));
    std::string digest = md5.hex_digest();
    benchmark::DoNotOptimize(digest);
    return digest.size() == 32;
}

bool Md5Anchor(std::vector<unsigned char>& piece) {
    std::FILE* file = std::fopen(g_path.c_str(), "rb");
    if (!file) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    size_t got;
    while ((got = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
        EVP_DigestUpdate(ctx, piece.data(), got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    std::fclose(file);
    benchmark::DoNotOptimize(digest);
    return size == 16;
}

void Md5File(benchmark::State& state) {
    std::vector<unsigned char> piece(64 * 1024);
    bool ok = true;
    bench::Paired(
        state, "anchor", [&ok] { ok = Md5Ours() && ok; },
        [&ok, &piece] { ok = Md5Anchor(piece) && ok; });
    if (!ok) state.SkipWithError("no digest");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    // Target 1.05: OpenSSL's MD5 is what a program would otherwise call, and both run the same
    // chain of 64 dependent steps per block, so ours may not be slower; 5 % is the spread
    // between repetitions reading the same file from the page cache (ours measured 0.82 to
    // 0.93 of `openssl md5` on 1 GiB).
    bench::Target(state, 1.05);
}

}  // namespace

BENCHMARK(Md5File)
    ->Name("md5_256MB_file/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!MakeInput()) {
        std::fprintf(stderr, "cannot create the 256 MB input file\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(g_path.c_str());
    return 0;
}
