#include "fast_convert.h"

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LENSBAY_AVX2 1
#endif

namespace AVCapture {
namespace {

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

#if CV_SIMD128
using namespace cv;

inline v_uint8x16 Luma16(const v_uint8x16& b, const v_uint8x16& g, const v_uint8x16& r) {
    v_uint16x8 bl, bh, gl, gh, rl, rh;
    v_expand(b, bl, bh);
    v_expand(g, gl, gh);
    v_expand(r, rl, rh);
    const v_uint16x8 cr = v_setall_u16(kYR), cg = v_setall_u16(kYG), cb = v_setall_u16(kYB);
    const v_uint16x8 bias = v_setall_u16(kYBias);
    // At most 220 x 255 + bias: no lane overflows.
    const v_uint16x8 yl =
        (v_mul_wrap(rl, cr) + v_mul_wrap(gl, cg) + v_mul_wrap(bl, cb) + bias) >> 8;
    const v_uint16x8 yh =
        (v_mul_wrap(rh, cr) + v_mul_wrap(gh, cg) + v_mul_wrap(bh, cb) + bias) >> 8;
    return v_pack(yl, yh);
}

// Sums of neighbouring pixel pairs: 16 bytes in, 8 sums out.
inline v_uint16x8 PairSum(const v_uint8x16& v) {
    const v_uint16x8 w = v_reinterpret_as_u16(v);
    return (w & v_setall_u16(0xFF)) + (w >> 8);
}

inline v_int16x8 Pair(int a, int b) {
    return v_int16x8(static_cast<short>(a), static_cast<short>(b), static_cast<short>(a),
                     static_cast<short>(b), static_cast<short>(a), static_cast<short>(b),
                     static_cast<short>(a), static_cast<short>(b));
}

// One chroma component of 8 samples from zipped (B, G) and (R, k) pairs.
template <int Shift>
inline v_int16x8 Component(const v_int16x8 (&bg)[2], const v_int16x8 (&rk)[2], int cb, int cg,
                           int cr) {
    const v_int16x8 cBG = Pair(cb, cg), cRK = Pair(cr, kRoundCoef);
    const v_int32x4 half = v_setall_s32(128);
    const v_int32x4 lo = ((v_dotprod(bg[0], cBG) + v_dotprod(rk[0], cRK)) >> Shift) + half;
    const v_int32x4 hi = ((v_dotprod(bg[1], cBG) + v_dotprod(rk[1], cRK)) >> Shift) + half;
    return v_max(v_min(v_pack(lo, hi), v_setall_s16(255)), v_setall_s16(0));
}

// 8 U V pairs, interleaved, from sums of 2^(Shift - 14) pixels.
template <int Shift>
inline v_uint8x16 ChromaUV(const v_uint16x8& sb, const v_uint16x8& sg, const v_uint16x8& sr) {
    v_int16x8 bg[2], rk[2];
    v_zip(v_reinterpret_as_s16(sb), v_reinterpret_as_s16(sg), bg[0], bg[1]);
    v_zip(v_reinterpret_as_s16(sr), v_setall_s16(1 << (Shift - 15)), rk[0], rk[1]);
    const v_uint16x8 u = v_reinterpret_as_u16(Component<Shift>(bg, rk, kUB, kUG, kUR));
    const v_uint16x8 v = v_reinterpret_as_u16(Component<Shift>(bg, rk, kVB, kVG, kVR));
    return v_reinterpret_as_u8(u | (v << 8));
}
#endif

// Chroma row j is sited between luma rows 2j and 2j + 1 and filtered over rows 2j - 1 to 2j + 2
// with weights 1 3 3 1 (edge rows repeated), as libswscale's bilinear 2:1 reduction does.
void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, int row0, int row1,
              uint8_t* yPlane, uint8_t* uvPlane) {
    for (int row = row0; row < row1; row += 2) {
        const uint8_t* s0 = bgr + static_cast<size_t>(row) * step;
        const uint8_t* s1 = s0 + step;
        const uint8_t* above = row > 0 ? s0 - step : s0;
        const uint8_t* below = row + 2 < height ? s1 + step : s1;
        uint8_t* y0 = yPlane + static_cast<size_t>(row) * width;
        uint8_t* y1 = y0 + width;
        uint8_t* uv = uvPlane + static_cast<size_t>(row / 2) * width;
        int x = 0;
#if CV_SIMD128
        const v_uint16x8 three = v_setall_u16(3);
        for (; x + 16 <= width; x += 16) {
            v_uint8x16 b0, g0, r0, b1, g1, r1, ba, ga, ra, bb, gb, rb;
            v_load_deinterleave(s0 + 3 * x, b0, g0, r0);
            v_load_deinterleave(s1 + 3 * x, b1, g1, r1);
            v_load_deinterleave(above + 3 * x, ba, ga, ra);
            v_load_deinterleave(below + 3 * x, bb, gb, rb);
            v_store(y0 + x, Luma16(b0, g0, r0));
            v_store(y1 + x, Luma16(b1, g1, r1));
            const auto taps = [&](const v_uint8x16& a, const v_uint8x16& p, const v_uint8x16& q,
                                  const v_uint8x16& b) {
                return PairSum(a) + v_mul_wrap(PairSum(p) + PairSum(q), three) + PairSum(b);
            };
            v_store(uv + x,
                    ChromaUV<18>(taps(ba, b0, b1, bb), taps(ga, g0, g1, gb), taps(ra, r0, r1, rb)));
        }
#endif
        for (; x < width; x += 2) {
            const uint8_t* a = s0 + 3 * x;
            const uint8_t* c = s1 + 3 * x;
            y0[x] = Luma(a[0], a[1], a[2]);
            y0[x + 1] = Luma(a[3], a[4], a[5]);
            y1[x] = Luma(c[0], c[1], c[2]);
            y1[x + 1] = Luma(c[3], c[4], c[5]);
            const uint8_t* u = above + 3 * x;
            const uint8_t* d = below + 3 * x;
            int sum[3];
            for (int ch = 0; ch < 3; ++ch)
                sum[ch] = u[ch] + u[ch + 3] + 3 * (a[ch] + a[ch + 3] + c[ch] + c[ch + 3]) + d[ch] +
                          d[ch + 3];
            uv[x] = Chroma(kUB, kUG, kUR, sum[0], sum[1], sum[2], 18);
            uv[x + 1] = Chroma(kVB, kVG, kVR, sum[0], sum[1], sum[2], 18);
        }
    }
}

void YuyvRows(const uint8_t* bgr, size_t step, int width, int row0, int row1, uint8_t* out) {
    for (int row = row0; row < row1; ++row) {
        const uint8_t* s = bgr + static_cast<size_t>(row) * step;
        uint8_t* d = out + static_cast<size_t>(row) * width * 2;
        int x = 0;
#if CV_SIMD128
        for (; x + 16 <= width; x += 16) {
            v_uint8x16 b, g, r;
            v_load_deinterleave(s + 3 * x, b, g, r);
            v_uint8x16 lo, hi;
            v_zip(Luma16(b, g, r), ChromaUV<15>(PairSum(b), PairSum(g), PairSum(r)), lo, hi);
            v_store(d + 2 * x, lo);
            v_store(d + 2 * x + 16, hi);
        }
#endif
        for (; x < width; x += 2) {
            const uint8_t* a = s + 3 * x;
            const int b = a[0] + a[3], g = a[1] + a[4], r = a[2] + a[5];
            uint8_t* p = d + 2 * x;
            p[0] = Luma(a[0], a[1], a[2]);
            p[1] = Chroma(kUB, kUG, kUR, b, g, r, 15);
            p[2] = Luma(a[3], a[4], a[5]);
            p[3] = Chroma(kVB, kVG, kVR, b, g, r, 15);
        }
    }
}

#ifdef LENSBAY_AVX2
// 256-bit kernels, chosen at run time: the library is built for the baseline instruction set.
bool HasAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// YUYV to BGRA, 16 pixels a step, in 16-bit lanes with 6 fractional bits. Luma goes through an
// unsigned high product of Y << 8; chroma, as (C - 128) << 8, through _mm256_mulhrs_epi16
// ((a b + 2^14) >> 15) with coefficients in 13 fractional bits. Sums that saturate lie beyond
// 0..255 after the shift anyway.
__attribute__((target("avx2"))) int Yuy2RowAvx2(const uint8_t* s, uint8_t* d, int width) {
    const __m256i highByte = _mm256_set1_epi16(static_cast<short>(0xFF00)),
                  sign = _mm256_set1_epi16(static_cast<short>(0x8000)),
                  // -16 x 1.164383 x 64, and a half for the rounding shift
        lumaBias = _mm256_set1_epi16(-1192 + 32),
                  cY = _mm256_set1_epi16(19077),  // 1.164383 x 2^14
        cUB = _mm256_set1_epi16(16525),           // 2.017232 x 2^13
        cVR = _mm256_set1_epi16(13075),           // 1.596027 x 2^13
        cUG = _mm256_set1_epi16(-3209),           // -0.391762 x 2^13
        cVG = _mm256_set1_epi16(-6660),           // -0.812968 x 2^13
        alpha = _mm256_set1_epi16(255);
    // Pixel i takes U from chroma word i & ~1 and V from word i | 1 (within each 128-bit half).
    const __m256i dupU = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1,
                                          0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i dupV = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2,
                                          3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x));
        const __m256i luma =
            _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(in, 8), cY), lumaBias);
        const __m256i c = _mm256_xor_si256(_mm256_and_si256(in, highByte), sign);
        const __m256i u = _mm256_shuffle_epi8(c, dupU), v = _mm256_shuffle_epi8(c, dupV);
        const __m256i b =
            _mm256_srai_epi16(_mm256_adds_epi16(luma, _mm256_mulhrs_epi16(u, cUB)), 6);
        const __m256i g = _mm256_srai_epi16(
            _mm256_adds_epi16(_mm256_adds_epi16(luma, _mm256_mulhrs_epi16(u, cUG)),
                              _mm256_mulhrs_epi16(v, cVG)),
            6);
        const __m256i r =
            _mm256_srai_epi16(_mm256_adds_epi16(luma, _mm256_mulhrs_epi16(v, cVR)), 6);
        // Per 128-bit half: B0..7 R0..7 and G0..7 A0..7, zipped to B G pairs and R A pairs,
        // zipped again to whole pixels.
        const __m256i br = _mm256_packus_epi16(b, r), ga = _mm256_packus_epi16(g, alpha);
        const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
        const __m256i lo = _mm256_unpacklo_epi16(bg, ra), hi = _mm256_unpackhi_epi16(bg, ra);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return x;
}
#endif

}  // namespace

// On the calling thread: the host's frame loop, not a pool shared with the host's own work.
void BgrToNv12(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y, uint8_t* uv) {
    Nv12Rows(bgr, step, width, height, 0, height, y, uv);
}

void BgrToYuyv(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    YuyvRows(bgr, step, width, 0, height, out);
}

void Yuy2ToBgra(const uint8_t* yuyv, size_t srcStep, int width, int height, uint8_t* bgra,
                size_t dstStep) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* s = yuyv + static_cast<size_t>(row) * srcStep;
        uint8_t* d = bgra + static_cast<size_t>(row) * dstStep;
        int x = 0;
#ifdef LENSBAY_AVX2
        if (HasAvx2()) x = Yuy2RowAvx2(s, d, width);
#endif
#if CV_SIMD128
        const v_int16x8 cYR = Pair(kCY, kCVR), cYB = Pair(kCY, kCUB), cYG = Pair(kCY, kCUG),
                        cVG = Pair(kCVG, 1 << (kRgbShift - 1));
        const v_int16x8 sixteen = v_setall_s16(16), half = v_setall_s16(128), one = v_setall_s16(1);
        for (; x + 16 <= width; x += 16) {
            v_uint8x16 yb, cb;
            v_load_deinterleave(s + 2 * x, yb, cb);
            v_uint16x8 y0, y1;
            v_expand(yb, y0, y1);
            const v_uint16x8 cw = v_reinterpret_as_u16(cb);
            const v_int16x8 u = v_reinterpret_as_s16(cw & v_setall_u16(0xFF)) - half;
            const v_int16x8 v = v_reinterpret_as_s16(cw >> 8) - half;
            v_int16x8 u0, u1, v0, v1;  // each chroma sample for its two pixels
            v_zip(u, u, u0, u1);
            v_zip(v, v, v0, v1);
            const v_int16x8 ys[2] = {v_reinterpret_as_s16(y0) - sixteen,
                                     v_reinterpret_as_s16(y1) - sixteen};
            const v_int16x8 us[2] = {u0, u1}, vs[2] = {v0, v1};
            v_int16x8 b[2], g[2], r[2];
            for (int k = 0; k < 2; ++k) {
                v_int16x8 yv0, yv1, yu0, yu1, vk0, vk1;
                v_zip(ys[k], vs[k], yv0, yv1);
                v_zip(ys[k], us[k], yu0, yu1);
                v_zip(vs[k], one, vk0, vk1);
                const v_int32x4 round = v_setall_s32(1 << (kRgbShift - 1));
                r[k] = v_pack((v_dotprod(yv0, cYR) + round) >> kRgbShift,
                              (v_dotprod(yv1, cYR) + round) >> kRgbShift);
                b[k] = v_pack((v_dotprod(yu0, cYB) + round) >> kRgbShift,
                              (v_dotprod(yu1, cYB) + round) >> kRgbShift);
                g[k] = v_pack((v_dotprod(yu0, cYG) + v_dotprod(vk0, cVG)) >> kRgbShift,
                              (v_dotprod(yu1, cYG) + v_dotprod(vk1, cVG)) >> kRgbShift);
            }
            v_store_interleave(d + 4 * x, v_pack_u(b[0], b[1]), v_pack_u(g[0], g[1]),
                               v_pack_u(r[0], r[1]), v_setall_u8(255));
        }
#endif
        for (; x < width; x += 2) {
            const uint8_t* p = s + 2 * x;
            const int u = p[1] - 128, v = p[3] - 128;
            for (int k = 0; k < 2; ++k) {
                const int y = kCY * (p[2 * k] - 16);
                uint8_t* o = d + 4 * (x + k);
                o[0] = Rgb(y + kCUB * u);
                o[1] = Rgb(y + kCUG * u + kCVG * v);
                o[2] = Rgb(y + kCVR * v);
                o[3] = 255;
            }
        }
    }
}

}  // namespace AVCapture
