// Cameras, video files and image files through OpenCV's video and image modules live in a
// module of their own, loaded when a host first opens a camera or sets a background picture:
// loading the library and creating instances maps neither (OpenCV's video module brings FFmpeg
// and GStreamer, its image module a stack of codec libraries).
#pragma once

#include <stdint.h>

#define LENSBAY_IO_MODULE "liblensbay_io.so"

namespace cv {
class Mat;
}
namespace AVCapture {
class FrameSource;
}

extern "C" {
// V4L2 camera `index`; null when no source object can be made (a source that did not open is
// returned as it is).
typedef AVCapture::FrameSource* (*LensbayIoCameraFn)(int32_t index);
// A video file, looped and paced to its frame rate at `timeScale` (0: on demand).
typedef AVCapture::FrameSource* (*LensbayIoFileFn)(const char* path, double timeScale);
// A picture file read in colour (8-bit BGR) into `image`: null, or why it was refused (`image`
// then empty). Only regular files of the known formats whose header declares a sane size, and
// no larger than a picture of that size can be, are read whole and decoded.
typedef const char* (*LensbayIoImageFn)(const char* path, cv::Mat* image);
}
