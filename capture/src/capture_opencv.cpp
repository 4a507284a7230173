/*
 * Carries out the OpenCV capture type's device, options and frame path. Capture_Init resets the
 * settings and creates the segmenter handle. OpenDev opens the camera with the requested size and
 * rate, records what it reports and prepares the background. ReadFrame reads one BGR frame, mattes
 * it, converts it when an output format is set, and fills the frame info. m_frameLock guards the
 * frame, output and size settings; where both locks are held, m_apiLock is taken first.
 */
#include "capture/src/capture_opencv.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>  // the capture property numbers only

#include "capture/src/debug_view.h"
#include "capture/src/diag.h"
#include "capture/src/seg_module.h"

namespace AVCapture {

// The line numbers in the diagnostic lines below are fixed on purpose (see Diag).

namespace {

// The unsigned difference is truncated to 32 bits.
uint32_t ElapsedMs(uint64_t since) { return static_cast<uint32_t>(TickMs() - since); }

// Copied byte by byte, so option values need no int alignment.
int32_t ReadInt(const void* value) {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

}  // namespace

CaptureOpencv::~CaptureOpencv() { ReleaseSeg(); }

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
    // On either failure m_bInit stays false, though the settings above are already reset; a null
    // handle with a success code also counts as failure.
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
    // Capture_Stop takes and releases m_apiLock itself before the lock here. The device stays
    // open, and Shutdown closes it.
    Capture_Stop();
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit) {
        Diag("Capture %d:--[warn]-- Capture_Finish(!m_bInit) \n", 261);
        return -1;
    }
    // Frame lock inside the API lock, the order used throughout this type.
    std::lock_guard<std::mutex> f(m_frameLock);
    m_pFrameCallback = nullptr;
    m_pOutBuf.reset();
    m_nOutBufSize = 0;
    m_scaler = FrameScaler();
    // From here Matte finds no handle and passes frames through unchanged.
    ReleaseSeg();
    m_pSegConfig.reset();
    m_bInit = false;
    return 1;
}

int32_t CaptureOpencv::OpenDev() {
    if (!m_strDevice.empty()) {
        // Text that is not a number gives 0, and out-of-range values are clamped to int32 rather
        // than wrapped. An empty device text keeps the previous index.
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
    // Accepts 64 to 8191, because anything below 64, negatives included, wraps to a large unsigned
    // number. Example: 32 gives 32 - 64 = 4294967264, refused; 1920 gives 1856, accepted.
    const auto inSizeRange = [](int32_t v) {
        return static_cast<uint32_t>(v) - 64u <= 8191u - 64u;
    };
    // Both sides are requested or neither is; otherwise the camera keeps its own size.
    if (inSizeRange(m_nDstWidth) && inSizeRange(m_nDstHeight)) {
        m_capture.set(cv::CAP_PROP_FRAME_WIDTH, m_nDstWidth);
        m_capture.set(cv::CAP_PROP_FRAME_HEIGHT, m_nDstHeight);
    }
    if (m_nDstFps >= 1 && m_nDstFps <= 99) m_capture.set(cv::CAP_PROP_FPS, m_nDstFps);
    Diag("Capture %d:--[info]-- m_capture.set time=%u \n", 325, ElapsedMs(t));

    // Checked after the set calls; a failed open leaves m_bOpenDev false.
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
    // NaN and out-of-range values both fail the test and become 0, which FrameSize treats as
    // unknown.
    const auto toInt = [](double v) {
        return v >= INT_MIN && v <= INT_MAX ? static_cast<int32_t>(v) : 0;
    };
    std::lock_guard<std::mutex> f(m_frameLock);
    m_nSrcWidth = toInt(srcW);
    m_nSrcHeight = toInt(srcH);
    // A zero request takes the camera's reported value.
    if (m_nDstWidth == 0) m_nDstWidth = m_nSrcWidth;
    if (m_nDstHeight == 0) m_nDstHeight = m_nSrcHeight;
    if (m_nDstFps == 0) m_nDstFps = toInt(srcFps);
    Diag("srcw = %d, dstw=%d \n", m_nSrcWidth, m_nDstWidth);
    Diag("srch = %d, dsth=%d \n", m_nSrcHeight, m_nDstHeight);
    Diag("src_fs = %d, dst_fs=%d \n", toInt(srcFps), m_nDstFps);
    Diag("src_fmt = %d, dst_fmt=%d \n", toInt(srcFmt), -1);
    Diag("Capture %d:--[info]-- m_capture.get time=%u \n", 356, ElapsedMs(t));

    // The background is sized and the segmenter reset now, each timed, so the first frame does not
    // pay for resizing a large picture. ResetSeg then finds the size already made.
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
    // Windows are closed only when Show displayed one on this instance.
    if (m_bWindows) {
        m_bWindows = false;
        DebugViewClose(kWindowFrame);
        DebugViewClose(kWindowMatted);
    }
    return 1;
}

int32_t CaptureOpencv::Capture_SetOpt(int32_t id, void* value, int32_t size) {
    switch (static_cast<uint32_t>(id)) {
    case CAPTURE_OPT_BACKGROUND: return SetBackground(static_cast<const char*>(value));
    case CAPTURE_OPT_DEBUG_VIEW:
        // The view turned on while the camera is open: its module (a GUI toolkit) is loaded
        // before the API lock is taken, as it is at open.
        if (value && *static_cast<const uint8_t*>(value) != 0) {
            bool load = false;
            {
                std::lock_guard<std::mutex> g(m_apiLock);
                load = m_bInit && m_bOpenDev && !m_strDisplay.empty();
            }
            if (load) DebugViewLoad();
        }
        break;
    default: break;
    }
    return Capture::Capture_SetOpt(id, value, size);
}

// Runs under the base's m_apiLock and under m_frameLock, so no setting changes while a frame is
// read or converted.
int32_t CaptureOpencv::SetOpt(int32_t id, void* value, int32_t) {
    std::lock_guard<std::mutex> f(m_frameLock);
    switch (static_cast<uint32_t>(id)) {
    case CAPTURE_OPT_DEBUG_VIEW:
        if (value) m_bDebugView = *static_cast<const uint8_t*>(value) != 0;
        return 1;
    case CAPTURE_OPT_WIDTH:
        if (value) m_nDstWidth = ReadInt(value);
        // A new size may be refused again, so its warning is rearmed.
        m_bSizeWarned = false;
        return 1;
    case CAPTURE_OPT_HEIGHT:
        if (value) m_nDstHeight = ReadInt(value);
        m_bSizeWarned = false;
        return 1;
    case CAPTURE_OPT_FPS:
        if (value) m_nDstFps = ReadInt(value);
        return 1;
    // Format options carry no value: the id itself becomes the output format.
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

void CaptureOpencv::Show(const char* window, const cv::Mat& image) {
    // Without a display nothing is tried. After one failure the view stays silent until the next
    // open, which clears m_bViewWarned.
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
    // Grey and BGRA frames are made three-channel in place; any other type counts as a failed
    // read.
    if (ok && m_matFrame.type() != CV_8UC3) {
        if (m_matFrame.type() == CV_8UC1)
            cv::cvtColor(m_matFrame, m_matFrame, cv::COLOR_GRAY2BGR);
        else if (m_matFrame.type() == CV_8UC4)
            cv::cvtColor(m_matFrame, m_matFrame, cv::COLOR_BGRA2BGR);
        else
            ok = false;
    }
    // On failure info is left as it was and the size is 0.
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
    // The size is computed in 64 bits, then narrowed: 1920 x 1080 x 3 gives 6220800.
    info->pData = m_matFrame.data;
    *size = static_cast<int32_t>(static_cast<int64_t>(m_matFrame.cols) * m_matFrame.rows * 3);

    // Matte may point pData at the matted picture, and Convert may point it at m_pOutBuf and
    // change the size; nDataSize takes the final size.
    const cv::Mat* work = Matte(m_matFrame, info);
    if (m_nOutFormat != -1) Convert(*work, info, size);

    // This shows the camera frame as read; Matte shows the matted one.
    if (m_bDebugView) Show(kWindowFrame, m_matFrame);
    info->nDataSize = *size;
    // The pointer is into the instance's own buffers, which later reads may overwrite.
    return info->pData;
}

}  // namespace AVCapture
