// Same-size conversions of 8-bit BGR frames to the output formats, written straight into the
// output buffer: BT.601 limited range, chroma sited and filtered as libswscale's bilinear
// conversion gives it (pairs of pixels across; for NV12, rows weighted 1 3 3 1 down).
#pragma once

#include <cstddef>
#include <cstdint>

namespace AVCapture {

// Even width and height only. `y` holds width x height bytes, `uv` width x height / 2.
void BgrToNv12(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y, uint8_t* uv);
// Even width only. `out` holds rows of 2 x width bytes: Y0 U Y1 V.
void BgrToYuyv(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out);
// Even width only. YUYV (Y0 U Y1 V) to B G R A with A = 255, BT.601 limited range over every
// input value (luma below 16 and above 235 too), each sample within 1 of the exact result.
void Yuy2ToBgra(const uint8_t* yuyv, size_t srcStep, int width, int height, uint8_t* bgra,
                size_t dstStep);

}  // namespace AVCapture
