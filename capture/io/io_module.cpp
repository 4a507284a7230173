// liblensbay_io.so: cameras, video files and image files through OpenCV's video and image
// modules, loaded by the library when a host first needs one.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "capture/io/picture_header.h"
#include "capture/src/frame_source.h"
#include "capture/src/io_module.h"
#include "platform/fd.h"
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
// Room for what a picture file holds beside its pixels (headers, colour profiles, metadata).
constexpr uint64_t kMaxPictureExtra = uint64_t{4} << 20;
// The largest picture file read: the largest picture stored uncompressed with four bytes a pixel,
// and room beside it.
constexpr uint64_t kMaxPictureFile = kMaxPictureSide * kMaxPictureSide * 4 + kMaxPictureExtra;
// The most bytes a pixel takes in any format taken: plain-text PNM of 16-bit samples, up to six
// characters each.
constexpr uint64_t kMaxBytesPerPixel = 18;

// The largest file a picture of width x height can be stored in; a larger file is not read (a
// small picture followed by hundreds of megabytes would otherwise all be read for nothing).
uint64_t MaxFileFor(int64_t width, int64_t height) {
    return std::min(kMaxPictureFile,
                    static_cast<uint64_t>(width * height) * kMaxBytesPerPixel + kMaxPictureExtra);
}

const char kNotAPicture[] = "is not a PNG, JPEG, BMP, WebP, PNM or TIFF picture";
const char kBadSize[] = "has no pixels or more than 8192 a side";

// Reads the picture file at `path` into `image` after checking what it is, the size its header
// declares, and that the file is no larger than such a picture can be; the reason when it is
// refused. The header is read first, the whole file only once it is accepted, and all through one
// descriptor, so the file checked is the file decoded.
const char* ReadPicture(const char* path, cv::Mat* image) {
    // Not blocking: a FIFO at the path would otherwise hold the open until someone writes it.
    const platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) return "cannot be opened";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize > kMaxPictureFile) return "file is too large";
    const AVCapture::ReadAtFn readAt = [&](uint64_t offset, uint8_t* out, size_t n) -> size_t {
        const ssize_t got = platform::PreadAll(fd.Get(), out, n, offset);
        return got < 0 ? 0 : static_cast<size_t>(got);
    };
    int64_t width = 0, height = 0;
    if (!AVCapture::PictureHeaderSize(readAt, fileSize, &width, &height)) return kNotAPicture;
    if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide)
        return kBadSize;
    if (fileSize > MaxFileFor(width, height)) return "file is larger than its picture can be";

    std::vector<uint8_t> bytes(static_cast<size_t>(fileSize));
    const ssize_t got = platform::PreadAll(fd.Get(), bytes.data(), bytes.size(), 0);
    if (got < 0) return "cannot be read";
    bytes.resize(static_cast<size_t>(got));
    // The file may have been rewritten since its header was read: what is decoded is checked.
    int64_t readWidth = 0, readHeight = 0;
    if (!AVCapture::PictureHeaderSize(bytes.data(), bytes.size(), &readWidth, &readHeight))
        return kNotAPicture;
    if (readWidth != width || readHeight != height) return "changed while it was read";
    *image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (image->empty()) return "cannot be decoded";
    // Whatever a decoder made of the header, nothing larger is kept.
    if (image->cols > kMaxPictureSide || image->rows > kMaxPictureSide) {
        image->release();
        return kBadSize;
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
