// Hosts number pixel formats as FFmpeg 4 did; the linked FFmpeg numbers them differently.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace AVCapture {

// The linked FFmpeg's format for an FFmpeg 4 number; AV_PIX_FMT_NONE when unknown.
AVPixelFormat LegacyPixelFormat(int32_t number);

}  // namespace AVCapture
