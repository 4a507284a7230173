// The two stateless scaling helpers behind SwsScale and SwsScaleYUY2toRGBA.
#pragma once

#include <cstdint>

namespace AVCapture {

int32_t Scale(int32_t srcW, int32_t srcH, int32_t srcFormat, const uint8_t* const srcPlanes[],
              const int srcStrides[], int32_t dstW, int32_t dstH, int32_t dstFormat,
              uint8_t* const dstPlanes[], const int dstStrides[]);
int32_t ScaleYuy2ToBgra(int32_t srcW, int32_t srcH, const uint8_t* src, int32_t dstW, int32_t dstH,
                        uint8_t* dst);

// By how much a side of `from` pixels is reduced by averaging whole blocks before it is scaled to
// `to` pixels: reductions far beyond 4:1 leave at most 8:1 to the scaler. 1 means not at all.
int ReductionFactor(int from, int to);

}  // namespace AVCapture
