// The size a picture file declares in its header, read before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace AVCapture {

// Reads up to `n` bytes at `offset` into `out`; returns the count read (fewer at the end of the
// source or on an error).
using ReadAtFn = std::function<size_t(uint64_t offset, uint8_t* out, size_t n)>;

// The most a header is read for: a header further in (behind more segments, comments or
// directory entries) is taken as none.
constexpr size_t kMaxHeaderRead = size_t{1} << 20;

// Width and height from the header of a PNG, JPEG, BMP, WebP, PNM (P1 to P6) or TIFF file of
// `size` bytes; false when it is none of them or its header is cut short. Only the pieces the
// header needs are read through `readAt`, at most kMaxHeaderRead bytes in all: the header of a
// file is checked before the file is read.
bool PictureHeaderSize(const ReadAtFn& readAt, uint64_t size, int64_t* width, int64_t* height);
// The same over `size` bytes in memory.
bool PictureHeaderSize(const uint8_t* data, size_t size, int64_t* width, int64_t* height);

}  // namespace AVCapture
