// A host for libLensbay.so as hosts use it: the library is dlopen'ed and only its exported
// functions are called.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "lensbay.h"
#include "scoped_env.h"

namespace lensbaytest {

struct Api {
    decltype(&CaptureCreateInstance) Create;
    decltype(&CaptureDestroyInstance) Destroy;
    decltype(&CaptureOpen) Open;
    decltype(&CaptureStart) Start;
    decltype(&CaptureStop) Stop;
    decltype(&CaptureClose) Close;
    decltype(&CaptureSetOpt) SetOpt;
    decltype(&CaptureGetOpt) GetOpt;
    decltype(&CaptureGetData) GetData;
    decltype(&CaptureGetDevCount) GetDevCount;
    decltype(&CaptureGetDevName) GetDevName;
    decltype(&SwsScale) Scale;
    decltype(&SwsScaleYUY2toRGBA) ScaleYuy2;
};

// The library's exports; the test fails when the library or one export is missing.
const Api& Lib();

// Points camera `index` at a source ("gen:WxH@FPS[:fixed]" or a file path) while the result
// lives.
[[nodiscard]] testsupport::ScopedEnv Camera(int index, const std::string& sourceText);

int32_t SetInt(int64_t h, uint32_t id, int32_t value);
int32_t SetByte(int64_t h, uint32_t id, uint8_t value);
int32_t SetText(int64_t h, uint32_t id, const std::string& text);

// One frame as the host sees it, copied out of the library's buffer.
struct Frame {
    uint8_t* data = nullptr;
    int32_t size = -7;
    CaptureFrameInfo info{};
    std::vector<uint8_t> bytes;
    cv::Mat Bgr() const;  // the frame as an image; only for BGR24 frames
};

Frame Grab(int64_t h);

// Through the segmentation stand-in the library loaded: its next `count` resets fail.
void SegFailResets(int count);

// BT.601 limited-range Y, Cb, Cr of a B G R colour (0..255).
cv::Vec3d Bt601(const cv::Vec3d& bgr);

// NV12 or YUYV422 (the capture format codes) of a BGR24 picture at its own size, exact and
// rounded: chroma from pairs of pixels across, for NV12 from rows weighted 1 3 3 1 down (chroma
// row j between luma rows 2j and 2j + 1); rows and columns past the picture repeat its last one.
// A YUYV row of odd width ends in a pair whose spare luma repeats the last pixel's.
std::vector<uint8_t> Reference601(const cv::Mat& bgr, uint32_t format);

}  // namespace lensbaytest
