/*
 * Loads the capture library once with dlopen, binds its exports into an Api table, and wraps them
 * in the helpers the tests call: option setters, frame grabbing, camera sources set through the
 * environment, and BT.601 reference conversions. Every helper goes through Lib(), so the library
 * is loaded on first use.
 */
#include "lensbay_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lensbaytest {
namespace {

template <typename T>
void Bind(void* lib, const char* name, T& fn) {
    // A missing symbol records a test failure and then aborts, because any later call through a
    // null pointer would crash.
    fn = reinterpret_cast<T>(dlsym(lib, name));
    if (!fn) {
        ADD_FAILURE() << "missing export " << name;
        std::abort();
    }
}

Api Load() {
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here; RTLD_LOCAL
    // keeps the exports out of the global namespace, so only dlsym reaches them.
    void* lib = dlopen(LENSBAY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        ADD_FAILURE() << "dlopen: " << dlerror();
        std::abort();
    }
    Api a{};
    Bind(lib, "CaptureCreateInstance", a.Create);
    Bind(lib, "CaptureDestroyInstance", a.Destroy);
    Bind(lib, "CaptureOpen", a.Open);
    Bind(lib, "CaptureStart", a.Start);
    Bind(lib, "CaptureStop", a.Stop);
    Bind(lib, "CaptureClose", a.Close);
    Bind(lib, "CaptureSetOpt", a.SetOpt);
    Bind(lib, "CaptureGetOpt", a.GetOpt);
    Bind(lib, "CaptureGetData", a.GetData);
    Bind(lib, "CaptureGetDevCount", a.GetDevCount);
    Bind(lib, "CaptureGetDevName", a.GetDevName);
    Bind(lib, "SwsScale", a.Scale);
    Bind(lib, "SwsScaleYUY2toRGBA", a.ScaleYuy2);
    return a;
}

}  // namespace

const Api& Lib() {
    // A function-local static is initialised once, even across threads, and the handle is never
    // closed.
    static const Api api = Load();
    return api;
}

testsupport::ScopedEnv Camera(int index, const std::string& sourceText) {
    return testsupport::ScopedEnv("LENSBAY_CAMERA_" + std::to_string(index), sourceText);
}

int32_t SetInt(int64_t h, uint32_t id, int32_t value) {
    // The size passed is that of the argument's type: 4 bytes here and 1 byte in SetByte.
    return Lib().SetOpt(h, static_cast<int32_t>(id), &value, sizeof value);
}

int32_t SetByte(int64_t h, uint32_t id, uint8_t value) {
    return Lib().SetOpt(h, static_cast<int32_t>(id), &value, sizeof value);
}

int32_t SetText(int64_t h, uint32_t id, const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    // The size includes the terminator, so "ab" is passed with size 3.
    buf.push_back('\0');
    return Lib().SetOpt(h, static_cast<int32_t>(id), buf.data(), static_cast<int32_t>(buf.size()));
}

Frame Grab(int64_t h) {
    Frame f;
    f.data = Lib().GetData(h, &f.size, &f.info);
    // The bytes stay empty when the library returns null or a size that is not positive.
    if (f.data && f.size > 0) f.bytes.assign(f.data, f.data + f.size);
    return f;
}

cv::Mat Frame::Bgr() const {
    if (info.nFormat != CAPTURE_FMT_BGR24 || bytes.empty()) return {};
    // clone gives the Mat its own pixels, independent of this Frame. It assumes the bytes hold
    // width × height × 3 with no row padding.
    return cv::Mat(info.nHeight, info.nWidth, CV_8UC3, const_cast<uint8_t*>(bytes.data())).clone();
}

void SegFailResets(int count) {
    // Lib() goes first so libLensbay has already loaded the segmentation library. RTLD_NOLOAD only
    // finds a loaded library, and dlclose drops the extra reference this dlopen took.
    Lib();
    void* seg = dlopen("libmgseg_sdk.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(seg, nullptr) << "the segmentation library is not loaded: " << dlerror();
    auto fail = reinterpret_cast<void (*)(int32_t)>(dlsym(seg, "MGSEG_standin_fail_resets"));
    ASSERT_NE(fail, nullptr);
    fail(count);
    dlclose(seg);
}

cv::Vec3d Bt601(const cv::Vec3d& bgr) {
    const double b = bgr[0], g = bgr[1], r = bgr[2];
    // The coefficients map 0..255 to limited range: white gives Y = 16 + 219 = 235 and Cb = Cr =
    // 128.
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0,
            128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0};
}

std::vector<uint8_t> Reference601(const cv::Mat& bgr, uint32_t format) {
    // `pairs` counts chroma samples per row, so width 5 gives 3.
    const int w = bgr.cols, h = bgr.rows, pairs = (w + 1) / 2;
    const auto at = [&](int y, int x) {
        // Clamping the coordinates is what repeats the edge rows and columns.
        return cv::Vec3d(bgr.at<cv::Vec3b>(std::clamp(y, 0, h - 1), std::clamp(x, 0, w - 1)));
    };
    const auto byte = [](double v) {
        return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    std::vector<uint8_t> out;
    if (format == CAPTURE_FMT_NV12) {
        // For example, 5×3 gives 15 luma bytes plus 2 rows of 6 UV bytes, 27 in all.
        out.resize(static_cast<size_t>(w) * h + 2 * pairs * ((h + 1) / 2));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[y * w + x] = byte(Bt601(at(y, x))[0]);
        uint8_t* uv = out.data() + w * h;
        for (int j = 0; j < (h + 1) / 2; ++j)
            for (int i = 0; i < pairs; ++i) {
                cv::Vec3d sum;
                const double weights[4] = {1, 3, 3, 1};
                for (int k = 0; k < 4; ++k)
                    sum += weights[k] * (at(2 * j - 1 + k, 2 * i) + at(2 * j - 1 + k, 2 * i + 1));
                const cv::Vec3d c = Bt601(sum / 16.0);
                uv[j * 2 * pairs + 2 * i] = byte(c[1]);
                uv[j * 2 * pairs + 2 * i + 1] = byte(c[2]);
            }
    } else {
        // At an odd width, column 2i+1 clamps to w−1, which gives the spare luma.
        out.resize(4 * static_cast<size_t>(pairs) * h);
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < pairs; ++i) {
                uint8_t* p = out.data() + y * 4 * pairs + 4 * i;
                const cv::Vec3d c = Bt601((at(y, 2 * i) + at(y, 2 * i + 1)) / 2.0);
                p[0] = byte(Bt601(at(y, 2 * i))[0]);
                p[1] = byte(c[1]);
                p[2] = byte(Bt601(at(y, 2 * i + 1))[0]);
                p[3] = byte(c[2]);
            }
    }
    return out;
}

}  // namespace lensbaytest
