#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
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

// Rows of plane `plane` of a picture `height` rows high.
int64_t PlaneRows(const AVPixFmtDescriptor* desc, int plane, int height) {
    const bool chroma = (plane == 1 || plane == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    return chroma ? -((-static_cast<int64_t>(height)) >> desc->log2_chroma_h)
                  : static_cast<int64_t>(height);
}

bool IsPalette(const AVPixFmtDescriptor* desc, int plane) {
    return plane == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL);
}

// Every plane must lie within what libswscale addresses with an int: |row length| x rows.
bool PlanesAddressable(AVPixelFormat fmt, const int (&strides)[4], int height) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    for (int i = 0; i < 4; ++i) {
        if (IsPalette(desc, i)) continue;  // the 1024-byte palette
        if (std::llabs(static_cast<int64_t>(strides[i])) * PlaneRows(desc, i, height) > INT_MAX)
            return false;
    }
    return true;
}

// Copies the bytes the host's source planes span (row lengths kept, so that libswscale reads
// within them as it would in place) into `room`, each followed by a spare row and kSwsReadSlack
// bytes. Last rows are taken up to the host's row length only.
void CopySource(AVPixelFormat fmt, int width, int height, const uint8_t* const (&planes)[4],
                const int (&strides)[4], std::vector<uint8_t>& room, const uint8_t* (&out)[4]) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    int rowBytes[4] = {};
    av_image_fill_linesizes(rowBytes, fmt, width);
    // Bytes of one pixel of each plane, where pixels are whole bytes; else 0.
    int onePixel[4] = {}, twoPixels[4] = {};
    av_image_fill_linesizes(onePixel, fmt, 1);
    av_image_fill_linesizes(twoPixels, fmt, 2);
    for (int p = 0; p < 4; ++p)
        if (twoPixels[p] != 2 * onePixel[p]) onePixel[p] = 0;
    size_t spans[4] = {}, offsets[4] = {}, total = 0;
    for (int p = 0; p < 4 && planes[p]; ++p) {
        const size_t step = static_cast<size_t>(std::abs(strides[p]));
        if (IsPalette(desc, p)) {
            spans[p] = AVPALETTE_SIZE;
        } else {
            const size_t last = step ? std::min<size_t>(rowBytes[p], step) : rowBytes[p];
            spans[p] = step * static_cast<size_t>(PlaneRows(desc, p, height) - 1) + last;
        }
        offsets[p] = total;
        total += (spans[p] + rowBytes[p] + kSwsReadSlack + 63) / 64 * 64;
    }
    uint8_t* base = AlignedRoom(room, total);
    std::memset(base, 0, total);
    for (int p = 0; p < 4; ++p) {
        out[p] = nullptr;
        if (!planes[p]) continue;
        // With a negative row length row 0 is the highest row in memory.
        const size_t before = IsPalette(desc, p) || strides[p] >= 0
                                  ? 0
                                  : static_cast<size_t>(-strides[p]) *
                                        static_cast<size_t>(PlaneRows(desc, p, height) - 1);
        uint8_t* copy = base + offsets[p];
        std::memcpy(copy, planes[p] - before, spans[p]);
        out[p] = copy + before;
        // libswscale averages the pixel after an odd row's last one into its chroma: after the
        // picture that pixel is the last one again, as within it is the next row's first.
        const size_t pixel = static_cast<size_t>(onePixel[p]);
        if (!IsPalette(desc, p) && pixel > 0 && spans[p] >= pixel) {
            for (size_t i = 0; i < static_cast<size_t>(rowBytes[p]) + kSwsReadSlack; ++i)
                copy[spans[p] + i] = copy[spans[p] - pixel + i % pixel];
        }
    }
}

}  // namespace

uint8_t* AlignedRoom(std::vector<uint8_t>& buffer, size_t bytes) {
    if (buffer.size() < bytes + 63) buffer.resize(bytes + 63);
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
    return buffer.data() + ((64 - at % 64) % 64);
}

int ScaleIntoPicture(SwsContext* ctx, const uint8_t* const src[4], const int srcStride[4], int srcH,
                     AVPixelFormat dstFmt, int dstW, int dstH, uint8_t* const dst[4],
                     const int dstStride[4], SwsScratch& scratch) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(dstFmt);
    int rowBytes[4] = {};
    if (!desc || av_image_fill_linesizes(rowBytes, dstFmt, dstW) < 0) return -1;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    size_t offsets[4] = {}, total = 0;
    for (int p = 0; p < 4 && dst[p]; ++p) {
        // Whole vectors of room after every row, and two spare rows.
        strides[p] = (rowBytes[p] + 63) / 64 * 64 + 64;
        offsets[p] = total;
        total +=
            static_cast<size_t>(strides[p]) * static_cast<size_t>(PlaneRows(desc, p, dstH) + 2);
    }
    uint8_t* base = AlignedRoom(scratch.dst, total);
    for (int p = 0; p < 4 && dst[p]; ++p) planes[p] = base + offsets[p];
    const int rows = sws_scale(ctx, src, srcStride, 0, srcH, planes, strides);
    if (rows <= 0) return rows;
    for (int p = 0; p < 4 && dst[p]; ++p) {
        const int64_t n = PlaneRows(desc, p, dstH);
        for (int64_t r = 0; r < n; ++r)
            std::memcpy(dst[p] + r * dstStride[p], planes[p] + r * strides[p], rowBytes[p]);
    }
    return rows;
}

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
    // libswscale reads past the host's rows: it reads a copy of them instead.
    SwsScratch scratch;
    const uint8_t* owned[4];
    CopySource(sf, srcW, srcH, src, srcStride, scratch.src, owned);
    const int rows =
        ScaleIntoPicture(ctx, owned, srcStride, srcH, df, dstW, dstH, dst, dstStride, scratch);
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
    if (srcW == dstW && srcH == dstH) {
        // Same size: straight into the host's picture; libswscale is for scaling.
        Yuy2ToBgra(src, 2 * static_cast<size_t>(srcW), srcW, srcH, dst,
                   4 * static_cast<size_t>(dstW));
        return 1;
    }
    SwsContext* ctx = sws_getContext(srcW, srcH, AV_PIX_FMT_YUYV422, dstW, dstH, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) return -1;
    // The host's rows are 2 x width bytes: an odd width ends in half a pair, which the copy
    // completes as the same-size conversion reads it (its luma again, the V before it).
    SwsScratch scratch;
    const size_t hostRow = 2 * static_cast<size_t>(srcW);
    const size_t row = 4 * ((static_cast<size_t>(srcW) + 1) / 2);
    uint8_t* copy = AlignedRoom(scratch.src, row * srcH + row + kSwsReadSlack);
    std::memset(copy + row * srcH, 0, row + kSwsReadSlack);
    for (int32_t r = 0; r < srcH; ++r) {
        uint8_t* d = copy + row * r;
        std::memcpy(d, src + hostRow * r, hostRow);
        if (row != hostRow) {
            d[hostRow] = d[hostRow - 2];
            d[hostRow + 1] = d[hostRow - 3];
        }
    }
    const uint8_t* srcPlanes[4] = {copy, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {static_cast<int>(row), 0, 0, 0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {4 * dstW, 0, 0, 0};
    const int rows = ScaleIntoPicture(ctx, srcPlanes, srcStrides, srcH, AV_PIX_FMT_BGRA, dstW, dstH,
                                      dstPlanes, dstStrides, scratch);
    sws_freeContext(ctx);
    return rows > 0 ? 1 : -1;
}

}  // namespace AVCapture
