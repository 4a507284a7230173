/*
 * Converts BGR frames to NV12 or YUYV, and YUYV to BGRA, picking at each call the widest kernels
 * the processor runs: AVX-512, then AVX2, then the OpenCV universal-intrinsic kernels in base.
 * Each row kernel covers the whole vector steps it can and hands the starting column of the rest
 * to the column helpers Nv12Columns, YuyvColumns or Yuy2Columns. Chroma is made from 16-bit sums
 * of neighbouring pixel pairs: one pair for YUYV, and four rows weighted 1 3 3 1 for NV12.
 * ChromaUV's Shift matches how many pixels a sum holds.
 */
#include "capture/src/bgr_yuv_convert.h"

#include "capture/src/bgr_yuv_convert_common.h"
#include "capture/src/bgr_yuv_convert_kernels.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

namespace AVCapture {
// The 128-bit rows in OpenCV's universal intrinsics, for processors without AVX2.
namespace base {
using namespace cv;
using namespace convert;

#if CV_SIMD
// Each channel is widened to two 16-bit halves, weighted by kYR, kYG and kYB, biased and shifted
// down 8. v_pack then narrows the halves back to bytes with unsigned saturation.
inline v_uint8 Luma16(const v_uint8& b, const v_uint8& g, const v_uint8& r) {
    v_uint16 bl, bh, gl, gh, rl, rh;
    v_expand(b, bl, bh);
    v_expand(g, gl, gh);
    v_expand(r, rl, rh);
    const v_uint16 cr = vx_setall_u16(kYR), cg = vx_setall_u16(kYG), cb = vx_setall_u16(kYB);
    const v_uint16 bias = vx_setall_u16(kYBias);
    // At most 220 x 255 + bias: no lane overflows.
    const v_uint16 yl = (v_mul_wrap(rl, cr) + v_mul_wrap(gl, cg) + v_mul_wrap(bl, cb) + bias) >> 8;
    const v_uint16 yh = (v_mul_wrap(rh, cr) + v_mul_wrap(gh, cg) + v_mul_wrap(bh, cb) + bias) >> 8;
    return v_pack(yl, yh);
}

// Sums of neighbouring pixel pairs.
inline v_uint16 PairSum(const v_uint8& v) {
    const v_uint16 w = v_reinterpret_as_u16(v);
    // Read as 16-bit lanes, each lane holds an even pixel in its low byte and the next pixel in
    // its high byte. Masking and shifting split the two, and their sum is at most 510.
    return (w & vx_setall_u16(0xFF)) + (w >> 8);
}

// (a, b) in every pair of 16-bit lanes.
inline v_int16 Pair(int a, int b) {
    // a sits in the low half of each 32-bit lane and b in the high half, so v_dotprod gives a x0 +
    // b x1. The mask keeps a negative a from spilling its sign into b.
    return v_reinterpret_as_s16(
        vx_setall_s32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (a & 0xFFFF))));
}

// One chroma component from zipped (B, G) and (R, k) pairs.
template <int Shift>
inline v_int16 Component(const v_int16 (&bg)[2], const v_int16 (&rk)[2], int cb, int cg, int cr) {
    // v_dotprod of bg with cBG gives cb B + cg G per 32-bit lane. v_dotprod of rk with cRK gives
    // cr R + kRoundCoef k, a constant term that grows with k. The signed pack and the clamp hold
    // each result to 0..255.
    const v_int16 cBG = Pair(cb, cg), cRK = Pair(cr, kRoundCoef);
    const v_int32 half = vx_setall_s32(128);
    const v_int32 lo = ((v_dotprod(bg[0], cBG) + v_dotprod(rk[0], cRK)) >> Shift) + half;
    const v_int32 hi = ((v_dotprod(bg[1], cBG) + v_dotprod(rk[1], cRK)) >> Shift) + half;
    return v_max(v_min(v_pack(lo, hi), vx_setall_s16(255)), vx_setall_s16(0));
}

// U V pairs, interleaved, from sums of 2^(Shift - 14) pixels.
template <int Shift>
inline v_uint8 ChromaUV(const v_uint16& sb, const v_uint16& sg, const v_uint16& sr) {
    v_int16 bg[2], rk[2];
    v_zip(v_reinterpret_as_s16(sb), v_reinterpret_as_s16(sg), bg[0], bg[1]);
    // k is 1 << (Shift - 15). YUYV sums one pair (2 pixels, Shift 15, k = 1). NV12 sums pairs
    // weighted 1 3 3 1, 8 x 2 = 16 pixels (Shift 18, k = 8).
    v_zip(v_reinterpret_as_s16(sr), vx_setall_s16(1 << (Shift - 15)), rk[0], rk[1]);
    const v_uint16 u = v_reinterpret_as_u16(Component<Shift>(bg, rk, kUB, kUG, kUR));
    const v_uint16 v = v_reinterpret_as_u16(Component<Shift>(bg, rk, kVB, kVG, kVR));
    // U lands in each lane's low byte and V in its high byte, so memory reads U V U V.
    return v_reinterpret_as_u8(u | (v << 8));
}
#endif

// Chroma sited and filtered as Nv12Columns says. Each source row is read once: its luma is
// written and its sums of pixel pairs kept in a ring of four rows, from which the chroma rows
// are made.
void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* yPlane,
              uint8_t* uvPlane) {
    int vectorWidth = 0;  // pixels of each row done by vectors; the rest pair by pair below
#if CV_SIMD
    const int lanes = v_uint8::nlanes;
    // With 16 lanes and a width of 100, vectors cover 96 pixels (48 pairs per channel), and the
    // column helper takes the last 4.
    vectorWidth = width / lanes * lanes;
    const size_t half = static_cast<size_t>(vectorWidth) / 2;
    // Row r uses slot r & 3, so it shares a slot with row r + 4. Chroma row row / 2 needs only
    // rows row - 1 to row + 2, so no slot still in use is overwritten.
    std::vector<uint16_t> ring(4 * 3 * half);  // [row & 3][B, G, R][pair]
    const auto sums = [&](int row, int channel) {
        return ring.data() + (static_cast<size_t>(row & 3) * 3 + channel) * half;
    };
    int ready = 0;  // rows whose luma and sums are done
    // Must run on rows in order; ready is the next row it takes.
    const auto take = [&](int row) {
        const uint8_t* s = bgr + static_cast<size_t>(row) * step;
        uint8_t* y = yPlane + static_cast<size_t>(row) * width;
        uint16_t *sb = sums(row, 0), *sg = sums(row, 1), *sr = sums(row, 2);
        for (int x = 0; x < vectorWidth; x += lanes) {
            v_uint8 b, g, r;
            v_load_deinterleave(s + 3 * x, b, g, r);
            v_store(y + x, Luma16(b, g, r));
            v_store(sb + x / 2, PairSum(b));
            v_store(sg + x / 2, PairSum(g));
            v_store(sr + x / 2, PairSum(r));
        }
    };
    const v_uint16 three = vx_setall_u16(3);
#endif
    const size_t uvStep = static_cast<size_t>(width) + (width & 1);
    for (int row = 0; row < height; row += 2) {
#if CV_SIMD
        if (vectorWidth > 0) {
            // The lowest source row this chroma row needs, clamped to the last row.
            const int last = std::min(row + 2, height - 1);
            for (; ready <= last; ++ready) take(ready);
            // Edge rows repeat. At row 0 the row above is row 0. With a height of 5 and row 4, the
            // rows used are 3, 4, 4 and 4.
            const int ra = row > 0 ? row - 1 : row, r1 = std::min(row + 1, last), rb = last;
            uint8_t* uv = uvPlane + static_cast<size_t>(row / 2) * uvStep;
            for (int x = 0; x < vectorWidth; x += lanes) {
                v_uint16 t[3];
                // The weighted sum is at most 8 x 510 = 4080, so the 16-bit lanes do not overflow.
                for (int c = 0; c < 3; ++c)
                    t[c] = vx_load(sums(ra, c) + x / 2) +
                           v_mul_wrap(vx_load(sums(row, c) + x / 2) + vx_load(sums(r1, c) + x / 2),
                                      three) +
                           vx_load(sums(rb, c) + x / 2);
                // A vector of lanes pixels holds lanes / 2 pairs, which give lanes bytes of U V,
                // so the output offset is x.
                v_store(uv + x, ChromaUV<18>(t[0], t[1], t[2]));
            }
        }
#endif
        // Runs for every row pair, even when vectorWidth is 0 because there is no SIMD or the row
        // is narrower than one vector.
        Nv12Columns(bgr, step, width, height, row, vectorWidth, yPlane, uvPlane);
    }
}

// Chroma as YuyvColumns makes it.
void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    // Four bytes per pixel pair, with the width rounded up: a width of 5 gives 12 bytes.
    const size_t outStep = 4 * ((static_cast<size_t>(width) + 1) / 2);
    for (int row = 0; row < height; ++row) {
        const uint8_t* s = bgr + static_cast<size_t>(row) * step;
        uint8_t* d = out + static_cast<size_t>(row) * outStep;
        int x = 0;
#if CV_SIMD
        const int lanes = v_uint8::nlanes;
        for (; x + lanes <= width; x += lanes) {
            v_uint8 b, g, r;
            v_load_deinterleave(s + 3 * x, b, g, r);
            v_uint8 lo, hi;
            // Zipping luma bytes with U V bytes gives Y0 U Y1 V, two vectors of output per lanes
            // pixels.
            v_zip(Luma16(b, g, r), ChromaUV<15>(PairSum(b), PairSum(g), PairSum(r)), lo, hi);
            v_store(d + 2 * x, lo);
            v_store(d + 2 * x + lanes, hi);
        }
#endif
        YuyvColumns(s, width, x, d);
    }
}

// Only built with 128-bit vectors, 16 pixels a step. Returns the number of pixels done, which is 0
// without CV_SIMD128.
int Yuy2Row(const uint8_t* s, uint8_t* d, int width) {
    int x = 0;
#if CV_SIMD128
    const v_int16x8 cYR = Pair(kCY, kCVR), cYB = Pair(kCY, kCUB), cYG = Pair(kCY, kCUG),
                    cVG = Pair(kCVG, 1 << (kRgbShift - 1));
    const v_int16x8 sixteen = v_setall_s16(16), half = v_setall_s16(128), one = v_setall_s16(1);
    for (; x + 16 <= width; x += 16) {
        v_uint8x16 yb, cb;
        // Luma bytes are separated from chroma bytes, which alternate U and V.
        v_load_deinterleave(s + 2 * x, yb, cb);
        v_uint16x8 y0, y1;
        v_expand(yb, y0, y1);
        const v_uint16x8 cw = v_reinterpret_as_u16(cb);
        const v_int16x8 u = v_reinterpret_as_s16(cw & v_setall_u16(0xFF)) - half;
        const v_int16x8 v = v_reinterpret_as_s16(cw >> 8) - half;
        v_int16x8 u0, u1, v0, v1;  // each chroma sample for its two pixels
        // Each chroma sample is repeated for both pixels of its pair.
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
            // For green, the rounding half comes in through the lane of ones times cVG's high
            // half.
            g[k] = v_pack((v_dotprod(yu0, cYG) + v_dotprod(vk0, cVG)) >> kRgbShift,
                          (v_dotprod(yu1, cYG) + v_dotprod(vk1, cVG)) >> kRgbShift);
        }
        // v_pack_u saturates each channel to 0..255, and alpha is written as 255.
        v_store_interleave(d + 4 * x, v_pack_u(b[0], b[1]), v_pack_u(g[0], g[1]),
                           v_pack_u(r[0], r[1]), v_setall_u8(255));
    }
#endif
    return x;
}

}  // namespace base

// On the calling thread: the host's frame loop, not a pool shared with the host's own work.
void BgrToNv12(const uint8_t* bgr, size_t step, int width, int height, uint8_t* y, uint8_t* uv) {
    // AVX-512 is tried first, then AVX2, then base.
    if (avx512::Usable()) return avx512::Nv12Rows(bgr, step, width, height, y, uv);
    if (avx2::Usable()) return avx2::Nv12Rows(bgr, step, width, height, y, uv);
    base::Nv12Rows(bgr, step, width, height, y, uv);
}

void BgrToYuyv(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    if (avx512::Usable()) return avx512::YuyvRows(bgr, step, width, height, out);
    if (avx2::Usable()) return avx2::YuyvRows(bgr, step, width, height, out);
    base::YuyvRows(bgr, step, width, height, out);
}

void Yuy2ToBgra(const uint8_t* yuyv, size_t srcStep, int width, int height, uint8_t* bgra,
                size_t dstStep) {
    // The widest steps first; each kernel leaves the pixels past its last whole step.
    using Row = int (*)(const uint8_t*, uint8_t*, int);
    Row rows[3] = {};
    int n = 0;
    // Each kernel takes the whole steps it can from x on. For a width of 120, AVX-512 does 96,
    // AVX2 does 16, base does none, and Yuy2Columns does the last 8.
    if (avx512::Usable()) rows[n++] = avx512::Yuy2Row;
    if (avx2::Usable()) rows[n++] = avx2::Yuy2Row;
    rows[n++] = base::Yuy2Row;
    for (int row = 0; row < height; ++row) {
        const uint8_t* s = yuyv + static_cast<size_t>(row) * srcStep;
        uint8_t* d = bgra + static_cast<size_t>(row) * dstStep;
        int x = 0;
        // Source pointers advance 2 bytes per pixel and destination pointers 4.
        for (int i = 0; i < n; ++i) x += rows[i](s + 2 * x, d + 4 * x, width - x);
        convert::Yuy2Columns(s, d, width, x);
    }
}

}  // namespace AVCapture
