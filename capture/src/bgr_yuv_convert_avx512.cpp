// The row kernels built for AVX-512 (BW, and VNNI for its byte and word dot products), used
// where the processor has them: the AVX2 kernels' arithmetic on twice the pixels a step, with
// the same bytes. As in bgr_yuv_convert_avx2.cpp, only the functions between the target pragmas
// are built for these sets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/src/bgr_yuv_convert_common.h"
#include "capture/src/bgr_yuv_convert_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LENSBAY_AVX512_BUILD 1
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined register,
// which it then reports as uninitialised where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vnni")
#endif

namespace AVCapture {
namespace avx512 {

#ifdef LENSBAY_AVX512_BUILD
namespace {
using namespace convert;

inline __m512i Quarters(const __m128i& v) { return _mm512_broadcast_i32x4(v); }

// BGR24 in blocks of 64 pixels, as four registers of 16: register k holds pixels 16k + 4q to
// 16k + 4q + 3 in the first 12 bytes of its quarter q. Register 3 is loaded from 16 bytes
// before its pixels, so that a block reads exactly its own 192 bytes.
struct Block {
    __m512i px[4];
    explicit Block(const uint8_t* s) {
        const __m512i spread = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
        for (int k = 0; k < 3; ++k)
            px[k] = _mm512_permutexvar_epi32(spread, _mm512_loadu_si512(s + 48 * k));
        px[3] = _mm512_permutexvar_epi32(_mm512_add_epi32(spread, _mm512_set1_epi32(4)),
                                         _mm512_loadu_si512(s + 128));
    }
};

// Packing the four registers of a block leaves in quarter q the pixels 4q, 16 + 4q, 32 + 4q
// and 48 + 4q onwards, four of each: this order of 32-bit groups puts them back in line.
inline __m512i InLine(const __m512i& v) {
    return _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
}

// The 64 luma bytes of a block, in packed order: each pixel as B G R G bytes times
// kYBytesBGRG, summed with the bias by one dot product. Exactly Luma().
inline __m512i Luma(const Block& b) {
    const __m512i order =
        Quarters(_mm_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10));
    const __m512i coef = _mm512_set1_epi32(kYBytesBGRG);
    const __m512i bias = _mm512_set1_epi32(kYBias);
    __m512i y[4];
    for (int k = 0; k < 4; ++k)
        y[k] = _mm512_srli_epi32(
            _mm512_dpbusd_epi32(bias, _mm512_shuffle_epi8(b.px[k], order), coef), 8);
    return _mm512_packus_epi16(_mm512_packs_epi32(y[0], y[1]), _mm512_packs_epi32(y[2], y[3]));
}

// Sums of pixel pairs of register k, as 16-bit B G R 0 per pair.
inline __m512i PairSums(const Block& b, int k) {
    const __m512i order =
        Quarters(_mm_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1));
    return _mm512_maddubs_epi16(_mm512_shuffle_epi8(b.px[k], order), _mm512_set1_epi8(1));
}

// The 32 U V pairs of a block in packed order, from its four registers of B G R 0 sums of
// 2^(Shift - 14) pixels each: exactly Chroma(). Per pair, U's three products and the bias end
// in its low 32 bits and V's in its high 32 bits.
template <int Shift>
inline __m512i ChromaUV(const __m512i (&t)[4]) {
    const __m512i cu = Quarters(_mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0));
    const __m512i cv = Quarters(_mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0));
    // The rounding half and the offset of 128, which is a whole multiple of 2^Shift.
    const int64_t bias = (1 << (Shift - 1)) + (128 << Shift);
    const __m512i biasU = _mm512_set1_epi64(bias), biasV = _mm512_set1_epi64(bias << 32);
    __m512i c[4];
    for (int k = 0; k < 4; ++k) {
        const __m512i u = _mm512_dpwssd_epi32(biasU, t[k], cu);
        const __m512i v = _mm512_dpwssd_epi32(biasV, t[k], cv);
        c[k] = _mm512_srai_epi32(
            _mm512_mask_blend_epi32(0xAAAA, _mm512_add_epi32(u, _mm512_srli_epi64(u, 32)),
                                    _mm512_add_epi32(v, _mm512_slli_epi64(v, 32))),
            Shift);
    }
    return _mm512_packus_epi16(_mm512_packs_epi32(c[0], c[1]), _mm512_packs_epi32(c[2], c[3]));
}

}  // namespace

bool Usable() {
    static const bool yes = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vnni");
    return yes;
}

// As the AVX2 kernel: rows 2j + 1 and 2j + 2 a pass, chroma row j from the kept
// h(2j - 1) + 3 h(2j).
void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* yPlane,
              uint8_t* uvPlane) {
    const int vectorWidth = width / 64 * 64;
    std::vector<uint16_t> partial(2 * static_cast<size_t>(vectorWidth));
    const auto kept = [&](int x, int k) { return partial.data() + 2 * x + 32 * k; };
    const auto row = [&](int r) {
        return bgr + static_cast<size_t>(std::min(r, height - 1)) * step;
    };
    const auto luma = [&](int r) {
        return r < height ? yPlane + static_cast<size_t>(r) * width : nullptr;
    };
    for (int x = 0; x < vectorWidth; x += 64) {
        const Block b(bgr + 3 * x);
        _mm512_storeu_si512(yPlane + x, InLine(Luma(b)));
        for (int k = 0; k < 4; ++k)
            _mm512_storeu_si512(kept(x, k), _mm512_slli_epi16(PairSums(b, k), 2));
    }
    const size_t uvStep = static_cast<size_t>(width) + (width & 1);
    for (int j = 0; 2 * j < height; ++j) {
        const uint8_t *s1 = row(2 * j + 1), *s2 = row(2 * j + 2);
        uint8_t *y1 = luma(2 * j + 1), *y2 = luma(2 * j + 2);
        uint8_t* uv = uvPlane + static_cast<size_t>(j) * uvStep;
        for (int x = 0; x < vectorWidth; x += 64) {
            const Block b1(s1 + 3 * x), b2(s2 + 3 * x);
            if (y1) _mm512_storeu_si512(y1 + x, InLine(Luma(b1)));
            if (y2) _mm512_storeu_si512(y2 + x, InLine(Luma(b2)));
            __m512i t[4];
            for (int k = 0; k < 4; ++k) {
                const __m512i h1 = PairSums(b1, k), h2 = PairSums(b2, k);
                const __m512i both = _mm512_add_epi16(h1, h2);
                t[k] = _mm512_add_epi16(_mm512_add_epi16(_mm512_loadu_si512(kept(x, k)), both),
                                        _mm512_slli_epi16(h1, 1));
                _mm512_storeu_si512(kept(x, k), _mm512_add_epi16(both, _mm512_slli_epi16(h2, 1)));
            }
            _mm512_storeu_si512(uv + x, InLine(ChromaUV<18>(t)));
        }
        Nv12Columns(bgr, step, width, height, 2 * j, vectorWidth, yPlane, uvPlane);
    }
}

void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    const size_t outStep = 4 * ((static_cast<size_t>(width) + 1) / 2);
    // Zipped in packed order, luma and chroma give 4-pixel groups 0 4 1 5 2 6 3 7 (and 8 to
    // 15 likewise).
    const __m512i inLine = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    for (int r = 0; r < height; ++r) {
        const uint8_t* s = bgr + static_cast<size_t>(r) * step;
        uint8_t* d = out + static_cast<size_t>(r) * outStep;
        int x = 0;
        for (; x + 64 <= width; x += 64) {
            const Block b(s + 3 * x);
            const __m512i t[4] = {PairSums(b, 0), PairSums(b, 1), PairSums(b, 2), PairSums(b, 3)};
            const __m512i y = Luma(b), uv = ChromaUV<15>(t);
            _mm512_storeu_si512(d + 2 * x,
                                _mm512_permutexvar_epi64(inLine, _mm512_unpacklo_epi8(y, uv)));
            _mm512_storeu_si512(d + 2 * x + 64,
                                _mm512_permutexvar_epi64(inLine, _mm512_unpackhi_epi8(y, uv)));
        }
        YuyvColumns(s, width, x, d);
    }
}

// As the AVX2 kernel, 32 pixels a step: quarter q takes 64-bit groups q and 4 + q, so that the
// zips leave pixels in line.
int Yuy2Row(const uint8_t* s, uint8_t* d, int width) {
    const __m512i highByte = _mm512_set1_epi16(static_cast<short>(0xFF00)),
                  sign = _mm512_set1_epi16(static_cast<short>(0x8000)),
                  lumaBias = _mm512_set1_epi16(-1192 + 32), cY = _mm512_set1_epi16(19077),
                  cUB = _mm512_set1_epi16(16525), cVR = _mm512_set1_epi16(13075),
                  cUG = _mm512_set1_epi16(-3209), cVG = _mm512_set1_epi16(-6660),
                  alpha = _mm512_set1_epi16(255);
    const __m512i dupU =
        Quarters(_mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13));
    const __m512i dupV =
        Quarters(_mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15));
    const __m512i order = _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m512i in = _mm512_permutexvar_epi64(order, _mm512_loadu_si512(s + 2 * x));
        const __m512i luma =
            _mm512_add_epi16(_mm512_mulhi_epu16(_mm512_slli_epi16(in, 8), cY), lumaBias);
        const __m512i c = _mm512_xor_si512(_mm512_and_si512(in, highByte), sign);
        const __m512i u = _mm512_shuffle_epi8(c, dupU), v = _mm512_shuffle_epi8(c, dupV);
        const __m512i b =
            _mm512_srai_epi16(_mm512_adds_epi16(luma, _mm512_mulhrs_epi16(u, cUB)), 6);
        const __m512i g = _mm512_srai_epi16(
            _mm512_adds_epi16(_mm512_adds_epi16(luma, _mm512_mulhrs_epi16(u, cUG)),
                              _mm512_mulhrs_epi16(v, cVG)),
            6);
        const __m512i r =
            _mm512_srai_epi16(_mm512_adds_epi16(luma, _mm512_mulhrs_epi16(v, cVR)), 6);
        const __m512i br = _mm512_packus_epi16(b, r), ga = _mm512_packus_epi16(g, alpha);
        const __m512i bg = _mm512_unpacklo_epi8(br, ga), ra = _mm512_unpackhi_epi8(br, ga);
        _mm512_storeu_si512(d + 4 * x, _mm512_unpacklo_epi16(bg, ra));
        _mm512_storeu_si512(d + 4 * x + 64, _mm512_unpackhi_epi16(bg, ra));
    }
    return x;
}
#else
bool Usable() { return false; }
void Nv12Rows(const uint8_t*, size_t, int, int, uint8_t*, uint8_t*) {}
void YuyvRows(const uint8_t*, size_t, int, int, uint8_t*) {}
int Yuy2Row(const uint8_t*, uint8_t*, int) { return 0; }
#endif

}  // namespace avx512
}  // namespace AVCapture

#ifdef LENSBAY_AVX512_BUILD
#pragma GCC pop_options
#pragma GCC diagnostic pop
#endif
