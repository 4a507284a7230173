#include "capture/src/scaling.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "capture/include/lensbay.h"
#include "capture/src/bgr_yuv_convert.h"
#include "capture/src/diag.h"
#include "capture/src/pixel_format.h"

namespace AVCapture {

// The line numbers in the diagnostic lines below are fixed on purpose (see Diag).

namespace {

constexpr int32_t kMinSide = 32;
constexpr int32_t kMaxSide = 8192;

// Memory libswscale works in, made per call.
struct SwsScratch {
    std::vector<uint8_t> src, dst;
};

// Bytes libswscale may read past the end of a source row, and past the last row.
constexpr int kSwsReadSlack = 64;

// 64-byte aligned room of `bytes` in `buffer`.
uint8_t* AlignedRoom(std::vector<uint8_t>& buffer, size_t bytes) {
    if (buffer.size() < bytes + 63) buffer.resize(bytes + 63);
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
    return buffer.data() + ((64 - at % 64) % 64);
}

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

// Bytes of the smallest run of whole pixels of `plane` that repeats along a row (a pixel, or a
// pair of pixels that share chroma); 0 where pixels are not whole bytes.
int UnitBytes(AVPixelFormat fmt, int plane) {
    for (int pixels = 1; pixels <= 8; pixels *= 2) {
        int one[4] = {}, two[4] = {};
        av_image_fill_linesizes(one, fmt, pixels);
        av_image_fill_linesizes(two, fmt, 2 * pixels);
        if (one[plane] > 0 && two[plane] == 2 * one[plane]) return one[plane];
    }
    return 0;
}

// Pairs of pixels that share one chroma sample in one plane of bytes (Y U Y V and its orders):
// the offset of the first luma in a pair, or -1 for other formats.
int PairedLumaOffset(const AVPixFmtDescriptor* desc) {
    if ((desc->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BITSTREAM |
                        AV_PIX_FMT_FLAG_PAL)) ||
        desc->nb_components != 3 || desc->log2_chroma_w != 1 || desc->log2_chroma_h != 0 ||
        desc->comp[0].depth != 8 || desc->comp[0].step != 2)
        return -1;
    return desc->comp[0].offset;
}

// Whether whole blocks of samples may be averaged: every component a number of its own (not a
// palette index, a mosaic colour or a float).
bool Averageable(const AVPixFmtDescriptor* desc) {
    return !(desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT |
                            AV_PIX_FMT_FLAG_HWACCEL)) &&
           desc->nb_components > 0;
}

// A picture in memory of our own, as libswscale may read it: every row followed by room that
// repeats its last pixels, and rows past the last that repeat it, so that whatever libswscale
// reads past the picture's edge is the edge repeated (the rule by which the library completes
// an odd size's last chroma column or row).
struct OwnPicture {
    AVPixelFormat fmt = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    int64_t rows[4] = {};  // rows laid out in each plane, those past the picture's included
};

// Lays out `pic` for a picture of width x height in `room`: rows with room for one pixel more
// and kSwsReadSlack bytes, and one row more than a picture of height + 1 rows has.
bool LayOut(AVPixelFormat fmt, int width, int height, std::vector<uint8_t>& room, OwnPicture& pic) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    int wider[4] = {};
    if (!desc || av_image_fill_linesizes(wider, fmt, width + 1) < 0) return false;
    pic = OwnPicture{};
    pic.fmt = fmt;
    pic.width = width;
    pic.height = height;
    int count = av_pix_fmt_count_planes(fmt);
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) count = 2;
    size_t offsets[4] = {}, total = 0;
    for (int p = 0; p < count; ++p) {
        if (IsPalette(desc, p)) {
            pic.strides[p] = 0;
            pic.rows[p] = 1;
            offsets[p] = total;
            total += AVPALETTE_SIZE;
            continue;
        }
        pic.strides[p] = (wider[p] + 63) / 64 * 64 + kSwsReadSlack;
        pic.rows[p] = PlaneRows(desc, p, height + 1) + 1;
        offsets[p] = total;
        total += static_cast<size_t>(pic.strides[p]) * static_cast<size_t>(pic.rows[p]);
    }
    uint8_t* base = AlignedRoom(room, total);
    for (int p = 0; p < count; ++p) pic.planes[p] = base + offsets[p];
    return true;
}

// Completes the rows of `pic` whose first `taken[p]` bytes are set: the bytes a host's shorter
// row did not give, the spare luma of an odd row's last pair (it repeats its pixel's), the room
// after each row (its last pixels repeated) and the rows past the picture (its last one).
void Complete(OwnPicture& pic, const int (&taken)[4]) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pic.fmt);
    int rowBytes[4] = {};
    av_image_fill_linesizes(rowBytes, pic.fmt, pic.width);
    const int lumaOffset = PairedLumaOffset(desc);
    for (int p = 0; p < 4 && pic.planes[p]; ++p) {
        if (IsPalette(desc, p)) continue;
        const int unit = UnitBytes(pic.fmt, p);
        const int64_t rows = PlaneRows(desc, p, pic.height);
        const size_t stride = static_cast<size_t>(pic.strides[p]);
        for (int64_t r = 0; r < rows; ++r) {
            uint8_t* row = pic.planes[p] + r * stride;
            int from = taken[p];
            if (lumaOffset >= 0) {
                // A row short of its last pair's bytes: the chroma it lacks is the pair's before
                // (or grey); then the spare luma repeats its pixel's.
                for (int i = from; i < rowBytes[p]; ++i) row[i] = i >= 4 ? row[i - 4] : 128;
                from = std::max(from, rowBytes[p]);
                if (pic.width % 2) {
                    const int pair = 4 * (pic.width / 2);
                    row[pair + lumaOffset + 2] = row[pair + lumaOffset];
                }
            }
            for (size_t i = from; i < stride; ++i)
                row[i] = unit > 0 && i >= static_cast<size_t>(unit) ? row[i - unit] : 0;
        }
        for (int64_t r = rows; r < pic.rows[p]; ++r)
            std::memcpy(pic.planes[p] + r * stride, pic.planes[p] + (rows - 1) * stride, stride);
    }
}

// Copies the host's picture into `pic`, row by row (bottom-up planes and repeated rows as the
// row lengths say). A row takes the picture's bytes of a row, or fewer where the host's row
// length is shorter; nothing past that is read.
void CopyIn(const uint8_t* const (&planes)[4], const int (&strides)[4], OwnPicture& pic) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pic.fmt);
    int rowBytes[4] = {}, taken[4] = {};
    av_image_fill_linesizes(rowBytes, pic.fmt, pic.width);
    for (int p = 0; p < 4 && planes[p]; ++p) {
        if (IsPalette(desc, p)) {
            std::memcpy(pic.planes[p], planes[p], AVPALETTE_SIZE);
            continue;
        }
        const int64_t step = strides[p];
        taken[p] = step == 0 || std::llabs(step) >= rowBytes[p]
                       ? rowBytes[p]
                       : static_cast<int>(std::llabs(step));
        const int64_t rows = PlaneRows(desc, p, pic.height);
        for (int64_t r = 0; r < rows; ++r)
            std::memcpy(pic.planes[p] + r * pic.strides[p], planes[p] + r * step, taken[p]);
    }
    Complete(pic, taken);
}

// Means of fx x fy blocks of every component of `src` into `dst` (laid out here, of the sizes
// rounded up); the last block of a row or column may be smaller. Chroma sampled at half the
// luma's rate is averaged over blocks of the same number of its own samples, which cover the
// same part of the picture.
bool BoxReduce(const OwnPicture& src, int fx, int fy, std::vector<uint8_t>& room, OwnPicture& dst) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src.fmt);
    const int width = (src.width + fx - 1) / fx, height = (src.height + fy - 1) / fy;
    if (!LayOut(src.fmt, width, height, room, dst)) return false;
    const uint8_t* planes[4] = {src.planes[0], src.planes[1], src.planes[2], src.planes[3]};
    std::vector<uint32_t> line;
    std::vector<uint64_t> sums;
    int taken[4] = {};
    av_image_fill_linesizes(taken, src.fmt, width);
    for (int c = 0; c < desc->nb_components; ++c) {
        const bool chroma = (c == 1 || c == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int sw = chroma ? desc->log2_chroma_w : 0, sh = chroma ? desc->log2_chroma_h : 0;
        const int cw = -((-src.width) >> sw), ch = -((-src.height) >> sh);
        const int rw = (cw + fx - 1) / fx, rh = (ch + fy - 1) / fy;
        line.resize(cw);
        sums.resize(rw);
        std::vector<uint32_t> out(rw);
        for (int ry = 0; ry < rh; ++ry) {
            std::fill(sums.begin(), sums.end(), 0);
            const int y0 = ry * fy, y1 = std::min(ch, y0 + fy);
            for (int y = y0; y < y1; ++y) {
                av_read_image_line2(line.data(), planes, src.strides, desc, 0, y, c, cw, 0, 4);
                for (int x = 0; x < cw; ++x) sums[x / fx] += line[x];
            }
            for (int rx = 0; rx < rw; ++rx) {
                const uint64_t n =
                    static_cast<uint64_t>(std::min(cw, (rx + 1) * fx) - rx * fx) * (y1 - y0);
                out[rx] = static_cast<uint32_t>((sums[rx] + n / 2) / n);
            }
            av_write_image_line2(out.data(), dst.planes, dst.strides, desc, 0, ry, c, rw, 4);
        }
    }
    Complete(dst, taken);
    return true;
}

// One sws_scale call into room of our own of roomW x roomH, of which the picture's dstW x dstH
// (not larger) is copied out.
int ScaleThroughRoom(SwsContext* ctx, const uint8_t* const src[4], const int srcStride[4], int srcH,
                     AVPixelFormat dstFmt, int roomW, int roomH, int dstW, int dstH,
                     uint8_t* const dst[4], const int dstStride[4], SwsScratch& scratch) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(dstFmt);
    int roomBytes[4] = {}, rowBytes[4] = {};
    if (!desc || av_image_fill_linesizes(roomBytes, dstFmt, roomW) < 0 ||
        av_image_fill_linesizes(rowBytes, dstFmt, dstW) < 0)
        return -1;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    size_t offsets[4] = {}, total = 0;
    for (int p = 0; p < 4 && dst[p]; ++p) {
        // Whole vectors of room after every row, and two spare rows.
        strides[p] = (roomBytes[p] + 63) / 64 * 64 + 64;
        offsets[p] = total;
        total +=
            static_cast<size_t>(strides[p]) * static_cast<size_t>(PlaneRows(desc, p, roomH) + 2);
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

// The host's picture, its bytes of each row, into the host's destination of the same format.
void CopyOut(const OwnPicture& pic, uint8_t* const (&dst)[4], const int (&dstStride)[4]) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pic.fmt);
    int rowBytes[4] = {};
    av_image_fill_linesizes(rowBytes, pic.fmt, pic.width);
    for (int p = 0; p < 4 && dst[p]; ++p) {
        if (IsPalette(desc, p)) {
            std::memcpy(dst[p], pic.planes[p], AVPALETTE_SIZE);
            continue;
        }
        const int64_t n = PlaneRows(desc, p, pic.height);
        for (int64_t r = 0; r < n; ++r)
            std::memcpy(dst[p] + r * dstStride[p], pic.planes[p] + r * pic.strides[p], rowBytes[p]);
    }
}

// Checked planes of known formats, within libswscale's sizes.
int32_t ScalePictures(AVPixelFormat sf, int srcW, int srcH, const uint8_t* const (&src)[4],
                      const int (&srcStride)[4], AVPixelFormat df, int dstW, int dstH,
                      uint8_t* const (&dst)[4], const int (&dstStride)[4]) {
    const bool sameSize = srcW == dstW && srcH == dstH;
    // The same format at the same size is the source's bytes (completed by the rule for odd
    // sizes): libswscale leaves parts of such copies unwritten (NV12's chroma plane, an odd YUYV
    // row's last two bytes).
    if (sameSize && sf == df) {
        if (!sws_isSupportedInput(sf) || !sws_isSupportedOutput(df)) return -1;
        SwsScratch scratch;
        OwnPicture copy;
        if (!LayOut(sf, srcW, srcH, scratch.src, copy)) return -1;
        CopyIn(src, srcStride, copy);
        CopyOut(copy, dst, dstStride);
        return 1;
    }
    // Reductions far beyond 4:1 take libswscale onto paths of its own that lose precision and
    // read memory it never wrote: whole blocks are averaged first, as the frame path does.
    const int fx = ReductionFactor(srcW, dstW), fy = ReductionFactor(srcH, dstH);
    const bool reduce = (fx > 1 || fy > 1) && Averageable(av_pix_fmt_desc_get(sf));
    // At the same size and an odd side, libswscale's copies and conversions skip the last
    // chroma row or pair: they are made of the picture one pixel larger, its edge repeated.
    const int roomW = sameSize ? srcW + srcW % 2 : dstW, roomH = sameSize ? srcH + srcH % 2 : dstH;
    SwsScratch scratch;
    std::vector<uint8_t> reducedRoom;
    OwnPicture copy, reduced;
    if (!LayOut(sf, srcW, srcH, scratch.src, copy)) return -1;
    CopyIn(src, srcStride, copy);
    if (reduce && !BoxReduce(copy, fx, fy, reducedRoom, reduced)) return -1;
    const OwnPicture& in = reduce ? reduced : copy;
    const int inW = sameSize ? roomW : in.width, inH = sameSize ? roomH : in.height;
    SwsContext* ctx =
        sws_getContext(inW, inH, sf, roomW, roomH, df, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) return -1;
    const int rows = ScaleThroughRoom(ctx, in.planes, in.strides, inH, df, roomW, roomH, dstW, dstH,
                                      dst, dstStride, scratch);
    sws_freeContext(ctx);
    return rows > 0 ? 1 : -1;
}

}  // namespace

int ReductionFactor(int from, int to) {
    const int f = from / (4 * to);
    return f > 1 ? f : 1;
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
    return ScalePictures(sf, srcW, srcH, src, srcStride, df, dstW, dstH, dst, dstStride);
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
    // The host's rows are 2 x width bytes: an odd width ends in half a pair, which is completed
    // as the same-size conversion reads it (its luma again, the V before it).
    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {2 * srcW, 0, 0, 0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {4 * dstW, 0, 0, 0};
    return ScalePictures(AV_PIX_FMT_YUYV422, srcW, srcH, srcPlanes, srcStrides, AV_PIX_FMT_BGRA,
                         dstW, dstH, dstPlanes, dstStrides);
}

}  // namespace AVCapture
