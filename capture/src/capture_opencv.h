// The OpenCV capture type: camera frames (capture_opencv.cpp), person matting over a background
// (capture_matting.cpp), and conversion to NV12 or YUYV422 at the requested size
// (capture_output.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "capture/src/capture.h"
#include "capture/src/frame_scaler.h"
#include "capture/src/frame_source.h"
#include "mgseg_sdk.h"

namespace AVCapture {

class CaptureOpencv : public Capture {
public:
    CaptureOpencv() = default;
    ~CaptureOpencv() override;

    int32_t Capture_Init(int64_t id) override;
    int32_t Capture_Finish() override;
    // A background picture is read and decoded, and the view's module loaded, before the API
    // lock is taken: frames never wait for a picture file or a toolkit. Every option then goes
    // through the base, the background excepted.
    int32_t Capture_SetOpt(int32_t id, void* value, int32_t size) override;

protected:
    int32_t ThreadProc() override { return 1; }
    uint8_t* ReadFrame(int32_t* size, CaptureFrameInfo* info) override;
    int32_t OpenDev() override;
    int32_t CloseDev() override;
    int32_t SetOpt(int32_t id, void* value, int32_t size) override;

private:
    static constexpr char kWindowMatted[] = "抠像叠加背景";
    static constexpr char kWindowFrame[] = "调试采集";

    // CAPTURE_OPT_BACKGROUND: the picture at `path` (null: nothing changes); -1 on a finished
    // instance.
    int32_t SetBackground(const char* path);
    // The frame size the background is made for before it is swapped in: the camera's last frame,
    // else the size it reported at open; 0 x 0 when neither is known.
    cv::Size FrameSize();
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
    // Background sets take turns, so that the last one called is the one kept; taken before the
    // API lock.
    std::mutex m_backgroundLock;
};

}  // namespace AVCapture
