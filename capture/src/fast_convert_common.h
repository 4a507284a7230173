// Constants and scalar helpers of the pixel conversions, shared by the translation units built
// for different instruction sets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace AVCapture {
namespace convert {

// Luma in 8 fractional bits: Y = 16 + 0.2568 R + 0.5041 G + 0.0979 B, rounded.
constexpr int kYR = 66, kYG = 129, kYB = 25, kYBias = (16 << 8) + 128;
// Chroma in 14 fractional bits; each row sums to 0, so grey stays at 128.
constexpr int kUR = -2428, kUG = -4768, kUB = 7196;
constexpr int kVR = 7196, kVG = -6026, kVB = -1170;
constexpr int kRoundCoef = 1 << 14;
// YUV to RGB in 13 fractional bits (int16 coefficients): R = 1.164383 (Y - 16) + 1.596027 V',
// G = 1.164383 (Y - 16) - 0.391762 U' - 0.812968 V', B = 1.164383 (Y - 16) + 2.017232 U'.
constexpr int kRgbShift = 13;
constexpr int kCY = 9539, kCVR = 13075, kCUG = -3209, kCVG = -6660, kCUB = 16525;

inline uint8_t Rgb(int v) {
    return static_cast<uint8_t>(std::clamp((v + (1 << (kRgbShift - 1))) >> kRgbShift, 0, 255));
}

inline uint8_t Luma(int b, int g, int r) {
    return static_cast<uint8_t>((kYR * r + kYG * g + kYB * b + kYBias) >> 8);
}

// From sums of 2^(shift - 14) pixels.
inline uint8_t Chroma(int cb, int cg, int cr, int b, int g, int r, int shift) {
    const int v = ((cb * b + cg * g + cr * r + (1 << (shift - 1))) >> shift) + 128;
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace convert
}  // namespace AVCapture
