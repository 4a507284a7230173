// The two stateless scaling helpers behind SwsScale and SwsScaleYUY2toRGBA.
#pragma once

#include <cstdint>

namespace AVCapture {

int32_t Scale(int32_t srcW, int32_t srcH, int32_t srcFormat, const uint8_t* const srcPlanes[],
              const int srcStrides[], int32_t dstW, int32_t dstH, int32_t dstFormat,
              uint8_t* const dstPlanes[], const int dstStrides[]);
int32_t ScaleYuy2ToBgra(int32_t srcW, int32_t srcH, const uint8_t* src, int32_t dstW, int32_t dstH,
                        uint8_t* dst);

}  // namespace AVCapture
