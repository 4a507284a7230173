/* Person segmentation: lays the person of a camera frame over a background picture.
 * Classical stand-in: the backdrop is a chroma-key green; everything else is the person. */
#ifndef MGSEG_SDK_H
#define MGSEG_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MGSEG_API __attribute__((visibility("default")))

typedef enum MGSEGErrorCode {
    MGSEG_OK = 0,
    MGSEG_ERROR_INVALID_ARGUMENT = 1,
    MGSEG_ERROR_INVALID_HANDLE = 2,
    MGSEG_ERROR_NOT_READY = 3,       /* no successful reset on this handle */
    MGSEG_ERROR_MODULE_RELEASED = 4, /* the module was released after the handle was made */
    MGSEG_ERROR_OUT_OF_MEMORY = 5,
} MGSEGErrorCode;

typedef enum MGSEGPixelFormat {
    MGSEG_PIXEL_BGR888 = 0, /* 8-bit B G R, 3 bytes a pixel */
} MGSEGPixelFormat;

typedef struct MGSEGConfigEx {
    int32_t thread_num; /* worker stripes per frame, 1 or more */
    int32_t reserved0;
    int32_t reserved1;
} MGSEGConfigEx;

typedef void* MGSEGHandle;

MGSEG_API MGSEGErrorCode MGSEG_create_handle(MGSEGHandle* handle);
/* Frame and background must have the same size; strides are bytes per row, 0 = packed. */
MGSEG_API MGSEGErrorCode MGSEG_reset_handle(MGSEGHandle handle, int32_t frame_width,
                                            int32_t frame_height, int32_t bg_width,
                                            int32_t bg_height, int32_t frame_stride,
                                            int32_t bg_stride, MGSEGPixelFormat format,
                                            const uint8_t* background, const MGSEGConfigEx* config);
/* frame: the frame's pixels (as reset); out: background-sized output of the same layout. */
MGSEG_API MGSEGErrorCode MGSEG_process_frame(MGSEGHandle handle, const uint8_t* frame,
                                             uint8_t* out);
MGSEG_API MGSEGErrorCode MGSEG_release_handle(MGSEGHandle handle);
/* Releases the module's shared state; handles made before it stop working. */
MGSEG_API MGSEGErrorCode MGSEG_release_module(void);

/* Stand-in control for tests: the next `count` resets fail as out of memory. */
MGSEG_API void MGSEG_standin_fail_resets(int32_t count);

#ifdef __cplusplus
}
#endif

#endif
