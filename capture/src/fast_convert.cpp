#include "fast_convert.h"

#include "fast_convert_common.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LENSBAY_AVX2 1
#endif

namespace AVCapture {
namespace base {
using namespace cv;
using namespace convert;
#include "fast_convert_rows.inl"
}  // namespace base

#ifdef LENSBAY_AVX2
namespace avx2 {
// fast_convert_avx2.cpp: the same rows built for AVX2; false when that build has none.
bool Built();
void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y, uint8_t* uv);
void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out);
}  // namespace avx2
#endif

namespace {
using namespace cv;
using namespace convert;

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
#ifdef LENSBAY_AVX2
    if (HasAvx2() && avx2::Built()) return avx2::Nv12Rows(bgr, step, width, height, y, uv);
#endif
    base::Nv12Rows(bgr, step, width, height, y, uv);
}

void BgrToYuyv(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
#ifdef LENSBAY_AVX2
    if (HasAvx2() && avx2::Built()) return avx2::YuyvRows(bgr, step, width, height, out);
#endif
    base::YuyvRows(bgr, step, width, height, out);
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
        const v_int16x8 cYR = base::Pair(kCY, kCVR), cYB = base::Pair(kCY, kCUB),
                        cYG = base::Pair(kCY, kCUG), cVG = base::Pair(kCVG, 1 << (kRgbShift - 1));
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
