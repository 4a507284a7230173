// The BGR24 row kernels built for AVX2 (256-bit vectors), used where the processor has it: the
// rest of the library is built for the baseline instruction set. Only the functions between
// the target pragmas are built for AVX2; everything included before them (the standard library,
// OpenCV's definitions) stays baseline, so that no shared inline function is taken from here.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "fast_convert_common.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LENSBAY_AVX2_BUILD 1
#include <immintrin.h>
#include <opencv2/core/cvdef.h>
#pragma GCC push_options
#pragma GCC target("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,fma,f16c")
// OpenCV's universal intrinsics of AVX2, in a namespace of their own (cv::hal_AVX2). Outside
// OpenCV's own build its headers only know the baseline: the instruction sets are named here.
#undef CV_SSE3
#define CV_SSE3 1
#undef CV_SSSE3
#define CV_SSSE3 1
#undef CV_SSE4_1
#define CV_SSE4_1 1
#undef CV_SSE4_2
#define CV_SSE4_2 1
#undef CV_POPCNT
#define CV_POPCNT 1
#undef CV_AVX
#define CV_AVX 1
#undef CV_FMA3
#define CV_FMA3 1
#undef CV_AVX2
#define CV_AVX2 1
#define CV_CPU_DISPATCH_MODE AVX2
#include <opencv2/core/hal/intrin.hpp>
#endif

namespace AVCapture {
namespace avx2 {

#ifdef LENSBAY_AVX2_BUILD
namespace rows {
using namespace cv;
using namespace convert;
#include "fast_convert_rows.inl"
}  // namespace rows

bool Built() { return true; }

void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y, uint8_t* uv) {
    rows::Nv12Rows(bgr, step, width, height, y, uv);
}

void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    rows::YuyvRows(bgr, step, width, height, out);
}

// YUYV to BGRA, 16 pixels a step, in 16-bit lanes with 6 fractional bits. Luma goes through an
// unsigned high product of Y << 8; chroma, as (C - 128) << 8, through _mm256_mulhrs_epi16
// ((a b + 2^14) >> 15) with coefficients in 13 fractional bits. Sums that saturate lie beyond
// 0..255 after the shift anyway.
int Yuy2Row(const uint8_t* s, uint8_t* d, int width) {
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
    // Pixels 0-3 and 8-11 in the low half, 4-7 and 12-15 in the high half: the zips below then
    // leave pixels 0-7 in one register and 8-15 in the other, in order.
    const auto step = [&](const uint8_t* src, uint8_t* dst) {
        const __m256i in = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), 0xD8);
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
        // B R and G A bytes, zipped to B G pairs and R A pairs, zipped again to whole pixels.
        const __m256i br = _mm256_packus_epi16(b, r), ga = _mm256_packus_epi16(g, alpha);
        const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_unpacklo_epi16(bg, ra));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_unpackhi_epi16(bg, ra));
    };
    for (; x + 32 <= width; x += 32) {
        step(s + 2 * x, d + 4 * x);
        step(s + 2 * x + 32, d + 4 * x + 64);
    }
    for (; x + 16 <= width; x += 16) step(s + 2 * x, d + 4 * x);
    return x;
}
#else
bool Built() { return false; }
void Nv12Rows(const uint8_t*, size_t, int, int, uint8_t*, uint8_t*) {}
void YuyvRows(const uint8_t*, size_t, int, int, uint8_t*) {}
int Yuy2Row(const uint8_t*, uint8_t*, int) { return 0; }
#endif

}  // namespace avx2
}  // namespace AVCapture

#ifdef LENSBAY_AVX2_BUILD
#pragma GCC pop_options
#endif
