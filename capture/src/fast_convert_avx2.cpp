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
#else
bool Built() { return false; }
void Nv12Rows(const uint8_t*, size_t, int, int, uint8_t*, uint8_t*) {}
void YuyvRows(const uint8_t*, size_t, int, int, uint8_t*) {}
#endif

}  // namespace avx2
}  // namespace AVCapture

#ifdef LENSBAY_AVX2_BUILD
#pragma GCC pop_options
#endif
