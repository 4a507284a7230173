// Person cut-out by chroma key: a pixel whose green clearly dominates red and blue is
// backdrop, everything else is person; the mask is cleaned with an opening (specks on the
// backdrop) and a closing (holes in the person) before the person is laid over the background.
#include "mgseg_sdk.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>

namespace {

// Key thresholds: green must exceed both other channels by this much and be bright enough.
constexpr int kGreenLead = 40;
constexpr int kGreenMin = 80;
constexpr int kMaxSide = 16384;

struct Handle {
    std::mutex lock;
    uint64_t generation = 0;
    bool ready = false;
    int width = 0;
    int height = 0;
    int frameStride = 0;
    int threads = 1;
    cv::Mat background;  // owned copy, packed BGR
    cv::Mat mask;
    cv::Mat scratch;
    cv::Mat closed;
};

// Module-wide state: what MGSEG_release_module tears down.
struct Module {
    std::mutex lock;
    bool loaded = false;
    uint64_t generation = 0;
    std::set<Handle*> handles;
    int failResets = 0;  // MGSEG_standin_fail_resets
};

Module& module() {
    static Module* m = new Module;  // never destroyed: handles may outlive static teardown
    return *m;
}

// Returns the handle when it is live and belongs to the loaded module.
MGSEGErrorCode Check(MGSEGHandle h, Handle** out) {
    Module& m = module();
    std::lock_guard<std::mutex> g(m.lock);
    auto* p = static_cast<Handle*>(h);
    if (!p || !m.handles.count(p)) return MGSEG_ERROR_INVALID_HANDLE;
    if (!m.loaded || p->generation != m.generation) return MGSEG_ERROR_MODULE_RELEASED;
    *out = p;
    return MGSEG_OK;
}

void KeyRows(const cv::Mat& frame, cv::Mat& mask, int begin, int end) {
    for (int y = begin; y < end; ++y) {
        const uint8_t* s = frame.ptr<uint8_t>(y);
        uint8_t* d = mask.ptr<uint8_t>(y);
        for (int x = 0; x < frame.cols; ++x, s += 3) {
            const int b = s[0], g = s[1], r = s[2];
            const bool backdrop = g >= kGreenMin && g - r >= kGreenLead && g - b >= kGreenLead;
            d[x] = backdrop ? 0 : 255;
        }
    }
}

}  // namespace

extern "C" {

MGSEGErrorCode MGSEG_create_handle(MGSEGHandle* handle) {
    if (!handle) return MGSEG_ERROR_INVALID_ARGUMENT;
    *handle = nullptr;
    auto* p = new (std::nothrow) Handle;
    if (!p) return MGSEG_ERROR_OUT_OF_MEMORY;
    Module& m = module();
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.loaded) {
        m.loaded = true;
        ++m.generation;
    }
    p->generation = m.generation;
    m.handles.insert(p);
    *handle = p;
    return MGSEG_OK;
}

MGSEGErrorCode MGSEG_reset_handle(MGSEGHandle handle, int32_t frame_width, int32_t frame_height,
                                  int32_t bg_width, int32_t bg_height, int32_t frame_stride,
                                  int32_t bg_stride, MGSEGPixelFormat format,
                                  const uint8_t* background, const MGSEGConfigEx* config) {
    Handle* p = nullptr;
    if (MGSEGErrorCode e = Check(handle, &p)) return e;
    std::lock_guard<std::mutex> g(p->lock);
    p->ready = false;
    {
        Module& m = module();
        std::lock_guard<std::mutex> mg(m.lock);
        if (m.failResets > 0) {
            --m.failResets;
            return MGSEG_ERROR_OUT_OF_MEMORY;
        }
    }
    if (format != MGSEG_PIXEL_BGR888 || !background || frame_width <= 0 || frame_height <= 0 ||
        frame_width > kMaxSide || frame_height > kMaxSide || bg_width != frame_width ||
        bg_height != frame_height)
        return MGSEG_ERROR_INVALID_ARGUMENT;
    const int packed = frame_width * 3;
    if (frame_stride == 0) frame_stride = packed;
    if (bg_stride == 0) bg_stride = packed;
    if (frame_stride < packed || bg_stride < packed) return MGSEG_ERROR_INVALID_ARGUMENT;
    try {
        cv::Mat bg(bg_height, bg_width, CV_8UC3, const_cast<uint8_t*>(background), bg_stride);
        p->background = bg.clone();
        p->mask.create(frame_height, frame_width, CV_8UC1);
        p->scratch.create(frame_height, frame_width, CV_8UC1);
        p->closed.create(frame_height, frame_width, CV_8UC1);
    } catch (const std::exception&) {
        return MGSEG_ERROR_OUT_OF_MEMORY;
    }
    p->width = frame_width;
    p->height = frame_height;
    p->frameStride = frame_stride;
    p->threads = config && config->thread_num > 0 ? std::min(config->thread_num, 64) : 1;
    p->ready = true;
    return MGSEG_OK;
}

MGSEGErrorCode MGSEG_process_frame(MGSEGHandle handle, const uint8_t* frame, uint8_t* out) {
    Handle* p = nullptr;
    if (MGSEGErrorCode e = Check(handle, &p)) return e;
    if (!frame || !out) return MGSEG_ERROR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> g(p->lock);
    if (!p->ready) return MGSEG_ERROR_NOT_READY;
    try {
        const cv::Mat src(p->height, p->width, CV_8UC3, const_cast<uint8_t*>(frame),
                          p->frameStride);
        cv::Mat dst(p->height, p->width, CV_8UC3, out);
        cv::Mat& mask = p->mask;
        if (p->threads > 1) {
            cv::parallel_for_(
                cv::Range(0, p->height),
                [&](const cv::Range& r) { KeyRows(src, mask, r.start, r.end); }, p->threads);
        } else {
            KeyRows(src, mask, 0, p->height);
        }
        static const cv::Mat open = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
        static const cv::Mat close = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
        // The opening takes the outside as the picture's edge, so a person who touches the edge
        // is not worn away there. The closing takes the outside as backdrop and is then joined
        // with the opened mask: it fills holes inside the person, but never the steps of the
        // person's outline along the edge, where an outside taken as person (the default) or as
        // the edge repeated would turn backdrop beside the person into person. A pixel of the
        // key colour itself stays backdrop whatever the cleaning made of it: the closing also
        // bridges narrow gaps of backdrop between things in front of it, which at small sizes
        // are only a few pixels wide.
        const cv::Point centre(-1, -1);
        cv::morphologyEx(mask, p->scratch, cv::MORPH_OPEN, open, centre, 1, cv::BORDER_REPLICATE);
        cv::morphologyEx(p->scratch, p->closed, cv::MORPH_CLOSE, close, centre, 1,
                         cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::bitwise_or(p->closed, p->scratch, p->closed);
        cv::bitwise_and(p->closed, mask, mask);
        p->background.copyTo(dst);
        src.copyTo(dst, mask);
    } catch (const std::exception&) {
        return MGSEG_ERROR_OUT_OF_MEMORY;
    }
    return MGSEG_OK;
}

MGSEGErrorCode MGSEG_release_handle(MGSEGHandle handle) {
    Module& m = module();
    auto* p = static_cast<Handle*>(handle);
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (!p || !m.handles.erase(p)) return MGSEG_ERROR_INVALID_HANDLE;
    }
    delete p;
    return MGSEG_OK;
}

void MGSEG_standin_fail_resets(int32_t count) {
    Module& m = module();
    std::lock_guard<std::mutex> g(m.lock);
    m.failResets = count > 0 ? count : 0;
}

MGSEGErrorCode MGSEG_release_module(void) {
    Module& m = module();
    std::lock_guard<std::mutex> g(m.lock);
    m.loaded = false;
    return MGSEG_OK;
}

}  // extern "C"
