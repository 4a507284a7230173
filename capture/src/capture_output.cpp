// Output conversion: the frame scaled to the requested size, then converted to NV12 or YUYV422.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "capture_opencv.h"
#include "diag.h"
#include "fast_convert.h"
#include "scaling.h"

namespace AVCapture {

namespace {

// Output sizes a converted frame may have; outside them the BGR frame is handed out.
constexpr int64_t kMaxOutSide = 8192;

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

}  // namespace AVCapture
