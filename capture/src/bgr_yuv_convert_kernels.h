// The conversion kernels of each instruction set, for the run-time choice in bgr_yuv_convert.cpp
// and for tests that hold every kernel the processor can run to the scalar rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AVCapture {

// Whole pictures, as BgrToNv12 and BgrToYuyv take them. Yuy2Row converts the pixels of whole
// vector steps of one row and returns how many it did; the rest is left to the next kernel.
#define LENSBAY_CONVERT_KERNELS                                                          \
    void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y,    \
                  uint8_t* uv);                                                          \
    void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out); \
    int Yuy2Row(const uint8_t* s, uint8_t* d, int width);

// OpenCV's 128-bit universal intrinsics: every processor.
namespace base {
LENSBAY_CONVERT_KERNELS
}  // namespace base

// AVX2, and AVX-512 (BW and VNNI). Usable() says whether the processor has the set and the
// library was built with the kernels.
namespace avx2 {
bool Usable();
LENSBAY_CONVERT_KERNELS
}  // namespace avx2
namespace avx512 {
bool Usable();
LENSBAY_CONVERT_KERNELS
}  // namespace avx512

#undef LENSBAY_CONVERT_KERNELS

}  // namespace AVCapture
