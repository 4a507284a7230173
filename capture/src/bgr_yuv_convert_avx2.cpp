// The row kernels built for AVX2 (256-bit vectors), used where the processor has it: the rest
// of the library is built for the baseline instruction set. Only the functions between the
// target pragmas are built for AVX2; everything included before them (the standard library,
// the shared scalar helpers) stays baseline, so that no shared inline function is taken from
// here.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/src/bgr_yuv_convert_common.h"
#include "capture/src/bgr_yuv_convert_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LENSBAY_AVX2_BUILD 1
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace AVCapture {
namespace avx2 {

#ifdef LENSBAY_AVX2_BUILD
namespace {
using namespace convert;

// BGR24 in blocks of 32 pixels, as four registers of eight: register k holds pixels 4k to
// 4k + 3 in its low half and 16 + 4k to 19 + 4k in its high half. The high half is loaded from
// 4 bytes before its pixels, so that a block reads exactly its own 96 bytes. With that order
// the pairwise sums and packs below leave luma and chroma in pixel order, with no lane crossing.
struct Block {
    __m256i px[4];
    explicit Block(const uint8_t* s) {
        for (int k = 0; k < 4; ++k)
            px[k] = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12 * k))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 44 + 12 * k)), 1);
    }
};

// Four bytes of pixel i of a half, each given by its place in the pixel's B G R plus where the
// half's pixels start (0 in the low half, 4 in the high half).
#define LENSBAY_PIXEL(i, b0, b1, b2, b3) \
    (3 * (i) + (b0)), (3 * (i) + (b1)), (3 * (i) + (b2)), (3 * (i) + (b3))

// The 32 luma bytes of a block, in order. Each pixel as B G R G bytes times kYBytesBGRG
// (pmaddubsw: two 16-bit sums of at most 128 x 255) and the two sums added: 25 B + 129 G +
// 66 R, at most 56100, which with the bias still fits 16 unsigned bits. Exactly Luma().
inline __m256i Luma(const Block& b) {
    const __m256i order = _mm256_setr_epi8(
        LENSBAY_PIXEL(0, 0, 1, 2, 1), LENSBAY_PIXEL(1, 0, 1, 2, 1), LENSBAY_PIXEL(2, 0, 1, 2, 1),
        LENSBAY_PIXEL(3, 0, 1, 2, 1), LENSBAY_PIXEL(0, 4, 5, 6, 5), LENSBAY_PIXEL(1, 4, 5, 6, 5),
        LENSBAY_PIXEL(2, 4, 5, 6, 5), LENSBAY_PIXEL(3, 4, 5, 6, 5));
    const __m256i coef = _mm256_set1_epi32(kYBytesBGRG);
    __m256i sums[4];
    for (int k = 0; k < 4; ++k)
        sums[k] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b.px[k], order), coef);
    const __m256i bias = _mm256_set1_epi16(kYBias);
    const __m256i lo =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[0], sums[1]), bias), 8);
    const __m256i hi =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[2], sums[3]), bias), 8);
    return _mm256_packus_epi16(lo, hi);
}
#undef LENSBAY_PIXEL

// Sums of pixel pairs of register k of a block, as 16-bit B G R 0 per pair: pairs 2k and
// 2k + 1 in the low half, 8 + 2k and 9 + 2k in the high half.
inline __m256i PairSums(const Block& b, int k) {
    const __m256i order = _mm256_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1, 4,
                                           7, 5, 8, 6, 9, -1, -1, 10, 13, 11, 14, 12, 15, -1, -1);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(b.px[k], order), _mm256_set1_epi8(1));
}

// The 16 U V pairs of a block, interleaved, from its four registers of B G R 0 sums (in
// PairSums' order) of 2^(Shift - 14) pixels each: exactly Chroma() in 32-bit lanes.
template <int Shift>
inline __m256i ChromaUV(const __m256i (&t)[4]) {
    const __m256i cu =
        _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m256i cv =
        _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    // The rounding half and the offset of 128, which is a whole multiple of 2^Shift.
    const __m256i bias = _mm256_set1_epi32((1 << (Shift - 1)) + (128 << Shift));
    __m256i c[4];  // per half: U and U of its two pairs, then V and V
    for (int k = 0; k < 4; ++k)
        c[k] = _mm256_srai_epi32(
            _mm256_add_epi32(
                _mm256_hadd_epi32(_mm256_madd_epi16(t[k], cu), _mm256_madd_epi16(t[k], cv)), bias),
            Shift);
    // Pairs 0-7 in the low half, 8-15 in the high half, as U U V V groups of two pairs.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    const __m256i order = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0,
                                           2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
    return _mm256_shuffle_epi8(bytes, order);
}

}  // namespace

bool Usable() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Chroma row j needs the pair sums h of rows 2j - 1 to 2j + 2 weighted 1 3 3 1. Rows are taken
// two at a time (2j + 1 and 2j + 2) in one pass: their luma written, chroma row j made from
// P = h(2j - 1) + 3 h(2j) kept from the pass before, and h(2j + 1) + 3 h(2j + 2) kept for the
// next. So each source row is read once and the sums go through one row of memory, not four.
void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* yPlane,
              uint8_t* uvPlane) {
    const int vectorWidth = width / 32 * 32;
    // B G R 0 of each pair in PairSums' order: 32 bytes per 8 pixels.
    std::vector<uint16_t> partial(2 * static_cast<size_t>(vectorWidth));
    const auto kept = [&](int x, int k) {
        return reinterpret_cast<__m256i*>(partial.data() + 2 * x + 16 * k);
    };
    const auto row = [&](int r) {
        return bgr + static_cast<size_t>(std::min(r, height - 1)) * step;
    };
    const auto luma = [&](int r) {
        return r < height ? yPlane + static_cast<size_t>(r) * width : nullptr;
    };
    // Row 0 is also the row above it.
    for (int x = 0; x < vectorWidth; x += 32) {
        const Block b(bgr + 3 * x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(yPlane + x), Luma(b));
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_si256(kept(x, k), _mm256_slli_epi16(PairSums(b, k), 2));
    }
    const size_t uvStep = static_cast<size_t>(width) + (width & 1);
    for (int j = 0; 2 * j < height; ++j) {
        const uint8_t *s1 = row(2 * j + 1), *s2 = row(2 * j + 2);
        uint8_t *y1 = luma(2 * j + 1), *y2 = luma(2 * j + 2);
        uint8_t* uv = uvPlane + static_cast<size_t>(j) * uvStep;
        for (int x = 0; x < vectorWidth; x += 32) {
            const Block b1(s1 + 3 * x), b2(s2 + 3 * x);
            if (y1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), Luma(b1));
            if (y2) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y2 + x), Luma(b2));
            __m256i t[4];
            for (int k = 0; k < 4; ++k) {
                const __m256i h1 = PairSums(b1, k), h2 = PairSums(b2, k);
                // 3 h1 + h2 = (h1 + h2) + 2 h1, and h1 + 3 h2 = (h1 + h2) + 2 h2.
                const __m256i both = _mm256_add_epi16(h1, h2);
                t[k] = _mm256_add_epi16(_mm256_add_epi16(_mm256_loadu_si256(kept(x, k)), both),
                                        _mm256_slli_epi16(h1, 1));
                _mm256_storeu_si256(kept(x, k), _mm256_add_epi16(both, _mm256_slli_epi16(h2, 1)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), ChromaUV<18>(t));
        }
        Nv12Columns(bgr, step, width, height, 2 * j, vectorWidth, yPlane, uvPlane);
    }
}

void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    const size_t outStep = 4 * ((static_cast<size_t>(width) + 1) / 2);
    for (int r = 0; r < height; ++r) {
        const uint8_t* s = bgr + static_cast<size_t>(r) * step;
        uint8_t* d = out + static_cast<size_t>(r) * outStep;
        int x = 0;
        for (; x + 32 <= width; x += 32) {
            const Block b(s + 3 * x);
            const __m256i t[4] = {PairSums(b, 0), PairSums(b, 1), PairSums(b, 2), PairSums(b, 3)};
            const __m256i y = Luma(b), uv = ChromaUV<15>(t);
            // Pixels 0-7 and 16-23, then 8-15 and 24-31.
            const __m256i lo = _mm256_unpacklo_epi8(y, uv), hi = _mm256_unpackhi_epi8(y, uv);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x),
                                _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x + 32),
                                _mm256_permute2x128_si256(lo, hi, 0x31));
        }
        YuyvColumns(s, width, x, d);
    }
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
bool Usable() { return false; }
void Nv12Rows(const uint8_t*, size_t, int, int, uint8_t*, uint8_t*) {}
void YuyvRows(const uint8_t*, size_t, int, int, uint8_t*) {}
int Yuy2Row(const uint8_t*, uint8_t*, int) { return 0; }
#endif

}  // namespace avx2
}  // namespace AVCapture

#ifdef LENSBAY_AVX2_BUILD
#pragma GCC pop_options
#endif
