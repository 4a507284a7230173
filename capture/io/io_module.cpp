// liblensbay_io.so: cameras, video files and image files through OpenCV's video and image
// modules, loaded by the library when a host first needs one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "frame_source.h"
#include "io_module.h"
#include "picture_header.h"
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

// The largest background picture taken, each side: no frame the library hands out is larger, and
// the background is resized to the frame. Decoded, such a picture is 192 MiB of BGR; a 30000 x
// 30000 picture (855 KB as a PNG) would take 2.6 GB and seconds to decode.
constexpr int64_t kMaxPictureSide = 8192;
// The largest picture file read: the largest picture stored uncompressed with four bytes a pixel,
// and room for its headers.
constexpr off_t kMaxPictureFile = kMaxPictureSide * kMaxPictureSide * 4 + (1 << 20);

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads the picture file at `path` into `image` after checking what it is and the size its header
// declares; the reason when it is refused. Everything is read through one descriptor, so the
// file checked is the file decoded.
const char* ReadPicture(const char* path, cv::Mat* image) {
    // Not blocking: a FIFO at the path would otherwise hold the open until someone writes it.
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return "cannot be opened";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_size > kMaxPictureFile) return "file is too large";
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = pread(fd.get(), bytes.data() + got, bytes.size() - got, got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    int64_t width = 0, height = 0;
    if (!AVCapture::PictureHeaderSize(bytes.data(), bytes.size(), &width, &height))
        return "is not a PNG, JPEG, BMP, WebP, PNM or TIFF picture";
    if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide)
        return "has no pixels or more than 8192 a side";
    *image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (image->empty()) return "cannot be decoded";
    // Whatever a decoder made of the header, nothing larger is kept.
    if (image->cols > kMaxPictureSide || image->rows > kMaxPictureSide) {
        image->release();
        return "has no pixels or more than 8192 a side";
    }
    return nullptr;
}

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

IO_API const char* LensbayIoImage(const char* path, cv::Mat* image) {
    if (!image) return "no image";
    image->release();
    if (!path) return "no path";
    try {
        return ReadPicture(path, image);
    } catch (...) {
        image->release();
        return "cannot be decoded";
    }
}
