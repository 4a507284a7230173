#include <climits>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "diag.h"
#include "fast_convert.h"
#include "lensbay.h"
#include "pixel_format.h"
#include "scaling.h"

namespace AVCapture {

// The line numbers in the diagnostic lines below are fixed on purpose (see Diag).

namespace {

constexpr int32_t kMinSide = 32;
constexpr int32_t kMaxSide = 8192;

// Copies the planes a format uses into full four-entry arrays; false when one is missing.
template <typename Plane>
bool TakePlanes(AVPixelFormat fmt, Plane const* planes, const int* strides, Plane (&outPlanes)[4],
                int (&outStrides)[4]) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    int count = av_pix_fmt_count_planes(fmt);
    if (!desc || count <= 0 || !planes || !strides) return false;
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) count = 2;  // the palette travels as plane 1
    for (int i = 0; i < 4; ++i) {
        outPlanes[i] = i < count ? planes[i] : nullptr;
        outStrides[i] = i < count ? strides[i] : 0;
        if (i < count && !outPlanes[i]) return false;
    }
    return true;
}

// Every plane must lie within what libswscale addresses with an int: |row length| x rows.
bool PlanesAddressable(AVPixelFormat fmt, const int (&strides)[4], int height) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    for (int i = 0; i < 4; ++i) {
        if (i == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL)) continue;  // the 1024-byte palette
        const bool chroma = (i == 1 || i == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int64_t rows = chroma ? -((-static_cast<int64_t>(height)) >> desc->log2_chroma_h)
                                    : static_cast<int64_t>(height);
        if (std::llabs(static_cast<int64_t>(strides[i])) * rows > INT_MAX) return false;
    }
    return true;
}

}  // namespace

int32_t Scale(int32_t srcW, int32_t srcH, int32_t srcFormat, const uint8_t* const srcPlanes[],
              const int srcStrides[], int32_t dstW, int32_t dstH, int32_t dstFormat,
              uint8_t* const dstPlanes[], const int dstStrides[]) {
    // libswscale itself is not safe with any size: large ones crash or abort inside it.
    const auto bad = [](int32_t v) { return v < 1 || v > kMaxSide; };
    if (bad(srcW) || bad(srcH) || bad(dstW) || bad(dstH)) {
        Diag("Lensbay %d: --[fail]-- SwsScale Src=%dx%d, Dst=%dx%d \n", __LINE__, srcW, srcH, dstW,
             dstH);
        return -1;
    }
    const AVPixelFormat sf = LegacyPixelFormat(srcFormat);
    const AVPixelFormat df = LegacyPixelFormat(dstFormat);
    if (sf == AV_PIX_FMT_NONE || df == AV_PIX_FMT_NONE) return -1;
    const uint8_t* src[4];
    uint8_t* dst[4];
    int srcStride[4], dstStride[4];
    if (!TakePlanes(sf, srcPlanes, srcStrides, src, srcStride) ||
        !TakePlanes(df, dstPlanes, dstStrides, dst, dstStride))
        return -1;
    if (!PlanesAddressable(sf, srcStride, srcH) || !PlanesAddressable(df, dstStride, dstH)) {
        Diag("Lensbay %d: --[fail]-- SwsScale a plane is larger than INT_MAX bytes \n", __LINE__);
        return -1;
    }
    SwsContext* ctx =
        sws_getContext(srcW, srcH, sf, dstW, dstH, df, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) return -1;
    const int rows = sws_scale(ctx, src, srcStride, 0, srcH, dst, dstStride);
    sws_freeContext(ctx);
    return rows > 0 ? 1 : -1;
}

int32_t ScaleYuy2ToBgra(int32_t srcW, int32_t srcH, const uint8_t* src, int32_t dstW, int32_t dstH,
                        uint8_t* dst) {
    const auto bad = [](int32_t v) { return v < kMinSide || v > kMaxSide; };
    if (bad(srcW) || bad(srcH) || bad(dstW) || bad(dstH)) {
        Diag("Lensbay %d: --[fail]-- SwsScaleYUY2toRGBA Src=%dx%d, Dst=%dx%d \n", 448, srcW, srcH,
             dstW, dstH);
        return -1;
    }
    if (!src) {
        Diag("Lensbay %d: --[fail]-- SwsScaleYUY2toRGBA ApSrcData=null \n", 453);
        return -1;
    }
    if (!dst) {
        Diag("Lensbay %d: --[fail]-- SwsScaleYUY2toRGBA ApDstData=null \n", 456);
        return -1;
    }
    if (srcW == dstW && srcH == dstH && srcW % 2 == 0) {
        // Same size: straight into the host's picture; libswscale is for scaling.
        Yuy2ToBgra(src, 2 * static_cast<size_t>(srcW), srcW, srcH, dst,
                   4 * static_cast<size_t>(dstW));
        return 1;
    }
    SwsContext* ctx = sws_getContext(srcW, srcH, AV_PIX_FMT_YUYV422, dstW, dstH, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) return -1;
    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {2 * srcW, 0, 0, 0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {4 * dstW, 0, 0, 0};
    const int rows = sws_scale(ctx, srcPlanes, srcStrides, 0, srcH, dstPlanes, dstStrides);
    sws_freeContext(ctx);
    return rows > 0 ? 1 : -1;
}

}  // namespace AVCapture
