// Output conversion: the frame converted to NV12 or YUYV422 at the requested size.
#include <cinttypes>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "capture/src/capture_opencv.h"
#include "capture/src/diag.h"
#include "capture/src/frame_scaler.h"

namespace AVCapture {

namespace {

// Output sizes a converted frame may have; outside them the BGR frame is handed out.
constexpr int64_t kMaxOutSide = 8192;

}  // namespace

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
    if (image.type() != CV_8UC3) return false;
    m_scaler.Convert(image.data, image.step[0], image.cols, image.rows,
                     fmt == AV_PIX_FMT_NV12 ? OutputLayout::Nv12 : OutputLayout::Yuyv,
                     static_cast<int>(w), static_cast<int>(h), m_pOutBuf.get());
    info->nFormat = m_nOutFormat;
    info->nReserved1 = 0;
    info->nWidth = static_cast<int32_t>(w);
    info->nHeight = static_cast<int32_t>(h);
    info->pData = m_pOutBuf.get();
    *size = bytes;
    return true;
}

}  // namespace AVCapture
