/*
 * Turns a BGR24 frame into an NV12 or YUYV image of the requested size. Convert first shrinks the
 * frame by whole-number box averaging when it is at least twice the output size on an axis, then
 * converts at that size. If the sizes then match, it writes straight into the output; otherwise it
 * converts into a scratch buffer, splits luma and chroma into separate planes, scales each plane
 * bilinearly and interleaves them into the output. The scratch vectors m_reduced, m_sums,
 * m_converted, m_planes and m_scaled only grow and are reused across calls, so calls on one scaler
 * must not overlap.
 */
#include "capture/src/frame_scaler.h"

#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>

#include "capture/src/bgr_yuv_convert.h"

namespace AVCapture {

namespace {

// Room for `bytes` and the vector's reach past them: libyuv's row functions may read (never
// write) whole vectors past a plane's last pixel.
uint8_t* Room(std::vector<uint8_t>& buffer, size_t bytes) {
    // The buffer only grows, so later frames of the same size reuse it without reallocating; the
    // extra 128 bytes are the slack past the last pixel.
    if (buffer.size() < bytes + 128) buffer.resize(bytes + 128);
    return buffer.data();
}

// Rounds up, so an odd side keeps its last sample: 5 gives 3 chroma samples.
int Half(int side) { return (side + 1) / 2; }

// libyuv's bilinear filter keeps a uniform plane exact (its box filter does not).
void ScaleOne(const uint8_t* src, int srcStride, int srcW, int srcH, uint8_t* dst, int dstStride,
              int dstW, int dstH) {
    libyuv::ScalePlane(src, srcStride, srcW, srcH, dst, dstStride, dstW, dstH,
                       libyuv::kFilterBilinear);
}

}  // namespace

// Whole-number ratio only: 1920 to 640 gives 3, 1920 to 1280 gives 1 (no reduction), and a zero
// target gives 1.
int BlockFactor(int from, int to) {
    const int f = to > 0 ? from / to : 1;
    return f > 1 ? f : 1;
}

void BoxReduceBgr(const uint8_t* bgr, size_t step, int width, int height, int fx, int fy,
                  uint8_t* out, std::vector<uint32_t>& sums) {
    // Blocks at the right and bottom edges may be partial: width 1921 with fx 3 gives 641 columns,
    // the last averaging a single column.
    const int w = (width + fx - 1) / fx, h = (height + fy - 1) / fy;
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    sums.resize(rowBytes);
    for (int by = 0; by < h; ++by) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y0 = by * fy, y1 = std::min(height, y0 + fy);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* s = bgr + static_cast<size_t>(y) * step;
            uint32_t* t = sums.data();
            // Column sums for each byte of the row, with B, G and R kept apart, added over the
            // block's rows.
            for (size_t i = 0; i < rowBytes; ++i) t[i] += s[i];
        }
        uint8_t* d = out + static_cast<size_t>(by) * w * 3;
        for (int bx = 0; bx < w; ++bx) {
            const int x0 = bx * fx, x1 = std::min(width, x0 + fx);
            const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 3; ++c) {
                uint64_t total = 0;
                for (int x = x0; x < x1; ++x) total += sums[static_cast<size_t>(x) * 3 + c];
                // n counts only the pixels actually in the block, so partial edge blocks are
                // averaged over fewer pixels; adding n / 2 rounds to nearest.
                d[3 * bx + c] = static_cast<uint8_t>((total + n / 2) / n);
            }
        }
    }
}

void FrameScaler::Convert(const uint8_t* bgr, size_t step, int width, int height,
                          OutputLayout layout, int outW, int outH, uint8_t* out) {
    const int fx = BlockFactor(width, outW), fy = BlockFactor(height, outH);
    if (fx > 1 || fy > 1) {
        const int w = (width + fx - 1) / fx, h = (height + fy - 1) / fy;
        uint8_t* reduced = Room(m_reduced, static_cast<size_t>(w) * h * 3);
        BoxReduceBgr(bgr, step, width, height, fx, fy, reduced, m_sums);
        bgr = reduced;
        // The reduced copy is packed, so its stride is exactly three bytes per pixel.
        step = static_cast<size_t>(w) * 3;
        width = w;
        height = h;
    }
    const int cw = Half(width), ocw = Half(outW);
    // After reduction an exact match skips all scaling, e.g. 1920x1080 to 640x360 with factor 3.
    if (width == outW && height == outH) {
        if (layout == OutputLayout::Nv12)
            BgrToNv12(bgr, step, width, height, out, out + static_cast<size_t>(width) * height);
        else
            BgrToYuyv(bgr, step, width, height, out);
        return;
    }
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t outLuma = static_cast<size_t>(outW) * outH;
    if (layout == OutputLayout::Nv12) {
        const int ch = Half(height), och = Half(outH);
        const size_t chroma = static_cast<size_t>(cw) * ch,
                     outChroma = static_cast<size_t>(ocw) * och;
        uint8_t* y = Room(m_converted, luma + 2 * chroma);
        uint8_t* uv = y + luma;
        BgrToNv12(bgr, step, width, height, y, uv);
        uint8_t* u = Room(m_planes, 2 * chroma);
        uint8_t* v = u + chroma;
        // The interleaved UV plane has a stride of 2 x cw bytes; it is split so each chroma plane
        // can be scaled on its own.
        libyuv::SplitUVPlane(uv, 2 * cw, u, cw, v, cw, cw, ch);
        uint8_t* su = Room(m_scaled, 2 * outChroma);
        uint8_t* sv = su + outChroma;
        ScaleOne(y, width, width, height, out, outW, outW, outH);
        ScaleOne(u, cw, cw, ch, su, ocw, ocw, och);
        ScaleOne(v, cw, cw, ch, sv, ocw, ocw, och);
        // Chroma goes right after the outW x outH luma in the output, as NV12 lays it out.
        libyuv::MergeUVPlane(su, ocw, sv, ocw, out + outLuma, 2 * ocw, ocw, och);
        return;
    }
    // YUYV: the chroma of every row, split into planes of its own.
    const size_t chroma = static_cast<size_t>(cw) * height;
    const size_t outChroma = static_cast<size_t>(ocw) * outH;
    uint8_t* yuyv = Room(m_converted, 4 * chroma);
    BgrToYuyv(bgr, step, width, height, yuyv);
    uint8_t* y = Room(m_planes, luma + 2 * chroma);
    uint8_t* u = y + luma;
    uint8_t* v = u + chroma;
    // YUYV carries chroma for every row, so the chroma planes are cw wide and full height.
    libyuv::YUY2ToI422(yuyv, 4 * cw, y, width, u, cw, v, cw, width, height);
    uint8_t* sy = Room(m_scaled, outLuma + 2 * outChroma);
    uint8_t* su = sy + outLuma;
    uint8_t* sv = su + outChroma;
    ScaleOne(y, width, width, height, sy, outW, outW, outH);
    ScaleOne(u, cw, cw, height, su, ocw, ocw, outH);
    ScaleOne(v, cw, cw, height, sv, ocw, ocw, outH);
    // outW 5 gives ocw 3 and a 12-byte row: I422ToYUY2 writes the first 8 bytes, and the loop
    // below writes the last 4.
    const int pairs = outW / 2;
    const size_t outStep = 4 * static_cast<size_t>(ocw);
    if (pairs > 0)
        libyuv::I422ToYUY2(sy, outW, su, ocw, sv, ocw, out, static_cast<int>(outStep), 2 * pairs,
                           outH);
    if (outW % 2) {
        // An odd row's last pair: its one pixel, whose luma the spare luma repeats.
        for (int r = 0; r < outH; ++r) {
            uint8_t* p = out + r * outStep + 4 * static_cast<size_t>(pairs);
            const uint8_t luma = sy[static_cast<size_t>(r) * outW + outW - 1];
            p[0] = p[2] = luma;
            p[1] = su[static_cast<size_t>(r) * ocw + ocw - 1];
            p[3] = sv[static_cast<size_t>(r) * ocw + ocw - 1];
        }
    }
}

}  // namespace AVCapture
