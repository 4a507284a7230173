/* libLensbay.so: camera capture instances and picture scaling for host programs.
 * C interface; every function may be called from any thread. */
#ifndef LENSBAY_H
#define LENSBAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LENSBAY_API __attribute__((visibility("default")))

/* Capture type. */
#define CAPTURE_TYPE_OPENCV 0x1030042u

/* Option ids for CaptureSetOpt. */
#define CAPTURE_OPT_DEBUG_VIEW 0x11030310u     /* uint8 through the value pointer */
#define CAPTURE_OPT_USER_DATA 0x11030311u      /* the value pointer itself */
#define CAPTURE_OPT_USER_VALUE 0x11030312u     /* int32 through the value pointer */
#define CAPTURE_OPT_FRAME_CALLBACK 0x11030313u /* the value pointer itself */
#define CAPTURE_OPT_DEVICE 0x11030342u         /* zero-terminated decimal camera index */
#define CAPTURE_OPT_WIDTH 0x11030351u          /* int32 */
#define CAPTURE_OPT_HEIGHT 0x11030352u         /* int32 */
#define CAPTURE_OPT_FPS 0x11030353u            /* int32 */
#define CAPTURE_FMT_NV12 0x11030375u           /* option and frame format */
#define CAPTURE_FMT_YUYV422 0x11030376u        /* option and frame format */
#define CAPTURE_OPT_BACKGROUND 0x110303B1u     /* zero-terminated image path */
#define CAPTURE_OPT_MATTING 0x110303B2u        /* uint8 */
#define CAPTURE_OPT_SEG_THREADS 0x110303C1u    /* int32 */

/* Frame format of unconverted frames: 3 bytes a pixel, B G R. */
#define CAPTURE_FMT_BGR24 (-1)

/* The frame record a host passes to CaptureGetData. 64-bit layout: the data pointer takes
 * 8 bytes at offset 72 and the data size follows it at offset 80; 144 bytes in all.
 * The library writes only the named fields below; the reserved bytes stay as the host
 * filled them. */
typedef struct CaptureFrameInfo {
    int32_t nValid;        /*  0: 1 */
    int32_t nReserved0;    /*  4: 0 */
    uint8_t host0[8];      /*  8: untouched */
    int32_t nFormat;       /* 16: CAPTURE_FMT_BGR24, CAPTURE_FMT_NV12 or CAPTURE_FMT_YUYV422 */
    int32_t nWidth;        /* 20: pixels */
    int32_t nHeight;       /* 24: pixels */
    int32_t nReserved1;    /* 28: 0 */
    uint8_t host1[32];     /* 32: untouched */
    uint64_t nTimestampMs; /* 64: milliseconds since boot, taken right after the read */
    uint8_t* pData;        /* 72: frame data, the pointer CaptureGetData returns */
    int32_t nDataSize;     /* 80: bytes, the value of the size out-argument */
    uint8_t host2[60];     /* 84: untouched */
} CaptureFrameInfo;

#ifdef __cplusplus
static_assert(sizeof(void*) == 8, "the frame record is laid out for 64-bit hosts");
static_assert(offsetof(CaptureFrameInfo, nValid) == 0, "layout");
static_assert(offsetof(CaptureFrameInfo, nReserved0) == 4, "layout");
static_assert(offsetof(CaptureFrameInfo, nFormat) == 16, "layout");
static_assert(offsetof(CaptureFrameInfo, nWidth) == 20, "layout");
static_assert(offsetof(CaptureFrameInfo, nHeight) == 24, "layout");
static_assert(offsetof(CaptureFrameInfo, nReserved1) == 28, "layout");
static_assert(offsetof(CaptureFrameInfo, nTimestampMs) == 64, "layout");
static_assert(offsetof(CaptureFrameInfo, pData) == 72, "layout");
static_assert(offsetof(CaptureFrameInfo, nDataSize) == 80, "layout");
static_assert(sizeof(CaptureFrameInfo) == 144, "layout");
#else
_Static_assert(sizeof(void*) == 8, "the frame record is laid out for 64-bit hosts");
_Static_assert(offsetof(CaptureFrameInfo, pData) == 72, "layout");
_Static_assert(offsetof(CaptureFrameInfo, nDataSize) == 80, "layout");
_Static_assert(sizeof(CaptureFrameInfo) == 144, "layout");
#endif

/* Instances. A handle is a positive number given out once for the library's life: a handle
 * whose instance was destroyed is refused, never taken for a later instance. 0 means none.
 *
 * Converted frames (CAPTURE_FMT_NV12, CAPTURE_FMT_YUYV422) are BT.601 limited range. For odd
 * sizes the chroma is rounded up: NV12 chroma rows are w + 1 bytes for odd w (and there are
 * (h + 1) / 2 of them), YUYV rows are 4 * ((w + 1) / 2) bytes. A reopen asks the camera for the
 * size first taken from it unless CAPTURE_OPT_WIDTH and CAPTURE_OPT_HEIGHT are set again. */
LENSBAY_API int64_t CaptureCreateInstance(int32_t type);
LENSBAY_API int32_t CaptureDestroyInstance(int64_t h);
LENSBAY_API int32_t CaptureOpen(int64_t h);
LENSBAY_API int32_t CaptureStart(int64_t h);
LENSBAY_API int32_t CaptureStop(int64_t h);
LENSBAY_API int32_t CaptureClose(int64_t h);
LENSBAY_API int32_t CaptureSetOpt(int64_t h, int32_t id, void* value, int32_t size);
LENSBAY_API int32_t CaptureGetOpt(int64_t h, intptr_t v1, intptr_t v2, intptr_t v3, intptr_t v4,
                                  intptr_t v5, intptr_t v6);
LENSBAY_API uint8_t* CaptureGetData(int64_t h, int32_t* ApuOutSize, CaptureFrameInfo* info);
LENSBAY_API int32_t CaptureGetDevCount(void);
LENSBAY_API int32_t CaptureGetDevName(int32_t index, char* name, int32_t size);

/* Scaling. Pixel formats are numbered as in FFmpeg 4's AVPixelFormat (for example 0 YUV420P,
 * 1 YUYV422, 3 BGR24, 23 NV12, 28 BGRA); numbers the library does not know are refused. */
LENSBAY_API int32_t SwsScale(int32_t srcW, int32_t srcH, int32_t srcFormat,
                             const uint8_t* const srcPlanes[], const int srcStrides[], int32_t dstW,
                             int32_t dstH, int32_t dstFormat, uint8_t* const dstPlanes[],
                             const int dstStrides[]);
LENSBAY_API int32_t SwsScaleYUY2toRGBA(int32_t srcW, int32_t srcH, const uint8_t* src, int32_t dstW,
                                       int32_t dstH, uint8_t* dst);

#ifdef __cplusplus
}
#endif

#endif
