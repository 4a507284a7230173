// The library's pixel conversions at 1080p, one thread, the conversion alone (the input is made
// once, outside the timed loop):
// - against libyuv, the conversion library browsers and video-call programs ship, taking its
//   shortest route from the same input to the same output format, each side with the widest
//   kernels it has for the processor, chosen at run time. The bytes are not identical:
//   our NV12 chroma filters each 2x2 block's column with 1-3-3-1 weights over four rows where
//   libyuv averages the 2x2 box (values up to 14 apart on sharp edges), and our YUYV chroma
//   rounds differently (up to 2 apart). The comparison is fair because both read every input
//   byte and write every output byte of the same formats once per frame, and ours does the
//   wider filter, so the difference can only cost ours. Target 1.0: a host would otherwise
//   link libyuv; ours may not be slower. Measured at load 2 to 14 on 8 cores: NV12 0.40 to
//   0.53, YUYV 0.21 to 0.26, BGRA 0.59 to 0.62 (in three runs at load 10 to 14 ours moved by 6%
//   at most, libyuv's NV12 route by 33%), so noise does not turn the verdict.
// - against a floor: every source byte read once (summed into a register in the widest loads
//   the processor has, which costs less than any conversion's arithmetic on it) and every
//   destination byte written once (memset), interleaved row by row as a conversion goes. No
//   conversion can touch less memory, so ours cannot beat it. Targets: see the table in main.
// And loading the library with an instance made and destroyed, against loading exactly the
// libraries it brings in at that point (found by a first child that loads it), each in a fresh
// process: the ratio is the library's own cost on top of what it must load.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "fast_convert.h"

extern char** environ;

namespace {

// Ours and its reference on one core, before any figure runs.
const int kCore [[maybe_unused]] = bench::HoldToIdlestCore();

constexpr int kW = 1920, kH = 1080;

// A camera-like picture: smooth areas, edges and noise, the same on every run.
std::vector<uint8_t> Bgr1080() {
    cv::Mat img(kH, kW, CV_8UC3);
    cv::RNG rng(1234);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            img.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uint8_t>(x * 255 / kW), static_cast<uint8_t>(y * 255 / kH),
                          static_cast<uint8_t>((x / 64 + y / 64) % 2 * 200));
    cv::Mat noise(kH, kW, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 24);
    img += noise;
    return std::vector<uint8_t>(img.data, img.data + img.total() * 3);
}

std::vector<uint8_t> Yuyv1080() {
    const std::vector<uint8_t> bgr = Bgr1080();
    std::vector<uint8_t> yuyv(kW * kH * 2);
    AVCapture::BgrToYuyv(bgr.data(), kW * 3, kW, kH, yuyv.data());
    // Luma below 16 and above 235 as cameras deliver it.
    for (size_t i = 0; i < yuyv.size(); i += 64) yuyv[i] = static_cast<uint8_t>(i % 3 ? 4 : 250);
    return yuyv;
}

enum class Job { Nv12, Yuyv, Bgra };

struct Sizes {
    size_t in, out;
};

Sizes BytesOf(Job job) {
    switch (job) {
    case Job::Nv12: return {kW * kH * 3u, kW * kH * 3u / 2};
    case Job::Yuyv: return {kW * kH * 3u, kW * kH * 2u};
    default: return {kW * kH * 2u, kW * kH * 4u};
    }
}

void Ours(benchmark::State& state, Job job, double target) {
    const std::vector<uint8_t> in = job == Job::Bgra ? Yuyv1080() : Bgr1080();
    std::vector<uint8_t> out(BytesOf(job).out);
    for (auto _ : state) {
        switch (job) {
        case Job::Nv12:
            AVCapture::BgrToNv12(in.data(), kW * 3, kW, kH, out.data(), out.data() + kW * kH);
            break;
        case Job::Yuyv: AVCapture::BgrToYuyv(in.data(), kW * 3, kW, kH, out.data()); break;
        case Job::Bgra: AVCapture::Yuy2ToBgra(in.data(), kW * 2, kW, kH, out.data(), kW * 4); break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::Target(state, target);
}

// libyuv's shortest route to the same formats. Its names give the byte order in a little-endian
// word: "RGB24" is B G R in memory (our BGR24), "ARGB" is B G R A (our BGRA), "YUY2" is Y U Y V.
void Libyuv(benchmark::State& state, Job job) {
    const std::vector<uint8_t> in = job == Job::Bgra ? Yuyv1080() : Bgr1080();
    std::vector<uint8_t> out(BytesOf(job).out), argb(kW * kH * 4);
    uint8_t* const u = argb.data();  // the I420 chroma planes of the NV12 route
    uint8_t* const v = u + kW / 2 * kH / 2;
    for (auto _ : state) {
        switch (job) {
        case Job::Nv12:
            // Measured 10% faster than through ARGB (RGB24ToARGB, ARGBToNV12).
            libyuv::RGB24ToI420(in.data(), kW * 3, out.data(), kW, u, kW / 2, v, kW / 2, kW, kH);
            libyuv::MergeUVPlane(u, kW / 2, v, kW / 2, out.data() + kW * kH, kW, kW / 2, kH / 2);
            break;
        case Job::Yuyv:
            libyuv::RGB24ToARGB(in.data(), kW * 3, argb.data(), kW * 4, kW, kH);
            libyuv::ARGBToYUY2(argb.data(), kW * 4, out.data(), kW * 2, kW, kH);
            break;
        case Job::Bgra: libyuv::YUY2ToARGB(in.data(), kW * 2, out.data(), kW * 4, kW, kH); break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The sum of `n` bytes in the widest loads the processor has, two sums in flight so that the
// adds do not set the pace: a read pass at least as fast as any conversion's reading (ours
// picks the widest kernels the same way), so that the floor stays below it.
__attribute__((target("avx512f,avx512bw"))) uint64_t SumBytes512(const uint8_t* p, size_t n) {
    __m512i a = _mm512_setzero_si512(), b = a;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        a = _mm512_add_epi64(a, _mm512_sad_epu8(_mm512_loadu_si512(p + i), _mm512_setzero_si512()));
        b = _mm512_add_epi64(
            b, _mm512_sad_epu8(_mm512_loadu_si512(p + i + 64), _mm512_setzero_si512()));
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(a, b));
    uint64_t sum = 0;
    for (const uint64_t lane : lanes) sum += lane;
    for (; i < n; ++i) sum += p[i];
    return sum;
}

__attribute__((target("avx2"))) uint64_t SumBytes256(const uint8_t* p, size_t n) {
    __m256i a = _mm256_setzero_si256(), b = a;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i zero = _mm256_setzero_si256();
        a = _mm256_add_epi64(
            a, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
        b = _mm256_add_epi64(
            b, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)),
                               zero));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(a, b));
    uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) sum += p[i];
    return sum;
}

uint64_t SumBytes128(const uint8_t* p, size_t n) {
    __m128i a = _mm_setzero_si128(), b = a;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                          _mm_setzero_si128()));
        b = _mm_add_epi64(
            b, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)),
                            _mm_setzero_si128()));
    }
    a = _mm_add_epi64(a, b);
    uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(a)) +
                   static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
    for (; i < n; ++i) sum += p[i];
    return sum;
}

// What no conversion can avoid: each source row read once into a sum, each destination row
// written once, in the same order as a conversion (the same input as ours).
void Floor(benchmark::State& state, Job job) {
    const Sizes bytes = BytesOf(job);
    const std::vector<uint8_t> in = job == Job::Bgra ? Yuyv1080() : Bgr1080();
    std::vector<uint8_t> out(bytes.out);
    const size_t inRow = bytes.in / kH, outRow = bytes.out / kH;
    const auto sumBytes = __builtin_cpu_supports("avx512bw") ? SumBytes512
                          : __builtin_cpu_supports("avx2")   ? SumBytes256
                                                             : SumBytes128;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int y = 0; y < kH; ++y) {
            sum += sumBytes(in.data() + y * inRow, inRow);
            std::memset(out.data() + y * outRow, static_cast<int>(sum & 0xFF), outRow);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Runs the load child with `args` and gives its standard output, empty when it failed.
std::string RunChild(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), LENSBAY_LOAD_CHILD);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    return text;
}

// The libraries the library brings in when loaded and an instance made, in load order.
const std::vector<std::string>& Dependencies() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        const std::string text = RunChild({"list", LENSBAY_LIBRARY});
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start) out.push_back(text.substr(start, end - start));
        return out;
    }();
    return paths;
}

void Load(benchmark::State& state, bool ours, double target) {
    std::vector<std::string> args = {ours ? "capture" : "plain"};
    if (ours) {
        args.push_back(LENSBAY_LIBRARY);
    } else {
        args.insert(args.end(), Dependencies().begin(), Dependencies().end());
        if (args.size() == 1) {
            state.SkipWithError("no dependencies found");
            return;
        }
    }
    for (auto _ : state) {
        const std::string text = RunChild(args);
        if (text.empty()) {
            state.SkipWithError("the load child failed");
            break;
        }
        state.SetIterationTime(std::strtod(text.c_str(), nullptr) / 1e9);
    }
    if (target > 0) bench::Target(state, target);
    if (!ours) state.counters["libraries"] = static_cast<double>(Dependencies().size());
}

}  // namespace

int main(int argc, char** argv) {
    // One thread on both sides, whatever OpenCV's pool would do.
    cv::setNumThreads(1);
    // Targets against the floor: the conversion's arithmetic on top of its memory traffic, as
    // measured with the AVX-512 kernels (six runs, load 2 to 14 on 8 cores: NV12 1.33 to 1.77,
    // YUYV 1.23 to 1.80, BGRA 1.03 to 1.29; the floor moves more with the load than ours), with
    // a quarter more for the spread between runs on a shared machine. The AVX2 kernels on the
    // same machine measured NV12 3.3, YUYV 3.1, BGRA 2.1 against this floor, so a conversion
    // that fell back to narrower vectors (or lost them: 3 to 8 times slower still) misses.
    // - BGR24 to NV12: per pixel a luma sum of three products, per 2x2 block two chroma sums
    //   over a four-row filter; 1.5 bytes read per byte written, so the arithmetic sets the pace.
    // - BGR24 to YUYV: the same luma, chroma per pixel pair; two bytes out per three in.
    // - YUY2 to BGRA: one luma and a shared chroma pair per pixel, twice the bytes written as
    //   read: mostly store traffic, close to the floor.
    const struct {
        const char* name;
        Job job;
        double vsLibyuv, vsFloor;
    } figures[] = {
        {"BGR24toNV12_1080p", Job::Nv12, 1.0, 2.25},
        {"BGR24toYUYV_1080p", Job::Yuyv, 1.0, 2.25},
        {"YUY2toRGBA_1080p", Job::Bgra, 1.0, 1.6},
    };
    for (const auto& f : figures) {
        const std::string base = f.name;
        benchmark::RegisterBenchmark((base + "/ours").c_str(), Ours, f.job, f.vsLibyuv)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark((base + "/anchor").c_str(), Libyuv, f.job)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark((base + "_vs_floor/ours").c_str(), Ours, f.job, f.vsFloor)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark((base + "_vs_floor/floor").c_str(), Floor, f.job)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }
    // Target 2.0: ours is the anchor's loading plus the library's own relocations and
    // initialisers and one instance made and destroyed, which measured within the noise of the
    // loading itself (ratio 0.87 at load 15). Loading some thirty libraries in a fresh process
    // took from 43 to 112 ms in five runs of the same child at load 15 on 8 cores, so a lower
    // target would judge the load average; a library that doubled what it costs misses.
    benchmark::RegisterBenchmark("LoadCreateDestroy/ours", Load, true, 2.0)
        ->UseManualTime()
        ->Iterations(15)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LoadCreateDestroy/anchor", Load, false, 0.0)
        ->UseManualTime()
        ->Iterations(15)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
