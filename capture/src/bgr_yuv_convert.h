// Same-size conversions of 8-bit BGR frames to the output formats, written straight into the
// output buffer: BT.601 limited range, chroma sited and filtered as libswscale's bilinear
// conversion gives it (pairs of pixels across; for NV12, rows weighted 1 3 3 1 down).
#pragma once

#include <cstddef>
#include <cstdint>

namespace AVCapture {

// Any size. `y` holds width x height bytes, `uv` (height + 1) / 2 rows of width rounded up to
// even bytes. At an odd width or height the pixel or row past the edge counts as the last one
// repeated.
void BgrToNv12(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y, uint8_t* uv);
// Any size. `out` holds rows of 4 x ((width + 1) / 2) bytes: Y0 U Y1 V; an odd row's last pair
// takes its chroma from its one pixel and repeats that pixel's luma.
void BgrToYuyv(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out);
// YUYV (Y0 U Y1 V) to B G R A with A = 255, BT.601 limited range over every
// input value (luma below 16 and above 235 too), each sample within 1 of the exact result. Each
// pair's chroma serves both its pixels; rows of an odd width end in half a pair (Y U), whose V is
// the pair's before it. Nothing is read past the last pixel's bytes.
void Yuy2ToBgra(const uint8_t* yuyv, size_t srcStep, int width, int height, uint8_t* bgra,
                size_t dstStep);

}  // namespace AVCapture
