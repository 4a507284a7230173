// Frames of another size than the camera's, as NV12 or YUYV, on the calling thread: converted at
// the camera's size by the library's own conversion, then each plane scaled bilinearly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace AVCapture {

enum class OutputLayout { Nv12, Yuyv };

class FrameScaler {
public:
    // `bgr` (width x height, rows of `step` bytes) into `out` at outW x outH, laid out as
    // BgrToNv12 and BgrToYuyv lay out that size. A reduction of 2:1 or more first averages whole
    // blocks of pixels (the bilinear scaler reads only the two nearest pixels each way); the
    // picture is then converted, and each plane scaled to its size at the output's (for odd
    // output sides, the chroma planes to the rounded-up number of samples). A uniform colour
    // comes out exactly as the same-size conversion gives it.
    void Convert(const uint8_t* bgr, size_t step, int width, int height, OutputLayout layout,
                 int outW, int outH, uint8_t* out);

private:
    std::vector<uint8_t> m_reduced, m_converted, m_planes, m_scaled;
    std::vector<uint32_t> m_sums;
};

// By how much a side of `from` pixels is averaged down in whole blocks before it is scaled to
// `to`: what is left is a reduction below 2:1. 1 means not at all.
int BlockFactor(int from, int to);

// Means of fx x fy blocks of a BGR picture into `out` (rows of 3 x width rounded up bytes); the
// last block of a row or column may be smaller. `sums` is room for the column sums.
void BoxReduceBgr(const uint8_t* bgr, size_t step, int width, int height, int fx, int fy,
                  uint8_t* out, std::vector<uint32_t>& sums);

}  // namespace AVCapture
