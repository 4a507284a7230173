// liblensbay_io.so: cameras, video files and image files through OpenCV's video and image
// modules, loaded by the library when a host first needs one.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "frame_source.h"
#include "io_module.h"
#include "platform/pacer.h"

#define IO_API extern "C" __attribute__((visibility("default")))

namespace {

using AVCapture::FrameSource;

// A camera or a video file through OpenCV. Files loop so that they never run dry.
class OpenCvSource : public FrameSource {
public:
    explicit OpenCvSource(int index) : m_file(false) { m_cap.open(index, cv::CAP_V4L2); }
    OpenCvSource(const std::string& path, double timeScale) : m_file(true), m_pacer(timeScale) {
        m_cap.open(path, cv::CAP_ANY);
    }

    bool isOpened() const override { return m_cap.isOpened(); }
    bool set(int prop, double value) override { return m_cap.set(prop, value); }
    double get(int prop) const override { return m_cap.get(prop); }

    bool read(cv::Mat& frame) override {
        if (!m_file) return m_cap.read(frame);
        const double fps = m_cap.get(cv::CAP_PROP_FPS);
        m_pacer.Wait(fps > 0 && fps < 1000 ? fps : 30);
        if (m_cap.read(frame)) return true;
        m_cap.set(cv::CAP_PROP_POS_FRAMES, 0);
        return m_cap.read(frame);
    }

private:
    mutable cv::VideoCapture m_cap;
    bool m_file;
    platform::Pacer m_pacer;
};

}  // namespace

IO_API FrameSource* LensbayIoCamera(int32_t index) {
    try {
        return new OpenCvSource(index);
    } catch (...) {
        return nullptr;
    }
}

IO_API FrameSource* LensbayIoFile(const char* path, double timeScale) {
    if (!path) return nullptr;
    try {
        return new OpenCvSource(std::string(path), timeScale);
    } catch (...) {
        return nullptr;
    }
}

IO_API void LensbayIoImage(const char* path, cv::Mat* image) {
    if (!image) return;
    try {
        *image = path ? cv::imread(path, cv::IMREAD_COLOR) : cv::Mat();
    } catch (...) {
        image->release();
    }
}
