#include "capture_opencv.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>  // the capture property numbers only

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "debug_view.h"
#include "diag.h"
#include "fast_convert.h"
#include "scaling.h"
#include "seg_module.h"

namespace AVCapture {

// The line numbers in the diagnostic lines below are fixed on purpose (see Diag).

namespace {

// Output sizes a converted frame may have; outside them the BGR frame is handed out.
constexpr int64_t kMaxOutSide = 8192;
constexpr size_t kMaxPathText = PATH_MAX;

const char kWindowMatted[] = "抠像叠加背景";
const char kWindowFrame[] = "调试采集";

uint32_t ElapsedMs(uint64_t since) { return static_cast<uint32_t>(TickMs() - since); }

int32_t ReadInt(const void* value) {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

// Means of fx x fy blocks of a BGR picture; the last block of a row or column may be smaller.
void BoxReduce(const cv::Mat& src, int fx, int fy, cv::Mat& dst) {
    const int w = (src.cols + fx - 1) / fx, h = (src.rows + fy - 1) / fy;
    dst.create(h, w, CV_8UC3);
    std::vector<uint32_t> sums(static_cast<size_t>(w) * 3);
    for (int by = 0; by < h; ++by) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y0 = by * fy, y1 = std::min(src.rows, y0 + fy);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* s = src.ptr(y);
            for (int x = 0; x < src.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    sums[static_cast<size_t>(x / fx) * 3 + c] += s[3 * x + c];
        }
        uint8_t* d = dst.ptr(by);
        for (int bx = 0; bx < w; ++bx) {
            const uint32_t n =
                static_cast<uint32_t>((std::min(src.cols, (bx + 1) * fx) - bx * fx) * (y1 - y0));
            for (int c = 0; c < 3; ++c)
                d[3 * bx + c] = static_cast<uint8_t>((sums[3 * bx + c] + n / 2) / n);
        }
    }
}

}  // namespace

CaptureOpencv::~CaptureOpencv() {
    ReleaseSeg();
    sws_freeContext(m_sws);
}

int32_t CaptureOpencv::Capture_Init(int64_t) {
    std::lock_guard<std::mutex> g(m_apiLock);
    if (m_bInit) {
        Diag("Capture %d:--[warn]-- Capture_Init(m_bInit) \n", 135);
        return -1;
    }
    m_pFrameCallback = nullptr;
    m_pUserData = nullptr;
    m_nUserValue = 0;
    m_nDevice = 0;
    m_pOutBuf.reset();
    m_nOutBufSize = 0;
    m_nOutFormat = -1;
    m_nSrcWidth = m_nSrcHeight = 0;
    m_nDstWidth = m_nDstHeight = m_nDstFps = 0;
    m_bMatting = false;

    MGSEGHandle handle = nullptr;
    if (SegCreateHandle(&handle) != MGSEG_OK) {
        Diag("MGSEG_create_handle fail \n");
        return -1;
    }
    if (!handle) return -1;
    m_hSeg = handle;
    m_bSegReady = false;
    m_pSegConfig.reset(new MGSEGConfigEx{1, 0, 0});
    m_bInit = true;
    return 1;
}

int32_t CaptureOpencv::Capture_Finish() {
    Capture_Stop();
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit) {
        Diag("Capture %d:--[warn]-- Capture_Finish(!m_bInit) \n", 261);
        return -1;
    }
    std::lock_guard<std::mutex> f(m_frameLock);
    m_pFrameCallback = nullptr;
    m_pOutBuf.reset();
    m_nOutBufSize = 0;
    sws_freeContext(m_sws);
    m_sws = nullptr;
    m_swsScratch = SwsScratch();
    m_matScaled.release();
    m_matReduced.release();
    ReleaseSeg();
    m_pSegConfig.reset();
    m_bInit = false;
    return 1;
}

void CaptureOpencv::ReleaseSeg() {
    if (!m_hSeg) return;
    SegReleaseHandle(m_hSeg);
    m_hSeg = nullptr;
    m_bSegReady = false;
}

void CaptureOpencv::SizeBackground(int width, int height) {
    if (m_matBgSized.cols == width && m_matBgSized.rows == height) return;
    cv::Mat sized;
    cv::resize(m_matBackground, sized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    m_matBgSized = sized;
}

// Resets the segmenter with the background at the frame size. A failed reset is tried again on the
// next frame: a passing failure must not end matting.
void CaptureOpencv::ResetSeg(int width, int height) {
    m_bSegReady = false;
    m_bSegDirty = true;
    if (!m_hSeg || m_matBackground.empty() || width <= 0 || height <= 0) return;
    SizeBackground(width, height);
    const MGSEGErrorCode rc =
        MGSEG_reset_handle(m_hSeg, width, height, m_matBgSized.cols, m_matBgSized.rows, 0, 0,
                           MGSEG_PIXEL_BGR888, m_matBgSized.data, m_pSegConfig.get());
    if (rc != MGSEG_OK) {
        if (!m_bSegWarned) Diag("MGSEG_reset_handle fail \n");
        m_bSegWarned = true;
        return;
    }
    m_bSegWarned = false;
    m_bSegDirty = false;
    m_bSegReady = true;
}

int32_t CaptureOpencv::OpenDev() {
    if (!m_strDevice.empty()) {
        const long v = std::strtol(m_strDevice.c_str(), nullptr, 10);
        m_nDevice = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int32_t>(v);
    }
    // Read here, not per frame: a host may change its environment while frames are read.
    const char* display = std::getenv("DISPLAY");
    m_strDisplay = display ? display : "";
    // Loaded here rather than by the first frame shown: frames never wait for the view.
    if (m_bDebugView && !m_strDisplay.empty()) DebugViewLoad();
    m_bViewWarned = false;

    uint64_t t = TickMs();
    m_capture.open(m_nDevice);
    Diag("Capture %d:--[info]-- m_capture.open time=%u \n", 298, ElapsedMs(t));

    t = TickMs();
    m_capture.set(cv::CAP_PROP_BUFFERSIZE, 5);
    const auto inSizeRange = [](int32_t v) {
        return static_cast<uint32_t>(v) - 64u <= 8191u - 64u;
    };
    if (inSizeRange(m_nDstWidth) && inSizeRange(m_nDstHeight)) {
        m_capture.set(cv::CAP_PROP_FRAME_WIDTH, m_nDstWidth);
        m_capture.set(cv::CAP_PROP_FRAME_HEIGHT, m_nDstHeight);
    }
    if (m_nDstFps >= 1 && m_nDstFps <= 99) m_capture.set(cv::CAP_PROP_FPS, m_nDstFps);
    Diag("Capture %d:--[info]-- m_capture.set time=%u \n", 325, ElapsedMs(t));

    if (!m_capture.isOpened()) {
        Diag("Capture %d:--[warn]-- isOpened fail \n", 330);
        m_capture.release();
        return -1;
    }
    t = TickMs();
    const double srcW = m_capture.get(cv::CAP_PROP_FRAME_WIDTH);
    const double srcH = m_capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    const double srcFps = m_capture.get(cv::CAP_PROP_FPS);
    const double srcFmt = m_capture.get(cv::CAP_PROP_FORMAT);
    const auto toInt = [](double v) {
        return v >= INT_MIN && v <= INT_MAX ? static_cast<int32_t>(v) : 0;
    };
    std::lock_guard<std::mutex> f(m_frameLock);
    m_nSrcWidth = toInt(srcW);
    m_nSrcHeight = toInt(srcH);
    if (m_nDstWidth == 0) m_nDstWidth = m_nSrcWidth;
    if (m_nDstHeight == 0) m_nDstHeight = m_nSrcHeight;
    if (m_nDstFps == 0) m_nDstFps = toInt(srcFps);
    Diag("srcw = %d, dstw=%d \n", m_nSrcWidth, m_nDstWidth);
    Diag("srch = %d, dsth=%d \n", m_nSrcHeight, m_nDstHeight);
    Diag("src_fs = %d, dst_fs=%d \n", toInt(srcFps), m_nDstFps);
    Diag("src_fmt = %d, dst_fmt=%d \n", toInt(srcFmt), -1);
    Diag("Capture %d:--[info]-- m_capture.get time=%u \n", 356, ElapsedMs(t));

    if (!m_matBackground.empty() && m_hSeg && m_nSrcWidth > 0 && m_nSrcHeight > 0) {
        t = TickMs();
        SizeBackground(m_nSrcWidth, m_nSrcHeight);
        Diag("Capture %d:--[info]-- resize time=%u \n", 363, ElapsedMs(t));
        t = TickMs();
        ResetSeg(m_nSrcWidth, m_nSrcHeight);
        Diag("Capture %d:--[info]-- MGSEG_reset_handle time=%u \n", 369, ElapsedMs(t));
    }
    m_bOpenDev = true;
    return 1;
}

int32_t CaptureOpencv::CloseDev() {
    m_capture.release();
    m_bOpenDev = false;
    if (m_bWindows) {
        m_bWindows = false;
        DebugViewClose(kWindowFrame);
        DebugViewClose(kWindowMatted);
    }
    return 1;
}

int32_t CaptureOpencv::SetBackground(const char* path) {
    if (!path) return 1;
    const size_t n = strnlen(path, kMaxPathText + 1);
    Diag("Capture %d:--[info]-- SetOpt background path %.*s \n", 228, static_cast<int>(n), path);
    // Read and decoded before the frame lock is taken: frames never wait for a picture file.
    std::string refused = "path is too long";
    cv::Mat picture = n <= kMaxPathText ? ReadImage(std::string(path, n), &refused) : cv::Mat();
    std::lock_guard<std::mutex> f(m_frameLock);
    m_matBackground = picture;  // a refused picture leaves none: the previous one is gone too
    m_matBgSized.release();
    m_bSegReady = false;
    m_bSegDirty = true;
    if (m_matBackground.empty()) {
        Diag("Capture %d:--[warn]-- background %s \n", __LINE__, refused.c_str());
        Diag("imread fail \n");
        return -1;
    }
    Diag("Capture %d:--[info]-- SetOpt background path %s ok \n", 235, path);
    return 1;
}

int32_t CaptureOpencv::SetOpt(int32_t id, void* value, int32_t) {
    if (static_cast<uint32_t>(id) == CAPTURE_OPT_BACKGROUND)
        return SetBackground(static_cast<const char*>(value));
    // The view turned on while the camera is open: its module too is loaded outside the frames.
    if (static_cast<uint32_t>(id) == CAPTURE_OPT_DEBUG_VIEW && value &&
        *static_cast<const uint8_t*>(value) != 0 && m_bOpenDev && !m_strDisplay.empty())
        DebugViewLoad();
    std::lock_guard<std::mutex> f(m_frameLock);
    switch (static_cast<uint32_t>(id)) {
    case CAPTURE_OPT_DEBUG_VIEW:
        if (value) m_bDebugView = *static_cast<const uint8_t*>(value) != 0;
        return 1;
    case CAPTURE_OPT_WIDTH:
        if (value) m_nDstWidth = ReadInt(value);
        m_bSizeWarned = false;
        return 1;
    case CAPTURE_OPT_HEIGHT:
        if (value) m_nDstHeight = ReadInt(value);
        m_bSizeWarned = false;
        return 1;
    case CAPTURE_OPT_FPS:
        if (value) m_nDstFps = ReadInt(value);
        return 1;
    case CAPTURE_FMT_NV12:
    case CAPTURE_FMT_YUYV422:
        m_nOutFormat = id;
        m_bSizeWarned = false;
        return 1;
    case CAPTURE_OPT_MATTING:
        if (value) m_bMatting = *static_cast<const uint8_t*>(value) != 0;
        return 1;
    case CAPTURE_OPT_SEG_THREADS:
        if (value && m_pSegConfig) {
            m_pSegConfig->thread_num = ReadInt(value);
            Diag("Capture %d:--[info]-- SetOpt thread_num=%d \n", 245, m_pSegConfig->thread_num);
        }
        return 1;
    default: return -1;
    }
}

const cv::Mat* CaptureOpencv::Matte(const cv::Mat& frame, CaptureFrameInfo* info) {
    if (!m_bMatting || m_matBackground.empty() || !m_hSeg) return &frame;
    if (m_bSegDirty || m_matBgSized.size() != frame.size()) ResetSeg(frame.cols, frame.rows);
    // Only a handle reset for exactly this frame size may process it.
    if (!m_bSegReady || m_matBgSized.size() != frame.size()) return &frame;
    if (m_matMatted.size() != m_matBgSized.size() || m_matMatted.type() != m_matBgSized.type())
        m_matMatted = cv::Mat::zeros(m_matBgSized.size(), m_matBgSized.type());
    const cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
    const MGSEGErrorCode rc = MGSEG_process_frame(m_hSeg, packed.data, m_matMatted.data);
    if (rc != MGSEG_OK) {
        Diag("MGSEG_process_frame fail nRet=%d \n", static_cast<int>(rc));
        return &frame;
    }
    info->pData = m_matMatted.data;
    if (m_bDebugView) Show(kWindowMatted, m_matMatted);
    return &m_matMatted;
}

const cv::Mat* CaptureOpencv::Resize(const cv::Mat& source, int w, int h) {
    // Reductions far beyond 4:1 take libswscale onto paths of its own that lose precision and
    // read memory it never wrote: whole blocks are averaged here first.
    const int fx = source.cols / (4 * w), fy = source.rows / (4 * h);
    if (fx > 1 || fy > 1) BoxReduce(source, std::max(fx, 1), std::max(fy, 1), m_matReduced);
    const cv::Mat& image = fx > 1 || fy > 1 ? m_matReduced : source;
    m_sws = sws_getCachedContext(m_sws, image.cols, image.rows, AV_PIX_FMT_BGR24, w, h,
                                 AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_sws) {
        Diag("Capture %d:--[warn]-- sws_getContext fail, frame stays BGR24 \n", __LINE__);
        return nullptr;
    }
    // libswscale reads past the last pixel of a row: a few bytes, and for odd widths a whole
    // pixel, which it averages into the last chroma sample. So it reads a copy whose rows end
    // with their last pixel repeated, followed by room.
    const int cols = image.cols, rows = image.rows;
    const bool oddWidth = cols % 2 != 0;
    const size_t rowBytes = static_cast<size_t>(cols) * 3;
    const size_t padStep = rowBytes + (oddWidth ? 3 : 0);
    uint8_t* copy = AlignedRoom(m_swsScratch.src, padStep * rows + padStep + kSwsReadSlack);
    for (int r = 0; r < rows; ++r) {
        uint8_t* row = copy + padStep * r;
        std::memcpy(row, image.ptr(r), rowBytes);
        if (oddWidth) std::memcpy(row + rowBytes, row + rowBytes - 3, 3);
    }
    std::memset(copy + padStep * rows, 0, padStep + kSwsReadSlack);
    m_matScaled.create(h, w, CV_8UC3);
    const uint8_t* src[4] = {copy, nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(padStep), 0, 0, 0};
    uint8_t* dst[4] = {m_matScaled.data, nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(m_matScaled.step[0]), 0, 0, 0};
    const int done = ScaleIntoPicture(m_sws, src, srcStride, rows, AV_PIX_FMT_BGR24, w, h, dst,
                                      dstStride, m_swsScratch);
    if (done <= 0) {
        Diag("Capture %d:--[warn]-- sws_scale fail (%d), frame stays BGR24 \n", __LINE__, done);
        return nullptr;
    }
    return &m_matScaled;
}

bool CaptureOpencv::Convert(const cv::Mat& image, CaptureFrameInfo* info, int32_t* size) {
    const int64_t w = m_nDstWidth, h = m_nDstHeight;
    const AVPixelFormat fmt = m_nOutFormat == static_cast<int32_t>(CAPTURE_FMT_NV12)
                                  ? AV_PIX_FMT_NV12
                                  : AV_PIX_FMT_YUYV422;
    if (w < 1 || h < 1 || w > kMaxOutSide || h > kMaxOutSide) {
        if (!m_bSizeWarned) {
            Diag("Capture %d:--[warn]-- output size %" PRId64 "x%" PRId64
                 " refused, frames stay BGR24 \n",
                 __LINE__, w, h);
            m_bSizeWarned = true;
        }
        return false;
    }
    // Odd sizes round the chroma planes up, as libavutil lays them out.
    const int bytes = av_image_get_buffer_size(fmt, static_cast<int>(w), static_cast<int>(h), 1);
    if (bytes <= 0) return false;
    if (m_nOutBufSize < static_cast<uint32_t>(bytes)) {
        m_pOutBuf.reset(new (std::nothrow) uint8_t[bytes]);
        m_nOutBufSize = m_pOutBuf ? static_cast<uint32_t>(bytes) : 0;
        if (!m_pOutBuf) {
            Diag("Capture %d:--[warn]-- out of memory for %d bytes \n", __LINE__, bytes);
            return false;
        }
    }
    // Scaling is libswscale's; the conversion is always ours, so that chroma is sited and
    // filtered by one rule at every size.
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const cv::Mat* picture = &image;
    if (image.cols != iw || image.rows != ih) picture = Resize(image, iw, ih);
    if (!picture || picture->type() != CV_8UC3) return false;
    if (fmt == AV_PIX_FMT_NV12)
        BgrToNv12(picture->data, picture->step[0], iw, ih, m_pOutBuf.get(),
                  m_pOutBuf.get() + static_cast<size_t>(iw) * ih);
    else
        BgrToYuyv(picture->data, picture->step[0], iw, ih, m_pOutBuf.get());
    info->nFormat = m_nOutFormat;
    info->nReserved1 = 0;
    info->nWidth = static_cast<int32_t>(w);
    info->nHeight = static_cast<int32_t>(h);
    info->pData = m_pOutBuf.get();
    *size = bytes;
    return true;
}

void CaptureOpencv::Show(const char* window, const cv::Mat& image) {
    if (m_strDisplay.empty() || m_bViewWarned) return;
    switch (DebugViewShow(m_strDisplay, window, image)) {
    case ViewResult::Shown: m_bWindows = true; return;
    case ViewResult::Unreachable:
        Diag("Capture %d:--[warn]-- debug view: display \"%s\" cannot be reached, no window \n",
             __LINE__, m_strDisplay.c_str());
        break;
    case ViewResult::BesideHostToolkit:
        Diag(
            "Capture %d:--[warn]-- debug view: no window beside the host's own GUI toolkit "
            "(QT_NO_GLIB=1 in the host's environment lets it show) \n",
            __LINE__);
        break;
    }
    m_bViewWarned = true;
}

uint8_t* CaptureOpencv::ReadFrame(int32_t* size, CaptureFrameInfo* info) {
    std::lock_guard<std::mutex> f(m_frameLock);
    bool ok = m_capture.read(m_matFrame) && !m_matFrame.empty();
    if (ok && m_matFrame.type() != CV_8UC3) {
        if (m_matFrame.type() == CV_8UC1)
            cv::cvtColor(m_matFrame, m_matFrame, cv::COLOR_GRAY2BGR);
        else if (m_matFrame.type() == CV_8UC4)
            cv::cvtColor(m_matFrame, m_matFrame, cv::COLOR_BGRA2BGR);
        else
            ok = false;
    }
    if (!ok) {
        Diag("Capture %d:--[warn]-- m_capture.read(m_matFrame) fail \n", 615);
        *size = 0;
        return nullptr;
    }
    info->nValid = 1;
    info->nTimestampMs = TickMs();
    info->nReserved0 = 0;
    info->nFormat = CAPTURE_FMT_BGR24;
    info->nReserved1 = 0;
    info->nWidth = m_matFrame.cols;
    info->nHeight = m_matFrame.rows;
    info->pData = m_matFrame.data;
    *size = static_cast<int32_t>(static_cast<int64_t>(m_matFrame.cols) * m_matFrame.rows * 3);

    const cv::Mat* work = Matte(m_matFrame, info);
    if (m_nOutFormat != -1) Convert(*work, info, size);

    if (m_bDebugView) Show(kWindowFrame, m_matFrame);
    info->nDataSize = *size;
    return info->pData;
}

}  // namespace AVCapture
