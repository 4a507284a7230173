// CaptureGetData with a generated camera against converting the same frames directly, and
// SwsScaleYUY2toRGBA against OpenCV's conversion.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "lensbay.h"

namespace {

struct Size {
    int w, h;
    const char* name;
};
const Size kSizes[] = {{640, 480, "640x480"}, {1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}};

// Each benchmark reads its own camera number so that sizes do not mix.
int g_nextCamera = 0;

int64_t OpenCamera(const Size& s, uint32_t format, bool matting = false,
                   const std::string& background = {}) {
    const int cam = g_nextCamera++;
    const std::string var = "LENSBAY_CAMERA_" + std::to_string(cam);
    const std::string sourceText = "gen:" + std::string(s.name) + "@30";
    setenv(var.c_str(), sourceText.c_str(), 1);
    const int64_t h = CaptureCreateInstance(CAPTURE_TYPE_OPENCV);
    std::string device = std::to_string(cam);
    CaptureSetOpt(h, CAPTURE_OPT_DEVICE, device.data(), 0);
    if (format) CaptureSetOpt(h, static_cast<int32_t>(format), nullptr, 0);
    if (matting) {
        std::vector<char> path(background.begin(), background.end());
        path.push_back('\0');
        CaptureSetOpt(h, CAPTURE_OPT_BACKGROUND, path.data(), 0);
        uint8_t on = 1;
        CaptureSetOpt(h, CAPTURE_OPT_MATTING, &on, 1);
    }
    CaptureOpen(h);
    CaptureStart(h);
    return h;
}

// The BGR frames the generated camera hands out, captured once.
std::vector<cv::Mat> Frames(const Size& s, int count) {
    const int64_t h = OpenCamera(s, 0);
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) {
        int32_t size = 0;
        uint8_t* data = CaptureGetData(h, &size, nullptr);
        out.push_back(cv::Mat(s.h, s.w, CV_8UC3, data).clone());
    }
    CaptureClose(h);
    CaptureDestroyInstance(h);
    return out;
}

void GetDataOurs(benchmark::State& state, Size s, uint32_t format) {
    const int64_t h = OpenCamera(s, format);
    for (auto _ : state) {
        int32_t size = 0;
        benchmark::DoNotOptimize(CaptureGetData(h, &size, nullptr));
    }
    CaptureClose(h);
    CaptureDestroyInstance(h);
}

void SwsAnchor(benchmark::State& state, Size s, uint32_t format) {
    const auto frames = Frames(s, 8);
    const AVPixelFormat fmt = format == CAPTURE_FMT_NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUYV422;
    std::vector<uint8_t> out(av_image_get_buffer_size(fmt, s.w, s.h, 1));
    SwsContext* ctx = nullptr;
    size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& f = frames[i++ % frames.size()];
        ctx = sws_getCachedContext(ctx, s.w, s.h, AV_PIX_FMT_BGR24, s.w, s.h, fmt, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
        uint8_t* dst[4];
        int stride[4];
        av_image_fill_arrays(dst, stride, out.data(), fmt, s.w, s.h, 1);
        const uint8_t* src[4] = {f.data};
        const int srcStride[4] = {static_cast<int>(f.step[0])};
        benchmark::DoNotOptimize(sws_scale(ctx, src, srcStride, 0, s.h, dst, stride));
    }
    sws_freeContext(ctx);
}

void CvtColorAnchor(benchmark::State& state, Size s) {
    const auto frames = Frames(s, 8);
    cv::Mat out;
    size_t i = 0;
    for (auto _ : state) {
        cv::cvtColor(frames[i++ % frames.size()], out, cv::COLOR_BGR2YUV_I420);
        benchmark::DoNotOptimize(out.data);
    }
}

void MattingFps(benchmark::State& state, const std::string& background) {
    const int64_t h = OpenCamera(kSizes[2], 0, true, background);
    for (auto _ : state) {
        int32_t size = 0;
        benchmark::DoNotOptimize(CaptureGetData(h, &size, nullptr));
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    CaptureClose(h);
    CaptureDestroyInstance(h);
}

std::vector<uint8_t> Yuyv1080() {
    const auto frames = Frames(kSizes[2], 1);
    cv::Mat yuv;
    cv::cvtColor(frames[0], yuv, cv::COLOR_BGR2YUV);
    std::vector<uint8_t> out(1920 * 1080 * 2);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; x += 2) {
            const cv::Vec3b a = yuv.at<cv::Vec3b>(y, x), b = yuv.at<cv::Vec3b>(y, x + 1);
            uint8_t* p = &out[(y * 1920 + x) * 2];
            p[0] = a[0];
            p[1] = static_cast<uint8_t>((a[2] + b[2]) / 2);  // U
            p[2] = b[0];
            p[3] = static_cast<uint8_t>((a[1] + b[1]) / 2);  // V
        }
    return out;
}

void Yuy2Ours(benchmark::State& state) {
    const auto src = Yuyv1080();
    std::vector<uint8_t> dst(1920 * 1080 * 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            SwsScaleYUY2toRGBA(1920, 1080, src.data(), 1920, 1080, dst.data()));
}

void Yuy2Anchor(benchmark::State& state) {
    auto src = Yuyv1080();
    const cv::Mat in(1080, 1920, CV_8UC2, src.data());
    cv::Mat out;
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_YUV2BGRA_YUY2);
        benchmark::DoNotOptimize(out.data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("LENSBAY_TIME_SCALE", "0", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The library's diagnostic lines would drown the benchmark report.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    char dir[] = "/tmp/lensbay-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string background = std::string(dir) + "/background.png";
    cv::Mat bg(1080, 1920, CV_8UC3);
    cv::randu(bg, 0, 255);
    cv::imwrite(background, bg);

    for (const Size& s : kSizes) {
        for (uint32_t fmt : {CAPTURE_FMT_NV12, CAPTURE_FMT_YUYV422}) {
            const std::string base =
                std::string("GetData_") + (fmt == CAPTURE_FMT_NV12 ? "NV12_" : "YUYV_") + s.name;
            benchmark::RegisterBenchmark((base + "/ours").c_str(), GetDataOurs, s, fmt)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "/anchor").c_str(), SwsAnchor, s, fmt)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "_vs_cvtColorI420/ours").c_str(), GetDataOurs, s,
                                         fmt)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "_vs_cvtColorI420/anchor").c_str(), CvtColorAnchor,
                                         s)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("GetData_Matting_1920x1080/ours", MattingFps, background)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SwsScaleYUY2toRGBA_1080p/ours", Yuy2Ours)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SwsScaleYUY2toRGBA_1080p/anchor", Yuy2Anchor)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(background.c_str());
    rmdir(dir);
    return 0;
}
