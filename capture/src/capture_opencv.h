// The OpenCV capture type: camera frames (capture_opencv.cpp), person matting over a background
// (capture_matting.cpp), and conversion to NV12 or YUYV422 at the requested size
// (capture_output.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_scaler.h"
#include "frame_source.h"
#include "mgseg_sdk.h"

namespace AVCapture {

class CaptureOpencv : public Capture {
public:
    CaptureOpencv() = default;
    ~CaptureOpencv() override;

    int32_t Capture_Init(int64_t id) override;
    int32_t Capture_Finish() override;

protected:
    int32_t ThreadProc() override { return 1; }
    uint8_t* ReadFrame(int32_t* size, CaptureFrameInfo* info) override;
    int32_t OpenDev() override;
    int32_t CloseDev() override;
    int32_t SetOpt(int32_t id, void* value, int32_t size) override;

private:
    static constexpr char kWindowMatted[] = "抠像叠加背景";
    static constexpr char kWindowFrame[] = "调试采集";

    // CAPTURE_OPT_BACKGROUND: the picture at `path` (null: nothing changes).
    int32_t SetBackground(const char* path);
    // The loaded background resized (a copy) to the frame size, then the segmenter reset with it.
    void SizeBackground(int width, int height);
    void ResetSeg(int width, int height);
    void ReleaseSeg();
    const cv::Mat* Matte(const cv::Mat& frame, CaptureFrameInfo* info);
    // Converts `image` into m_pOutBuf; false (with a warning) when it cannot.
    bool Convert(const cv::Mat& image, CaptureFrameInfo* info, int32_t* size);
    void Show(const char* window, const cv::Mat& image);

    int32_t m_nDevice = 0;
    Camera m_capture;
    cv::Mat m_matFrame;
    std::unique_ptr<uint8_t[]> m_pOutBuf;
    uint32_t m_nOutBufSize = 0;
    int32_t m_nSrcWidth = 0;
    int32_t m_nSrcHeight = 0;
    int32_t m_nOutFormat = -1;
    int32_t m_nDstWidth = 0;
    int32_t m_nDstHeight = 0;
    int32_t m_nDstFps = 0;
    MGSEGHandle m_hSeg = nullptr;
    std::unique_ptr<MGSEGConfigEx> m_pSegConfig;
    bool m_bSegReady = false;   // the handle holds a successful reset
    bool m_bSegDirty = false;   // the background changed, or the last reset failed: reset again
    bool m_bSegWarned = false;  // the failing reset was reported already
    cv::Mat m_matBackground;    // as loaded: every size is made from it, never from a resized copy
    cv::Mat m_matBgSized;       // the background at the size the segmenter was last reset for
    cv::Mat m_matMatted;
    bool m_bMatting = false;
    bool m_bDebugView = false;
    bool m_bWindows = false;     // a debug window was shown on this instance
    bool m_bViewWarned = false;  // the debug view found no display at this open
    std::string m_strDisplay;    // DISPLAY as it was at open
    bool m_bSizeWarned = false;  // the refused output size was reported already
    FrameScaler m_scaler;        // its room for frames of another size than the camera's
    std::mutex m_frameLock;
};

}  // namespace AVCapture
