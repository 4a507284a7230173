// Every conversion kernel the processor can run, each called on its own: the library itself
// only ever runs the widest, so a fault in the others would reach only hosts on other
// processors. The rule is the pair-by-pair code the kernels leave their last columns to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "capture/src/bgr_yuv_convert_common.h"
#include "capture/src/bgr_yuv_convert_kernels.h"
#include "capture/src/frame_scaler.h"

namespace {

using namespace AVCapture;

struct Kernels {
    std::string name;
    decltype(&base::Nv12Rows) nv12;
    decltype(&base::YuyvRows) yuyv;
    decltype(&base::Yuy2Row) yuy2;
};

std::vector<Kernels> Usable() {
    std::vector<Kernels> out = {{"base", base::Nv12Rows, base::YuyvRows, base::Yuy2Row}};
    if (avx2::Usable()) out.push_back({"avx2", avx2::Nv12Rows, avx2::YuyvRows, avx2::Yuy2Row});
    if (avx512::Usable())
        out.push_back({"avx512", avx512::Nv12Rows, avx512::YuyvRows, avx512::Yuy2Row});
    return out;
}

// Widths around each kernel's steps (16, 32, 64 pixels) and a camera's, with odd heights.
struct Size {
    int w, h;
};
std::vector<Size> Sizes() {
    std::vector<Size> out = {{1920, 5}, {641, 3}, {1, 1}, {2, 2}, {33, 17}};
    for (int w = 1; w <= 200; ++w) out.push_back({w, 1 + w % 4});
    return out;
}

// Random bytes, or only 0 and 255 (the largest chroma sums and sharpest edges), one byte off
// alignment.
std::vector<uint8_t> Picture(std::mt19937& rng, size_t bytes, bool extremes) {
    std::vector<uint8_t> v(bytes + 1);
    for (uint8_t& b : v) b = extremes ? (rng() & 1 ? 255 : 0) : static_cast<uint8_t>(rng());
    return v;
}

TEST(CaptureConvertKernels, Bgr24KernelsGiveTheScalarRulesBytes) {
    std::mt19937 rng(11);
    for (const Kernels& k : Usable())
        for (const Size& s : Sizes())
            for (const bool extremes : {false, true}) {
                SCOPED_TRACE(k.name + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
                const size_t step = 3 * static_cast<size_t>(s.w) + 7;
                // Exactly as long as the picture: a sanitizer build sees any read past it.
                const std::vector<uint8_t> pic =
                    Picture(rng, step * (s.h - 1) + 3 * static_cast<size_t>(s.w), extremes);
                const uint8_t* bgr = pic.data() + 1;
                const size_t yBytes = static_cast<size_t>(s.w) * s.h;
                const size_t uvBytes = (s.w + (s.w & 1)) * static_cast<size_t>((s.h + 1) / 2);
                std::vector<uint8_t> nv12(yBytes + uvBytes, 1), want(yBytes + uvBytes, 2);
                k.nv12(bgr, step, s.w, s.h, nv12.data(), nv12.data() + yBytes);
                for (int row = 0; row < s.h; row += 2)
                    convert::Nv12Columns(bgr, step, s.w, s.h, row, 0, want.data(),
                                         want.data() + yBytes);
                ASSERT_EQ(nv12, want) << "NV12";

                const size_t outStep = 4 * ((static_cast<size_t>(s.w) + 1) / 2);
                std::vector<uint8_t> yuyv(outStep * s.h, 1), yuyvWant(outStep * s.h, 2);
                k.yuyv(bgr, step, s.w, s.h, yuyv.data());
                for (int row = 0; row < s.h; ++row)
                    convert::YuyvColumns(bgr + row * step, s.w, 0, yuyvWant.data() + row * outStep);
                ASSERT_EQ(yuyv, yuyvWant) << "YUYV";
            }
}

// YUYV to BGRA rounds in its own fixed point: within 1 of the rule, and the AVX-512 kernel
// byte for byte the AVX2 one (one arithmetic, two widths). Every Y, U and V value is taken.
TEST(CaptureConvertKernels, Yuy2KernelsAreWithinOneOfTheRule) {
    std::mt19937 rng(12);
    const int width = 256 + 64 + 32 + 16 + 7;  // whole steps of every kernel, then a tail
    std::vector<uint8_t> row(2 * width);
    for (int line = 0; line < 256; ++line) {
        for (int x = 0; x < width; ++x) {
            row[2 * x] = static_cast<uint8_t>(x + line);
            row[2 * x + 1] = static_cast<uint8_t>(x % 2 ? line : (x * 7 + line) % 256);
        }
        if (line % 2) row[2 * (rng() % width)] = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want(4 * width);
        convert::Yuy2Columns(row.data(), want.data(), width, 0);
        std::vector<std::vector<uint8_t>> got;
        std::vector<int> steps;
        for (const Kernels& k : Usable()) {
            std::vector<uint8_t> out(4 * width, 1);
            const int done = k.yuy2(row.data(), out.data(), width);
            ASSERT_EQ(done % 16, 0) << k.name;
            ASSERT_GT(done, 0) << k.name;
            convert::Yuy2Columns(row.data(), out.data(), width, done);
            for (int i = 0; i < 4 * width; ++i)
                ASSERT_LE(std::abs(out[i] - want[i]), 1)
                    << k.name << " line " << line << " byte " << i;
            got.push_back(out);
            steps.push_back(done);
        }
        if (got.size() == 3) {  // over the pixels both did in vectors
            for (int i = 0; i < 4 * std::min(steps[1], steps[2]); ++i)
                ASSERT_EQ(got[2][i], got[1][i]) << "line " << line << " byte " << i;
        }
    }
}

// Frames of another size than the camera's: a uniform colour comes out as exactly the bytes the
// same-size conversion gives it, at reductions small and large, enlargements and odd sizes, and
// nothing past the output's bytes is written (the output is exactly as large as its layout).
TEST(CaptureFrameScaler, UniformColourIsExactAtEverySize) {
    struct Case {
        int w, h, outW, outH;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720}, {1920, 1080, 70, 4},  {640, 480, 2, 2}, {640, 480, 1, 31},
        {640, 480, 33, 17},      {640, 480, 641, 481}, {33, 17, 64, 48}, {33, 17, 1, 1},
        {161, 121, 81, 61},      {1, 1, 7, 5}};
    const uint8_t bgr[3] = {40, 160, 220};
    AVCapture::FrameScaler scaler;
    for (const Case& c : cases)
        for (const auto layout : {AVCapture::OutputLayout::Nv12, AVCapture::OutputLayout::Yuyv}) {
            const bool nv12 = layout == AVCapture::OutputLayout::Nv12;
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                         std::to_string(c.outW) + "x" + std::to_string(c.outH) +
                         (nv12 ? " NV12" : " YUYV"));
            const auto bytes = [&](int w, int h) {
                const size_t pairs = (static_cast<size_t>(w) + 1) / 2;
                return nv12 ? static_cast<size_t>(w) * h + 2 * pairs * ((h + 1) / 2)
                            : 4 * pairs * h;
            };
            const auto picture = [&](int w, int h) {
                std::vector<uint8_t> p(3 * static_cast<size_t>(w) * h);
                for (size_t i = 0; i < p.size(); ++i) p[i] = bgr[i % 3];
                return p;
            };
            // The colour at the output's size, converted there.
            const std::vector<uint8_t> same = picture(c.outW, c.outH);
            std::vector<uint8_t> want(bytes(c.outW, c.outH));
            scaler.Convert(same.data(), 3 * c.outW, c.outW, c.outH, layout, c.outW, c.outH,
                           want.data());
            const std::vector<uint8_t> in = picture(c.w, c.h);
            std::vector<uint8_t> got(bytes(c.outW, c.outH), 0xA5);
            scaler.Convert(in.data(), 3 * c.w, c.w, c.h, layout, c.outW, c.outH, got.data());
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << "byte " << i << " of " << got.size();
        }
}

}  // namespace
