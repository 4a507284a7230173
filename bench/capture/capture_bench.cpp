// The library's pixel conversions against libyuv, the conversion library browsers and video-call
// programs ship, and against copying the same bytes: the conversion alone (the input is made
// once, outside the timed loop), same input and output bytes on both sides, one thread, 1080p.
// And loading the library with an instance made and destroyed, against loading OpenCV's core
// alone, each in a fresh process.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/support/figure.h"
#include "fast_convert.h"

extern char** environ;

namespace {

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

// libyuv's shortest route to the same bytes. Its names give the byte order in a little-endian
// word: "RGB24" is B G R in memory (our BGR24), "ARGB" is B G R A (our BGRA), "YUY2" is Y U Y V.
void Libyuv(benchmark::State& state, Job job) {
    const std::vector<uint8_t> in = job == Job::Bgra ? Yuyv1080() : Bgr1080();
    std::vector<uint8_t> out(BytesOf(job).out), argb(kW * kH * 4);
    for (auto _ : state) {
        switch (job) {
        case Job::Nv12:
            libyuv::RGB24ToARGB(in.data(), kW * 3, argb.data(), kW * 4, kW, kH);
            libyuv::ARGBToNV12(argb.data(), kW * 4, out.data(), kW, out.data() + kW * kH, kW, kW,
                               kH);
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

// What no conversion can avoid: reading the input and writing the output, as two copies.
void Copy(benchmark::State& state, Job job) {
    const Sizes bytes = BytesOf(job);
    const std::vector<uint8_t> in(bytes.in, 7), outSource(bytes.out, 9);
    std::vector<uint8_t> inCopy(bytes.in), out(bytes.out);
    for (auto _ : state) {
        std::memcpy(inCopy.data(), in.data(), bytes.in);
        std::memcpy(out.data(), outSource.data(), bytes.out);
        benchmark::DoNotOptimize(inCopy.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Runs the load child on `library` and gives its own measure of the load, in seconds.
double LoadOnce(const std::string& library, const char* mode) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string child = LENSBAY_LOAD_CHILD;
    char* argv[] = {child.data(), const_cast<char*>(library.c_str()), const_cast<char*>(mode),
                    nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return std::strtod(text.c_str(), nullptr) / 1e9;
}

void Load(benchmark::State& state, const std::string& library, const char* mode, double target) {
    for (auto _ : state) {
        const double seconds = LoadOnce(library, mode);
        if (seconds < 0) {
            state.SkipWithError("the load child failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (target > 0) bench::Target(state, target);
}

}  // namespace

int main(int argc, char** argv) {
    // One thread on both sides, whatever OpenCV's pool would do.
    cv::setNumThreads(1);
    const struct {
        const char* name;
        Job job;
        double vsLibyuv, vsCopy;
    } figures[] = {
        {"BGR24toNV12_1080p", Job::Nv12, 1.0, 2.5},
        {"BGR24toYUYV_1080p", Job::Yuyv, 1.0, 2.5},
        {"YUY2toRGBA_1080p", Job::Bgra, 1.0, 2.5},
    };
    for (const auto& f : figures) {
        const std::string base = f.name;
        benchmark::RegisterBenchmark((base + "/ours").c_str(), Ours, f.job, f.vsLibyuv)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "/anchor").c_str(), Libyuv, f.job)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "_vs_copy/ours").c_str(), Ours, f.job, f.vsCopy)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "_vs_copy/floor").c_str(), Copy, f.job)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("LoadCreateDestroy/ours", Load, std::string(LENSBAY_LIBRARY),
                                 "capture", 2.0)
        ->UseManualTime()
        ->Iterations(15)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LoadCreateDestroy/anchor", Load, std::string(OPENCV_CORE_LIBRARY),
                                 "plain", 0.0)
        ->UseManualTime()
        ->Iterations(15)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
