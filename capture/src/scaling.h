// The two stateless scaling helpers behind SwsScale and SwsScaleYUY2toRGBA, and the one way the
// library calls libswscale.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace AVCapture {

int32_t Scale(int32_t srcW, int32_t srcH, int32_t srcFormat, const uint8_t* const srcPlanes[],
              const int srcStrides[], int32_t dstW, int32_t dstH, int32_t dstFormat,
              uint8_t* const dstPlanes[], const int dstStrides[]);
int32_t ScaleYuy2ToBgra(int32_t srcW, int32_t srcH, const uint8_t* src, int32_t dstW, int32_t dstH,
                        uint8_t* dst);

// Memory libswscale works in: kept by a caller that converts often, made per call otherwise.
struct SwsScratch {
    std::vector<uint8_t> src, dst;
};

// Bytes libswscale may read past the end of a source row, and past the last row.
constexpr int kSwsReadSlack = 64;

// One sws_scale call over the whole picture (slices of it crash libswscale at small output
// sizes). libswscale reads and writes past the ends of rows and planes, so it never sees the
// caller's destination: it writes planes of `scratch` with room to spare, and exactly the
// picture's bytes of each row are copied out. The source planes must be readable for
// kSwsReadSlack bytes past the end of every row. Returns sws_scale's result.
int ScaleIntoPicture(SwsContext* ctx, const uint8_t* const src[4], const int srcStride[4], int srcH,
                     AVPixelFormat dstFmt, int dstW, int dstH, uint8_t* const dst[4],
                     const int dstStride[4], SwsScratch& scratch);

// By how much a side of `from` pixels is reduced by averaging whole blocks before it is scaled to
// `to` pixels: reductions far beyond 4:1 leave at most 8:1 to the scaler. 1 means not at all.
int ReductionFactor(int from, int to);

// 64-byte aligned room of `bytes` in `buffer`.
uint8_t* AlignedRoom(std::vector<uint8_t>& buffer, size_t bytes);

}  // namespace AVCapture
