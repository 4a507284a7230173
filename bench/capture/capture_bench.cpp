// Frames converted by the library against what a host would otherwise do with the BGR frames
// the library hands out: OpenCV's cvtColor (the anchor), and libswscale (a second line).
// SwsScaleYUY2toRGBA against the same two, and matting per frame at 1080p.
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

// Each instance reads a camera number of its own so that sizes do not mix.
int g_nextCamera = 0;

class Camera {
public:
    Camera(const Size& s, uint32_t format, const std::string& background = {}) {
        const int cam = g_nextCamera++;
        const std::string var = "LENSBAY_CAMERA_" + std::to_string(cam);
        setenv(var.c_str(), ("gen:" + std::string(s.name) + "@30").c_str(), 1);
        m_h = CaptureCreateInstance(CAPTURE_TYPE_OPENCV);
        std::string device = std::to_string(cam);
        CaptureSetOpt(m_h, CAPTURE_OPT_DEVICE, device.data(), 0);
        if (format) CaptureSetOpt(m_h, static_cast<int32_t>(format), nullptr, 0);
        if (!background.empty()) {
            std::vector<char> path(background.begin(), background.end());
            path.push_back('\0');
            CaptureSetOpt(m_h, CAPTURE_OPT_BACKGROUND, path.data(), 0);
            uint8_t on = 1;
            CaptureSetOpt(m_h, CAPTURE_OPT_MATTING, &on, 1);
        }
        CaptureOpen(m_h);
        CaptureStart(m_h);
    }
    ~Camera() {
        CaptureClose(m_h);
        CaptureDestroyInstance(m_h);
    }
    uint8_t* Frame(int32_t* size) { return CaptureGetData(m_h, size, nullptr); }

private:
    int64_t m_h = 0;
};

AVPixelFormat SwsFormat(uint32_t format) {
    return format == CAPTURE_FMT_NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUYV422;
}

// The library converts.
void GetDataConverted(benchmark::State& state, Size s, uint32_t format) {
    Camera cam(s, format);
    for (auto _ : state) {
        int32_t size = 0;
        benchmark::DoNotOptimize(cam.Frame(&size));
    }
}

// The host takes BGR frames and converts them with OpenCV. OpenCV has no BGR to NV12 or YUYV
// conversion; its BGR to I420 does the same work (full-size luma, subsampled chroma).
void GetDataThenCvtColor(benchmark::State& state, Size s) {
    Camera cam(s, 0);
    cv::Mat out(s.h * 3 / 2, s.w, CV_8UC1);
    for (auto _ : state) {
        int32_t size = 0;
        uint8_t* data = cam.Frame(&size);
        cv::cvtColor(cv::Mat(s.h, s.w, CV_8UC3, data), out, cv::COLOR_BGR2YUV_I420);
        benchmark::DoNotOptimize(out.data);
    }
}

// The host takes BGR frames and converts them with libswscale.
void GetDataThenSws(benchmark::State& state, Size s, uint32_t format) {
    Camera cam(s, 0);
    const AVPixelFormat fmt = SwsFormat(format);
    std::vector<uint8_t> out(av_image_get_buffer_size(fmt, s.w, s.h, 1));
    SwsContext* ctx = sws_getContext(s.w, s.h, AV_PIX_FMT_BGR24, s.w, s.h, fmt, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    uint8_t* dst[4];
    int stride[4];
    av_image_fill_arrays(dst, stride, out.data(), fmt, s.w, s.h, 1);
    for (auto _ : state) {
        int32_t size = 0;
        const uint8_t* src[4] = {cam.Frame(&size)};
        const int srcStride[4] = {3 * s.w};
        benchmark::DoNotOptimize(sws_scale(ctx, src, srcStride, 0, s.h, dst, stride));
    }
    sws_freeContext(ctx);
}

void MattingPerFrame(benchmark::State& state, const std::string& background) {
    Camera cam(kSizes[2], 0, background);
    for (auto _ : state) {
        int32_t size = 0;
        benchmark::DoNotOptimize(cam.Frame(&size));
    }
}

std::vector<uint8_t> Yuyv1080() {
    Camera cam(kSizes[2], CAPTURE_FMT_YUYV422);
    int32_t size = 0;
    const uint8_t* data = cam.Frame(&size);
    return std::vector<uint8_t>(data, data + size);
}

void Yuy2Ours(benchmark::State& state) {
    const auto src = Yuyv1080();
    std::vector<uint8_t> dst(1920 * 1080 * 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            SwsScaleYUY2toRGBA(1920, 1080, src.data(), 1920, 1080, dst.data()));
}

void Yuy2CvtColor(benchmark::State& state) {
    auto src = Yuyv1080();
    const cv::Mat in(1080, 1920, CV_8UC2, src.data());
    cv::Mat out(1080, 1920, CV_8UC4);
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_YUV2BGRA_YUY2);
        benchmark::DoNotOptimize(out.data);
    }
}

void Yuy2Sws(benchmark::State& state) {
    const auto src = Yuyv1080();
    std::vector<uint8_t> dst(1920 * 1080 * 4);
    for (auto _ : state) {
        // As a host calling libswscale itself per picture: a context each time.
        SwsContext* ctx = sws_getContext(1920, 1080, AV_PIX_FMT_YUYV422, 1920, 1080,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        const uint8_t* in[4] = {src.data()};
        const int inStride[4] = {2 * 1920};
        uint8_t* out[4] = {dst.data()};
        const int outStride[4] = {4 * 1920};
        benchmark::DoNotOptimize(sws_scale(ctx, in, inStride, 0, 1080, out, outStride));
        sws_freeContext(ctx);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("LENSBAY_TIME_SCALE", "0", 1);
    unsetenv("DISPLAY");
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
            benchmark::RegisterBenchmark((base + "/ours").c_str(), GetDataConverted, s, fmt)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "/anchor").c_str(), GetDataThenCvtColor, s)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "_vs_libswscale/ours").c_str(), GetDataConverted,
                                         s, fmt)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "_vs_libswscale/anchor").c_str(), GetDataThenSws,
                                         s, fmt)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("GetData_Matting_1920x1080/ours", MattingPerFrame, background)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SwsScaleYUY2toRGBA_1920x1080/ours", Yuy2Ours)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SwsScaleYUY2toRGBA_1920x1080/anchor", Yuy2CvtColor)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SwsScaleYUY2toRGBA_1920x1080_vs_libswscale/ours", Yuy2Ours)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SwsScaleYUY2toRGBA_1920x1080_vs_libswscale/anchor", Yuy2Sws)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(background.c_str());
    rmdir(dir);
    return 0;
}
