// Where camera frames come from: a V4L2 camera by index, a video file, or a generated scene.
// LENSBAY_CAMERA_<n> chooses the source of camera n: a video file path or "gen:WxH@FPS[:fixed]".
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace AVCapture {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual bool isOpened() const = 0;
    virtual bool set(int prop, double value) = 0;
    virtual double get(int prop) const = 0;
    // Frame data may be shared with the source until the next read.
    virtual bool read(cv::Mat& frame) = 0;
};

// Opens the source configured for camera `index`; null when none can be made.
std::unique_ptr<FrameSource> OpenFrameSource(int index);

// A picture file in colour (8-bit BGR); empty, with the reason in `refused`, when it cannot be
// read or is refused (not a regular file, an unknown format, too large).
cv::Mat ReadImage(const std::string& path, std::string* refused);

// The camera as the capture type uses it, shaped like cv::VideoCapture.
class Camera {
public:
    bool open(int index) {
        m_source = OpenFrameSource(index);
        return isOpened();
    }
    bool isOpened() const { return m_source && m_source->isOpened(); }
    void release() { m_source.reset(); }
    bool set(int prop, double value) { return m_source && m_source->set(prop, value); }
    double get(int prop) const { return m_source ? m_source->get(prop) : 0.0; }
    bool read(cv::Mat& frame) { return isOpened() && m_source->read(frame); }

private:
    std::unique_ptr<FrameSource> m_source;
};

}  // namespace AVCapture
