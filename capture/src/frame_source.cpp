/*
 * Opens the frame source chosen for a camera number and reads picture files. OpenFrameSource looks
 * at LENSBAY_CAMERA_<n>: when it is unset or empty a device camera comes from the I/O module;
 * "gen:" text makes a GeneratedSource; any other text is taken as a video file path for that
 * module. Io() loads the module once, on first use, and keeps it for the process's life.
 * GeneratedSource draws its backdrop once per size and, on each read, redraws only the moving
 * figure after its pacer waits.
 */
#include "capture/src/frame_source.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>  // the capture property numbers only
#include <string>

#include "capture/src/io_module.h"
#include "capture/src/module_loader.h"
#include "platform/pacer.h"

namespace AVCapture {
namespace {

// How much faster than real time generated and file cameras deliver, read when the camera
// opens: a host may change its environment while frames are read.
double OpenTimeScale() { return platform::ReadTimeScale("LENSBAY_TIME_SCALE"); }

// A moving person (head and torso) in front of a chroma-key green backdrop, with a row of
// uniform colour patches at the top. Frame k depends only on k and the size.
class GeneratedSource : public FrameSource {
public:
    // The pacer takes the time scale once, here. A fixed source keeps the size and rate it was
    // opened with.
    GeneratedSource(int w, int h, int fps, bool fixed)
        : m_width(w), m_height(h), m_fps(fps), m_fixed(fixed), m_pacer(OpenTimeScale()) {}

    bool isOpened() const override { return true; }

    bool set(int prop, double value) override {
        // The buffer size is accepted even from a fixed source, and changes nothing; get reports
        // 5.
        if (prop == cv::CAP_PROP_BUFFERSIZE) return true;
        if (m_fixed) return false;
        // A non-finite value is turned away before the cast to int below, which would be undefined
        // for it.
        if (!std::isfinite(value)) return false;
        // Truncated: 640.9 sets 640.
        const int v = static_cast<int>(value);
        switch (prop) {
        case cv::CAP_PROP_FRAME_WIDTH:
            if (v < kMinSide || v > kMaxSide) return false;
            // Nothing is redrawn here: the next read sees the backdrop no longer matches this size
            // and renders anew.
            m_width = v;
            return true;
        case cv::CAP_PROP_FRAME_HEIGHT:
            if (v < kMinSide || v > kMaxSide) return false;
            m_height = v;
            return true;
        case cv::CAP_PROP_FPS:
            if (v < 1 || v > 240) return false;
            m_fps = v;
            m_pacer.Restart();
            return true;
        default: return false;
        }
    }

    double get(int prop) const override {
        switch (prop) {
        case cv::CAP_PROP_FRAME_WIDTH: return m_width;
        case cv::CAP_PROP_FRAME_HEIGHT: return m_height;
        case cv::CAP_PROP_FPS: return m_fps;
        case cv::CAP_PROP_FORMAT: return CV_8UC3;
        case cv::CAP_PROP_BUFFERSIZE: return 5;
        default: return 0;
        }
    }

    bool read(cv::Mat& frame) override {
        m_pacer.Wait(m_fps);
        // Render also resets m_frame and empties m_last, so no stale rectangle of the old size is
        // restored.
        if (m_backdrop.cols != m_width || m_backdrop.rows != m_height) Render();
        // Only the person moves: restore the backdrop under its last place, draw it anew.
        if (!m_last.empty()) m_backdrop(m_last).copyTo(m_frame(m_last));
        // Post-increment: the first frame is frame 0.
        m_last = DrawPerson(m_frame, m_index++);
        // The caller's Mat shares m_frame's pixels, which the next read draws over.
        frame = m_frame;
        return true;
    }

    static constexpr int kMinSide = 16;
    static constexpr int kMaxSide = 8192;

private:
    void Render() {
        m_backdrop.create(m_height, m_width, CV_8UC3);
        m_backdrop.setTo(cv::Scalar(64, 177, 0));
        // An eighth of the shorter side, at least 8, made even: 640x480 gives 60, 16x16 gives 8.
        const int side = std::max(8, std::min(m_width, m_height) / 8) & ~1;
        static const cv::Scalar kPatches[] = {{235, 235, 235}, {40, 40, 200},   {200, 60, 40},
                                              {40, 200, 220},  {128, 128, 128}, {16, 16, 16}};
        // Patches go left to right from half a side in, a quarter side apart (both made even),
        // until one would overflow the width: at 640 wide all six fit (x = 30, 104, ..., 400); at
        // 16 wide only the first.
        int x = side / 2 & ~1;
        for (const cv::Scalar& c : kPatches) {
            if (x + side > m_width) break;
            m_backdrop(cv::Rect(x, side / 2 & ~1, side, std::min(side, m_height))).setTo(c);
            x += side + (side / 4 & ~1);
        }
        m_backdrop.copyTo(m_frame);
        m_last = cv::Rect(0, 0, 0, 0);
    }

    cv::Rect DrawPerson(cv::Mat& img, uint64_t k) const {
        const double w = img.cols, h = img.rows;
        // The figure's centre sways 15% of the width either side of the middle, one cycle every
        // 120 frames.
        const double phase = 2.0 * M_PI * static_cast<double>(k % 120) / 120.0;
        const int cx = static_cast<int>(std::lround(w / 2 + w * 0.15 * std::sin(phase)));
        const int headR = std::max(2, static_cast<int>(h * 0.09));
        const cv::Point head(cx, static_cast<int>(h * 0.32));
        const cv::Point torso(cx, static_cast<int>(h * 0.80));
        const cv::Size axes(std::max(2, static_cast<int>(h * 0.20)),
                            std::max(2, static_cast<int>(h * 0.36)));
        cv::ellipse(img, torso, axes, 0, 0, 360, cv::Scalar(150, 70, 50), cv::FILLED, cv::LINE_8);
        cv::circle(img, head, headR, cv::Scalar(110, 150, 205), cv::FILLED, cv::LINE_8);
        // The torso ellipse's extent plus a 2-pixel margin; clipped below so that the restore in
        // read stays inside the picture.
        const cv::Rect box(cx - axes.width - 2, head.y - headR - 2, 2 * axes.width + 5,
                           torso.y + axes.height - head.y + headR + 5);
        return box & cv::Rect(0, 0, img.cols, img.rows);
    }

    int m_width, m_height, m_fps;
    bool m_fixed;
    uint64_t m_index = 0;
    cv::Mat m_backdrop, m_frame;
    cv::Rect m_last;
    platform::Pacer m_pacer;
};

struct IoModule {
    LensbayIoCameraFn camera;
    LensbayIoFileFn file;
    LensbayIoImageFn image;
};

// The I/O module beside this library, loaded when first needed.
const IoModule* Io() {
    // Never destroyed: hosts may open cameras or set backgrounds during exit.
    static auto* io = new LazyModule<IoModule>(LENSBAY_IO_MODULE, [](void* h, IoModule* m) {
        // All three functions are needed: the chain stops at the first missing one, and Get then
        // returns null.
        return FindFunction(h, "LensbayIoCamera", &m->camera) &&
               FindFunction(h, "LensbayIoFile", &m->file) &&
               FindFunction(h, "LensbayIoImage", &m->image);
    });
    return io->Get();
}

bool ParseGenerator(const char* sourceText, int* w, int* h, int* fps, bool* fixed) {
    // 16 bytes with %15s leave room for the terminator.
    char tail[16] = {0};
    // "gen:640x480@30" gives 3 fields; "gen:640x480@30:fixed" gives 4, with ":fixed" in tail.
    int n = std::sscanf(sourceText, "gen:%dx%d@%d%15s", w, h, fps, tail);
    if (n < 3) return false;
    // Any other suffix makes the text invalid, and no source is opened.
    if (n == 4 && std::strcmp(tail, ":fixed") != 0) return false;
    *fixed = n == 4;
    return *w >= GeneratedSource::kMinSide && *w <= GeneratedSource::kMaxSide &&
           *h >= GeneratedSource::kMinSide && *h <= GeneratedSource::kMaxSide && *fps >= 1 &&
           *fps <= 240;
}

}  // namespace

std::unique_ptr<FrameSource> OpenFrameSource(int index) {
    // Camera 0 reads LENSBAY_CAMERA_0.
    const std::string var = "LENSBAY_CAMERA_" + std::to_string(index);
    const char* sourceText = std::getenv(var.c_str());
    try {
        if (!sourceText || !*sourceText) {
            if (index < 0) return nullptr;
            const IoModule* io = Io();
            // The module may return a source that did not open; Camera::open finds that through
            // isOpened.
            return std::unique_ptr<FrameSource>(io ? io->camera(index) : nullptr);
        }
        if (std::strncmp(sourceText, "gen:", 4) == 0) {
            int w = 0, h = 0, fps = 0;
            bool fixed = false;
            if (!ParseGenerator(sourceText, &w, &h, &fps, &fixed)) return nullptr;
            return std::make_unique<GeneratedSource>(w, h, fps, fixed);
        }
        const IoModule* io = Io();
        // Every other text is a file path; the time scale is read at this moment.
        return std::unique_ptr<FrameSource>(io ? io->file(sourceText, OpenTimeScale()) : nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

cv::Mat ReadImage(const std::string& path, std::string* refused) {
    cv::Mat image;
    const IoModule* io = Io();
    const char* why =
        io ? io->image(path.c_str(), &image) : "cannot be read without the image module";
    if (why) {
        *refused = why;
        // Empty on refusal, whatever the module left in it.
        image.release();
    }
    return image;
}

}  // namespace AVCapture
