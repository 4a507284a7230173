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
// The same weights as four signed bytes for a pixel's B G R G (the vector kernels' byte dot
// products): 129 G split as 103 + 26, so that B G and R G each sum within 16 signed bits.
constexpr int kYBytesBGRG = kYB | (kYG - 26) << 8 | kYR << 16 | 26 << 24;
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

// Chroma row row / 2 of NV12 and the luma of rows row and row + 1 (where there is one), pair by
// pair from column `from` (even) to the end: what the vector kernels leave of each row. Chroma
// row j is sited between luma rows 2j and 2j + 1 and filtered over rows 2j - 1 to 2j + 2 with
// weights 1 3 3 1, as libswscale's bilinear 2:1 reduction does; chroma column i is the mean of
// pixels 2i and 2i + 1. Rows and columns past the picture repeat its last one, so an odd size's
// last chroma row or column is made by the same rule. UV rows are width rounded up to even bytes.
inline void Nv12Columns(const uint8_t* bgr, size_t step, int width, int height, int row, int from,
                        uint8_t* yPlane, uint8_t* uvPlane) {
    const bool pair = row + 1 < height;
    const uint8_t* s0 = bgr + static_cast<size_t>(row) * step;
    const uint8_t* s1 = pair ? s0 + step : s0;
    const uint8_t* above = row > 0 ? s0 - step : s0;
    const uint8_t* below = row + 2 < height ? s1 + step : s1;
    uint8_t* y0 = yPlane + static_cast<size_t>(row) * width;
    uint8_t* y1 = pair ? y0 + width : nullptr;
    uint8_t* uv = uvPlane + static_cast<size_t>(row / 2) * (width + (width & 1));
    for (int x = from; x < width; x += 2) {
        const int n = x + 1 < width ? 3 : 0;  // offset of the pair's second pixel
        const uint8_t* a = s0 + 3 * x;
        const uint8_t* c = s1 + 3 * x;
        y0[x] = Luma(a[0], a[1], a[2]);
        if (n) y0[x + 1] = Luma(a[3], a[4], a[5]);
        if (y1) {
            y1[x] = Luma(c[0], c[1], c[2]);
            if (n) y1[x + 1] = Luma(c[3], c[4], c[5]);
        }
        const uint8_t* u = above + 3 * x;
        const uint8_t* d = below + 3 * x;
        int sum[3];
        for (int ch = 0; ch < 3; ++ch)
            sum[ch] =
                u[ch] + u[ch + n] + 3 * (a[ch] + a[ch + n] + c[ch] + c[ch + n]) + d[ch] + d[ch + n];
        uv[x] = Chroma(kUB, kUG, kUR, sum[0], sum[1], sum[2], 18);
        uv[x + 1] = Chroma(kVB, kVG, kVR, sum[0], sum[1], sum[2], 18);
    }
}

// One YUYV row pair by pair from pixel `from` (even) to the end, chroma as in Nv12Columns
// across; an odd row ends in a pair whose spare luma repeats its pixel's.
inline void YuyvColumns(const uint8_t* s, int width, int from, uint8_t* d) {
    for (int x = from; x < width; x += 2) {
        const int n = x + 1 < width ? 3 : 0;
        const uint8_t* a = s + 3 * x;
        const int b = a[0] + a[n], g = a[1] + a[n + 1], r = a[2] + a[n + 2];
        uint8_t* p = d + 2 * x;
        p[0] = Luma(a[0], a[1], a[2]);
        p[1] = Chroma(kUB, kUG, kUR, b, g, r, 15);
        p[2] = Luma(a[n], a[n + 1], a[n + 2]);
        p[3] = Chroma(kVB, kVG, kVR, b, g, r, 15);
    }
}

// One YUYV row to BGRA pixel by pixel from pixel `from` (even) to the end: each pair's chroma
// serves both its pixels; a row of an odd width ends in half a pair (Y U), whose V is the pair's
// before it.
inline void Yuy2Columns(const uint8_t* s, uint8_t* d, int width, int from) {
    for (int x = from; x < width; x += 2) {
        const uint8_t* p = s + 2 * x;
        const bool half = x + 1 == width;
        const int u = p[1] - 128, v = (half ? (x > 0 ? p[-1] : 128) : p[3]) - 128;
        for (int k = 0; k < (half ? 1 : 2); ++k) {
            const int y = kCY * (p[2 * k] - 16);
            uint8_t* o = d + 4 * (x + k);
            o[0] = Rgb(y + kCUB * u);
            o[1] = Rgb(y + kCUG * u + kCVG * v);
            o[2] = Rgb(y + kCVR * v);
            o[3] = 255;
        }
    }
}

}  // namespace convert
}  // namespace AVCapture
