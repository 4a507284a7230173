#include "fast_convert.h"

#include "fast_convert_common.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#define LENSBAY_AVX2 1  // fast_convert_avx2.cpp may have kernels for it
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
// YUYV to BGRA, the pixels of whole 16-pixel steps; returns how many were done.
int Yuy2Row(const uint8_t* s, uint8_t* d, int width);
}  // namespace avx2
#endif

namespace {
using namespace cv;
using namespace convert;

#ifdef LENSBAY_AVX2
// The 256-bit kernels are chosen at run time: the library is built for the baseline set.
bool HasAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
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
        if (HasAvx2() && avx2::Built()) x = avx2::Yuy2Row(s, d, width);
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
            // An odd row ends in half a pair (Y U): its V is the one before it.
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
}

}  // namespace AVCapture
