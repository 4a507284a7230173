// The library's pixel conversions at 1080p, one thread, the conversion alone (input and output
// are made once, outside the timed loop). Each figure times ours and its reference in turn
// within one run, one frame each per iteration (bench::Paired): this machine's speed changes
// from one moment to the next, and timed as separate runs at different moments the ratios
// moved by 15% to 57% between whole runs (ten runs at load 2.5 to 9 on 8 cores).
// - against libyuv, the conversion library browsers and video-call programs ship, taking its
//   shortest route from the same input to the same output format, each side with the widest
//   kernels it has for the processor, chosen at run time. The bytes are not identical:
//   our NV12 chroma filters each 2x2 block's column with 1-3-3-1 weights over four rows where
//   libyuv averages the 2x2 box (values up to 14 apart on sharp edges), and our YUYV chroma
//   rounds differently (up to 2 apart). The comparison is fair because both read every input
//   byte and write every output byte of the same formats once per frame, and ours does the
//   wider filter, so the difference can only cost ours. Target 1.0: a host would otherwise
//   link libyuv; ours may not be slower. Measured in nine runs at load 2.5 to 5 on 8 cores:
//   NV12 0.43 to 0.50, YUYV 0.23 to 0.26, BGRA 0.59 to 0.64 (separate runs at the same time:
//   NV12 0.36 to 0.54, YUYV 0.18 to 0.29, BGRA 0.57 to 0.66), so noise does not turn the
//   verdict.
// - against a floor: every source byte read once (summed into a register in the widest loads
//   the processor has, which costs less than any conversion's arithmetic on it) and every
//   destination byte written once (memset), interleaved row by row as a conversion goes. No
//   conversion can touch less memory, so ours cannot beat it. Targets: see the table in main.
// Frames of another size than the camera's: a 1080p camera's BGR frame at 1280 x 720 in NV12 and
// YUYV, the frame path's own code (reduction, conversion and plane scaling, its room kept from
// frame to frame as an instance keeps it), in thread CPU time, each against two anchors a host
// would otherwise use:
// - libswscale's one call doing the scale and the conversion (bilinear, its context made once
//   and reused);
// - libyuv's route: RGB24 to I420 at the camera's size, I420 scaled (bilinear), I420 to NV12 or
//   YUY2. Ours uses libyuv's plane scaler too, but converts with its own kernels; the route
//   named here is libyuv's own, not ours.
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
#include "bench/support/paired.h"
#include "capture/src/bgr_yuv_convert.h"
#include "capture/src/frame_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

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

void Ours(Job job, const uint8_t* in, uint8_t* out) {
    switch (job) {
    case Job::Nv12: AVCapture::BgrToNv12(in, kW * 3, kW, kH, out, out + kW * kH); break;
    case Job::Yuyv: AVCapture::BgrToYuyv(in, kW * 3, kW, kH, out); break;
    case Job::Bgra: AVCapture::Yuy2ToBgra(in, kW * 2, kW, kH, out, kW * 4); break;
    }
}

// libyuv's shortest route to the same formats. Its names give the byte order in a little-endian
// word: "RGB24" is B G R in memory (our BGR24), "ARGB" is B G R A (our BGRA), "YUY2" is Y U Y V.
// `scratch` holds kW * kH * 4 bytes: the intermediate picture of the routes that need one.
void Libyuv(Job job, const uint8_t* in, uint8_t* out, uint8_t* scratch) {
    uint8_t* const u = scratch;  // the I420 chroma planes of the NV12 route
    uint8_t* const v = u + kW / 2 * kH / 2;
    switch (job) {
    case Job::Nv12:
        // Measured 10% faster than through ARGB (RGB24ToARGB, ARGBToNV12).
        libyuv::RGB24ToI420(in, kW * 3, out, kW, u, kW / 2, v, kW / 2, kW, kH);
        libyuv::MergeUVPlane(u, kW / 2, v, kW / 2, out + kW * kH, kW, kW / 2, kH / 2);
        break;
    case Job::Yuyv:
        libyuv::RGB24ToARGB(in, kW * 3, scratch, kW * 4, kW, kH);
        libyuv::ARGBToYUY2(scratch, kW * 4, out, kW * 2, kW, kH);
        break;
    case Job::Bgra: libyuv::YUY2ToARGB(in, kW * 2, out, kW * 4, kW, kH); break;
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
// written once, in the same order as a conversion.
uint64_t Floor(Job job, const uint8_t* in, uint8_t* out) {
    static const auto sumBytes = __builtin_cpu_supports("avx512bw") ? SumBytes512
                                 : __builtin_cpu_supports("avx2")   ? SumBytes256
                                                                    : SumBytes128;
    const Sizes bytes = BytesOf(job);
    const size_t inRow = bytes.in / kH, outRow = bytes.out / kH;
    uint64_t sum = 0;
    for (int y = 0; y < kH; ++y) {
        sum += sumBytes(in + y * inRow, inRow);
        std::memset(out + y * outRow, static_cast<int>(sum & 0xFF), outRow);
    }
    return sum;
}

// Ours against libyuv or the floor, one frame each per iteration, timed in turn
// (bench::Paired) on the same input and output buffers, made once: each side finds them as the
// other left them, in either order by turns. With an output each, the floor's time rose more
// than ours' and ours read below its floor (YUY2 to BGRA 0.95 in one of five runs).
void Conversion(benchmark::State& state, Job job, bool vsFloor, double target) {
    const std::vector<uint8_t> in = job == Job::Bgra ? Yuyv1080() : Bgr1080();
    std::vector<uint8_t> out(BytesOf(job).out), scratch(kW * kH * 4);
    const auto kept = [&] {
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    const auto ours = [&] {
        Ours(job, in.data(), out.data());
        kept();
    };
    const auto reference = [&] {
        if (vsFloor)
            benchmark::DoNotOptimize(Floor(job, in.data(), out.data()));
        else
            Libyuv(job, in.data(), out.data(), scratch.data());
        kept();
    };
    bench::Paired(state, vsFloor ? "floor" : "anchor", ours, reference);
    bench::Target(state, target);
}

constexpr int kScaledW = 1280, kScaledH = 720;

// Ours (FrameScaler) against libswscale's one call or libyuv's route, from the 1080p BGR frame
// to 1280 x 720, one frame each per iteration, timed in turn in thread CPU time.
void Scaled(benchmark::State& state, AVCapture::OutputLayout layout, bool vsLibswscale,
            double target) {
    const bool nv12 = layout == AVCapture::OutputLayout::Nv12;
    const std::vector<uint8_t> in = Bgr1080();
    std::vector<uint8_t> out(kScaledW * kScaledH * 2), i420(kW * kH * 3 / 2),
        small(kScaledW * kScaledH * 3 / 2);
    AVCapture::FrameScaler scaler;
    const AVPixelFormat fmt = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUYV422;
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGR24, kScaledW, kScaledH, fmt,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) {
        state.SkipWithError("no libswscale context");
        return;
    }
    const auto kept = [&] {
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    const auto ours = [&] {
        scaler.Convert(in.data(), kW * 3, kW, kH, layout, kScaledW, kScaledH, out.data());
        kept();
    };
    const auto libswscale = [&] {
        const uint8_t* src[4] = {in.data()};
        const int srcStride[4] = {kW * 3};
        uint8_t* dst[4] = {out.data(), out.data() + kScaledW * kScaledH};
        const int dstStride[4] = {nv12 ? kScaledW : 2 * kScaledW, kScaledW};
        sws_scale(sws, src, srcStride, 0, kH, dst, dstStride);
        kept();
    };
    const auto libyuv = [&] {
        uint8_t *y = i420.data(), *u = y + kW * kH, *v = u + kW * kH / 4;
        libyuv::RGB24ToI420(in.data(), kW * 3, y, kW, u, kW / 2, v, kW / 2, kW, kH);
        uint8_t *sy = small.data(), *su = sy + kScaledW * kScaledH,
                *sv = su + kScaledW * kScaledH / 4;
        libyuv::I420Scale(y, kW, u, kW / 2, v, kW / 2, kW, kH, sy, kScaledW, su, kScaledW / 2, sv,
                          kScaledW / 2, kScaledW, kScaledH, libyuv::kFilterBilinear);
        if (nv12)
            libyuv::I420ToNV12(sy, kScaledW, su, kScaledW / 2, sv, kScaledW / 2, out.data(),
                               kScaledW, out.data() + kScaledW * kScaledH, kScaledW, kScaledW,
                               kScaledH);
        else
            libyuv::I420ToYUY2(sy, kScaledW, su, kScaledW / 2, sv, kScaledW / 2, out.data(),
                               2 * kScaledW, kScaledW, kScaledH);
        kept();
    };
    if (vsLibswscale)
        bench::Paired(state, "anchor", ours, libswscale, bench::Clock::ThreadCpu);
    else
        bench::Paired(state, "anchor", ours, libyuv, bench::Clock::ThreadCpu);
    sws_freeContext(sws);
    bench::Target(state, target);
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

// The load time a child gives for `args`, in seconds; negative when it failed.
double LoadSeconds(const std::vector<std::string>& args) {
    const std::string text = RunChild(args);
    return text.empty() ? -1 : std::strtod(text.c_str(), nullptr) / 1e9;
}

// Ours and the reference each in a fresh child, timed in turn by what the child measured of its
// loading (not its start). Timed apart, the two sides' repetitions met different moments of
// this machine and the ratio moved from 0.85 to 1.14 between whole runs.
void Load(benchmark::State& state, double target) {
    const std::vector<std::string> ours = {"capture", LENSBAY_LIBRARY};
    std::vector<std::string> plain = {"plain"};
    plain.insert(plain.end(), Dependencies().begin(), Dependencies().end());
    if (plain.size() == 1) {
        state.SkipWithError("no dependencies found");
        return;
    }
    auto child = [](const std::vector<std::string>& args) {
        return bench::CostOrFailure(LoadSeconds(args), "the load child failed");
    };
    bench::Paired(
        state, "anchor", [&] { return child(ours); }, [&] { return child(plain); });
    bench::Target(state, target);
    state.counters["libraries"] = static_cast<double>(Dependencies().size());
}

}  // namespace

int main(int argc, char** argv) {
    // One thread on both sides, whatever OpenCV's pool would do.
    cv::setNumThreads(1);
    // Targets against the floor: the conversion's arithmetic on top of its memory traffic, as
    // measured with the AVX-512 kernels (six runs, load 2 to 14 on 8 cores: NV12 1.33 to 1.77,
    // YUYV 1.23 to 1.80, BGRA 1.03 to 1.29; timed in turn, nine runs at load 2.5 to 5: NV12 1.71
    // to 1.82, YUYV 1.52 to 1.73, BGRA 1.09 to 1.27; the floor moves more with the load than
    // ours), with a quarter more for the spread between runs on a shared machine. The AVX2 kernels
    // on the same machine measured NV12 3.3, YUYV 3.1, BGRA 2.1 against this floor, so a conversion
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
    // MinTime counts ours' time alone; the reference's comes on top (up to five times as much
    // for libyuv's YUYV route). A quarter second of ours per repetition kept the program at 37
    // to 51 s in nine runs; half a second took 70 s and was no steadier.
    for (const auto& f : figures) {
        const std::string base = f.name;
        benchmark::RegisterBenchmark((base + "/ours").c_str(), Conversion, f.job, false, f.vsLibyuv)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.25);
        benchmark::RegisterBenchmark((base + "_vs_floor/ours").c_str(), Conversion, f.job, true,
                                     f.vsFloor)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.25);
    }
    // Scaled frames. Target 1.0 against libswscale's one call: a host would otherwise make that
    // call itself, and the frame path may not cost more than it. Target 2.0 against libyuv's
    // route: ours does the wider conversion filter at the camera's size and splits and merges
    // the chroma planes around the scaler (libyuv's route converts once and scales I420 as is),
    // so some cost above it is expected, but not twice.
    for (const bool nv12 : {true, false}) {
        const std::string base = nv12 ? "BGR24toNV12_1080p_at_720p" : "BGR24toYUYV_1080p_at_720p";
        const auto layout = nv12 ? AVCapture::OutputLayout::Nv12 : AVCapture::OutputLayout::Yuyv;
        benchmark::RegisterBenchmark((base + "/ours").c_str(), Scaled, layout, false, 2.0)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.25);
        benchmark::RegisterBenchmark((base + "_vs_libswscale/ours").c_str(), Scaled, layout, true,
                                     1.0)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.25);
    }
    // Target 1.2: ours is the anchor's loading plus the library's own relocations and
    // initialisers and one instance made and destroyed, which measured within the noise of the
    // loading itself (timed in turn, 0.96 to 1.03 in eleven runs at load 2.5 to 9 on 8 cores,
    // while loading some thirty libraries in a fresh process took 18 to 46 ms a repetition).
    // A fifth more holds that spread twice over; a library whose own work grew to a fifth of
    // loading what it links misses.
    benchmark::RegisterBenchmark("LoadCreateDestroy/ours", Load, 1.2)
        ->UseManualTime()
        ->Iterations(16)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
