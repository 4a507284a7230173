// Person matting over a background picture: the background's loading and the segmenter's
// state for the frame size.
#include <climits>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>

#include "capture/src/capture_opencv.h"
#include "capture/src/diag.h"
#include "capture/src/seg_module.h"

namespace AVCapture {

// The line numbers in the diagnostic lines below are fixed on purpose (see Diag).

namespace {

constexpr size_t kMaxPathText = PATH_MAX;

}  // namespace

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

cv::Size CaptureOpencv::FrameSize() {
    std::lock_guard<std::mutex> f(m_frameLock);
    if (!m_matFrame.empty()) return m_matFrame.size();
    return m_nSrcWidth > 0 && m_nSrcHeight > 0 ? cv::Size(m_nSrcWidth, m_nSrcHeight) : cv::Size();
}

// Sets take turns under the background lock; the file is read, decoded and sized for the frames
// with neither the API lock nor the frame lock held, and the result is swapped in under both.
int32_t CaptureOpencv::SetBackground(const char* path) {
    std::lock_guard<std::mutex> b(m_backgroundLock);
    {
        std::lock_guard<std::mutex> g(m_apiLock);
        if (!m_bInit) return -1;
    }
    if (!path) return 1;
    const size_t n = strnlen(path, kMaxPathText + 1);
    Diag("Capture %d:--[info]-- SetOpt background path %.*s \n", 228, static_cast<int>(n), path);
    std::string refused = "path is too long";
    cv::Mat picture = n <= kMaxPathText ? ReadImage(std::string(path, n), &refused) : cv::Mat();
    // Sized here as well, so that the first matted frame does not resize a large picture.
    cv::Mat sized;
    const cv::Size frame = FrameSize();
    if (!picture.empty() && !frame.empty()) cv::resize(picture, sized, frame, 0, 0, cv::INTER_AREA);

    // The pictures replaced are freed after the locks are released: unmapping a large one takes
    // time too.
    cv::Mat previous, previousSized;
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit) return -1;  // finished while the picture was read
    std::lock_guard<std::mutex> f(m_frameLock);
    previous = std::move(m_matBackground);
    previousSized = std::move(m_matBgSized);
    m_matBackground = picture;  // a refused picture leaves none: the previous one is gone too
    m_matBgSized = sized;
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

}  // namespace AVCapture
