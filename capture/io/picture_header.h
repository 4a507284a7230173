// The size a picture file declares in its header, read before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AVCapture {

// Width and height from the header at the start of `data` (`size` bytes) of a PNG, JPEG, BMP,
// WebP, PNM (P1 to P6) or TIFF file; false when it is none of them or its header is cut short.
bool PictureHeaderSize(const uint8_t* data, size_t size, int64_t* width, int64_t* height);

}  // namespace AVCapture
