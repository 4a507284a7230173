// SwsScale and SwsScaleYUY2toRGBA through the exports, with FFmpeg 4 format numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lensbay_host.h"

using namespace lensbaytest;

namespace {

// FFmpeg 4 AVPixelFormat numbers, as hosts pass them.
constexpr int32_t kYuv420p = 0, kYuyv422 = 1, kBgr24 = 3, kYuv422p = 4, kNv12 = 23, kBgra = 28;
constexpr int32_t kGbrp = 73;       // numbered differently by later FFmpeg releases
constexpr int32_t kVaapiMoco = 44;  // a hardware format: never scalable

TEST(SwsScaleYuy2, SizeLimitsComeBeforeTheNullCheck) {
    std::vector<uint8_t> src(2 * 32 * 32, 128), dst(4 * 32 * 32);
    for (int pos = 0; pos < 4; ++pos) {
        for (int32_t bad : {31, 8193, 0, -32}) {
            int32_t s[4] = {32, 32, 32, 32};
            s[pos] = bad;
            SCOPED_TRACE(::testing::Message() << "position " << pos << " value " << bad);
            EXPECT_EQ(Lib().ScaleYuy2(s[0], s[1], src.data(), s[2], s[3], dst.data()), -1);
            EXPECT_EQ(Lib().ScaleYuy2(s[0], s[1], nullptr, s[2], s[3], dst.data()), -1);
        }
    }
    EXPECT_EQ(Lib().ScaleYuy2(32, 32, src.data(), 32, 32, dst.data()), 1);
    EXPECT_EQ(Lib().ScaleYuy2(32, 32, nullptr, 32, 32, dst.data()), -1);
    EXPECT_EQ(Lib().ScaleYuy2(32, 32, src.data(), 32, 32, nullptr), -1);
}

TEST(SwsScaleYuy2, UpperLimitIsAccepted) {
    // 8192 in each position, with the other side small to keep the pictures modest.
    std::vector<uint8_t> wide(2 * 8192 * 32, 128), out(4 * 8192 * 32);
    EXPECT_EQ(Lib().ScaleYuy2(8192, 32, wide.data(), 32, 32, out.data()), 1);
    EXPECT_EQ(Lib().ScaleYuy2(32, 8192, wide.data(), 32, 32, out.data()), 1);
    EXPECT_EQ(Lib().ScaleYuy2(32, 32, wide.data(), 8192, 32, out.data()), 1);
    EXPECT_EQ(Lib().ScaleYuy2(32, 32, wide.data(), 32, 8192, out.data()), 1);
}

TEST(SwsScaleYuy2, ColoursComeOutAsBgra) {
    // Four vertical stripes of known BGR colours, written as YUYV with BT.601 values.
    const cv::Vec3b colours[] = {{40, 40, 200}, {40, 200, 40}, {200, 40, 40}, {128, 128, 128}};
    const int w = 64, h = 32;
    std::vector<uint8_t> yuyv(2 * w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            const cv::Vec3d c = Bt601(colours[x / 16]);
            uint8_t* p = &yuyv[(y * w + x) * 2];
            p[0] = p[2] = static_cast<uint8_t>(std::lround(c[0]));
            p[1] = static_cast<uint8_t>(std::lround(c[1]));
            p[3] = static_cast<uint8_t>(std::lround(c[2]));
        }
    std::vector<uint8_t> bgra(4 * w * h, 0);
    ASSERT_EQ(Lib().ScaleYuy2(w, h, yuyv.data(), w, h, bgra.data()), 1);
    for (int stripe = 0; stripe < 4; ++stripe) {
        const uint8_t* p = &bgra[(16 * w + stripe * 16 + 8) * 4];
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(p[ch], colours[stripe][ch], 3) << stripe << "/" << ch;
        EXPECT_EQ(p[3], 255);
    }
}

// Every Y, U and V (cameras deliver luma below 16 and above 235 too), in eight pictures of
// 8192 x 256: each output sample within 2 of exact BT.601 limited-range conversion.
TEST(SwsScaleYuy2, EveryInputValueIsWithinTwoOfBt601) {
    constexpr int w = 8192, h = 256;
    std::vector<uint8_t> yuyv(2 * w * h), bgra(4 * w * h);
    int worst = 0;
    std::string where;
    for (int chunk = 0; chunk < (1 << 24) / (w * h); ++chunk) {
        // Pixel i holds Y = i & 255, U = (i >> 8) & 255, V = i >> 16 (counted over all chunks);
        // the two pixels of a pair differ only in Y.
        const int base = chunk * w * h;
        for (int i = 0; i < w * h; ++i) {
            const int g = base + i;
            yuyv[2 * i] = static_cast<uint8_t>(g & 255);
            yuyv[2 * i + 1] = static_cast<uint8_t>(i % 2 == 0 ? (g >> 8) & 255 : g >> 16);
        }
        ASSERT_EQ(Lib().ScaleYuy2(w, h, yuyv.data(), w, h, bgra.data()), 1);
        for (int i = 0; i < w * h; ++i) {
            const int g = base + i;
            const double y = 1.164383 * ((g & 255) - 16), u = ((g >> 8) & 255) - 128.0,
                         v = (g >> 16) - 128.0;
            const double want[3] = {y + 2.017232 * u, y - 0.391762 * u - 0.812968 * v,
                                    y + 1.596027 * v};
            for (int c = 0; c < 3; ++c) {
                const int d =
                    std::abs(bgra[4 * i + c] -
                             static_cast<int>(std::lround(std::clamp(want[c], 0.0, 255.0))));
                if (d > worst) {
                    worst = d;
                    where = "Y " + std::to_string(g & 255) + " U " +
                            std::to_string((g >> 8) & 255) + " V " + std::to_string(g >> 16) +
                            " channel " + std::to_string(c);
                }
            }
            if (bgra[4 * i + 3] != 255) ADD_FAILURE() << "alpha " << int(bgra[4 * i + 3]);
        }
    }
    EXPECT_LE(worst, 2) << where;
}

// One rule at odd and even widths: each pair's chroma serves both its pixels, exactly as BT.601
// converts them; an odd row's closing half pair (Y U) takes the V before it. Noise, so that any
// interpolation of chroma shows.
TEST(SwsScaleYuy2, ChromaIsReplicatedAtOddAndEvenWidths) {
    for (const int w : {33, 34, 63, 101, 640, 641}) {
        SCOPED_TRACE(w);
        const int h = 33;
        std::vector<uint8_t> yuyv(2 * w * h);
        cv::RNG rng(w);
        rng.fill(yuyv, cv::RNG::UNIFORM, 0, 256);
        std::vector<uint8_t> bgra(4 * w * h);
        ASSERT_EQ(Lib().ScaleYuy2(w, h, yuyv.data(), w, h, bgra.data()), 1);
        int most = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* row = &yuyv[2 * w * y];
                const int pair = x / 2 * 4;
                const double luma = 1.164383 * (row[2 * x] - 16), u = row[pair + 1] - 128.0;
                const double v = (pair + 3 < 2 * w ? row[pair + 3] : row[pair - 1]) - 128.0;
                const double want[3] = {luma + 2.017232 * u, luma - 0.391762 * u - 0.812968 * v,
                                        luma + 1.596027 * v};
                for (int c = 0; c < 3; ++c)
                    most =
                        std::max<int>(most, std::abs(bgra[4 * (w * y + x) + c] -
                                                     std::lround(std::clamp(want[c], 0.0, 255.0))));
            }
        EXPECT_LE(most, 1);
    }
}

TEST(SwsScale, Nv12RoundTripThroughBgr24) {
    const int w = 96, h = 64;
    std::vector<uint8_t> bgr(3 * w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgr[(y * w + x) * 3];
            p[0] = static_cast<uint8_t>(40 + x);  // smooth, so subsampled chroma loses little
            p[1] = static_cast<uint8_t>(60 + y);
            p[2] = static_cast<uint8_t>(180 - x / 2);
        }
    std::vector<uint8_t> nv12(w * h * 3 / 2, 0), back(3 * w * h, 0);
    const uint8_t* bgrPlanes[4] = {bgr.data()};
    const int bgrStrides[4] = {3 * w};
    uint8_t* nvPlanes[4] = {nv12.data(), nv12.data() + w * h};
    const int nvStrides[4] = {w, w};
    ASSERT_EQ(Lib().Scale(w, h, kBgr24, bgrPlanes, bgrStrides, w, h, kNv12, nvPlanes, nvStrides),
              1);
    const uint8_t* nvIn[4] = {nv12.data(), nv12.data() + w * h};
    uint8_t* backPlanes[4] = {back.data()};
    ASSERT_EQ(Lib().Scale(w, h, kNv12, nvIn, nvStrides, w, h, kBgr24, backPlanes, bgrStrides), 1);
    double total = 0;
    for (size_t i = 0; i < bgr.size(); ++i) total += std::abs(int(bgr[i]) - int(back[i]));
    EXPECT_LT(total / bgr.size(), 3.0);
}

TEST(SwsScale, FormatNumbersAreFfmpeg4s) {
    // BGR24 to planar GBR: plane 0 is G, 1 is B, 2 is R. Under the linked FFmpeg's own
    // numbering 73 would be another format.
    const int w = 32, h = 8;
    std::vector<uint8_t> bgr(3 * w * h);
    for (int i = 0; i < w * h; ++i) {
        bgr[3 * i] = 10;
        bgr[3 * i + 1] = 20;
        bgr[3 * i + 2] = 30;
    }
    std::vector<uint8_t> g(w * h), b(w * h), r(w * h);
    const uint8_t* src[4] = {bgr.data()};
    const int srcStrides[4] = {3 * w};
    uint8_t* dst[4] = {g.data(), b.data(), r.data()};
    const int dstStrides[4] = {w, w, w};
    ASSERT_EQ(Lib().Scale(w, h, kBgr24, src, srcStrides, w, h, kGbrp, dst, dstStrides), 1);
    EXPECT_EQ(g[5], 20);
    EXPECT_EQ(b[5], 10);
    EXPECT_EQ(r[5], 30);
    // BGRA (28) and YUYV422 (1) as well.
    std::vector<uint8_t> yuyv(2 * w * h), bgra(4 * w * h);
    uint8_t* yuyvPlanes[4] = {yuyv.data()};
    const int yuyvStrides[4] = {2 * w};
    ASSERT_EQ(Lib().Scale(w, h, kBgr24, src, srcStrides, w, h, kYuyv422, yuyvPlanes, yuyvStrides),
              1);
    const uint8_t* yuyvIn[4] = {yuyv.data()};
    uint8_t* bgraPlanes[4] = {bgra.data()};
    const int bgraStrides[4] = {4 * w};
    ASSERT_EQ(
        Lib().Scale(w, h, kYuyv422, yuyvIn, yuyvStrides, w, h, kBgra, bgraPlanes, bgraStrides), 1);
    EXPECT_NEAR(bgra[4 * 7 + 0], 10, 3);
    EXPECT_NEAR(bgra[4 * 7 + 2], 30, 3);
}

// A picture of one format, its planes packed one after the other with rows of exactly the
// picture's bytes (as libavutil lays them out), and which component each byte holds.
struct Picture {
    int32_t format;
    int w, h;
    std::vector<uint8_t> bytes;
    std::vector<int> component;  // 0 1 2 = Y U V or B G R, 3 = alpha
    const uint8_t* planes[4] = {};
    uint8_t* writable[4] = {};
    int strides[4] = {};

    Picture(int32_t fmt, int width, int height) : format(fmt), w(width), h(height) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // Per plane: row bytes, rows, and the component of each byte of a row.
        std::vector<std::pair<int, int>> layout;
        std::vector<std::vector<int>> rowComponents;
        const auto row = [](int n, std::vector<int> pattern) {
            std::vector<int> out;
            for (int i = 0; i < n; ++i) out.push_back(pattern[i % pattern.size()]);
            return out;
        };
        switch (fmt) {
        case kBgr24: rowComponents = {row(3 * w, {0, 1, 2})}, layout = {{3 * w, h}}; break;
        case kBgra: rowComponents = {row(4 * w, {0, 1, 2, 3})}, layout = {{4 * w, h}}; break;
        case kYuyv422: rowComponents = {row(4 * cw, {0, 1, 0, 2})}, layout = {{4 * cw, h}}; break;
        case kNv12:
            rowComponents = {row(w, {0}), row(2 * cw, {1, 2})};
            layout = {{w, h}, {2 * cw, ch}};
            break;
        case kYuv420p:
            rowComponents = {row(w, {0}), row(cw, {1}), row(cw, {2})};
            layout = {{w, h}, {cw, ch}, {cw, ch}};
            break;
        case kYuv422p:
            rowComponents = {row(w, {0}), row(cw, {1}), row(cw, {2})};
            layout = {{w, h}, {cw, h}, {cw, h}};
            break;
        }
        size_t total = 0;
        for (const auto& [bytesPerRow, rows] : layout) total += size_t(bytesPerRow) * rows;
        bytes.assign(total, 0xA5);
        size_t at = 0;
        for (size_t p = 0; p < layout.size(); ++p) {
            planes[p] = writable[p] = bytes.data() + at;
            strides[p] = layout[p].first;
            for (int r = 0; r < layout[p].second; ++r)
                component.insert(component.end(), rowComponents[p].begin(), rowComponents[p].end());
            at += size_t(layout[p].first) * layout[p].second;
        }
    }
    bool Yuv() const { return format != kBgr24 && format != kBgra; }
    // One colour everywhere: `bgr` as B G R (alpha 255) or its BT.601 Y U V, rounded.
    void Fill(const cv::Vec3b& bgr) {
        const cv::Vec3d yuv = Bt601(bgr);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = component[i] == 3 ? 255
                       : Yuv()           ? static_cast<uint8_t>(std::lround(yuv[component[i]]))
                                         : bgr[component[i]];
    }
};

// Faults at odd sizes and large reductions, each with the colour that must come out:
// - the same format at the same size gives the source's bytes back; libswscale left an odd YUYV
//   row's last two bytes (the spare luma and V) unwritten, and NV12's whole chroma plane;
// - at the same size and an odd height or width, conversions completed by the edge repeated:
//   libswscale left YUYV to YUV420P's last chroma row and YUV422P to YUYV's last pair unwritten;
// - reductions far beyond 4:1 gave colours up to 45 levels off, read from memory libswscale
//   never wrote.
// A uniform colour comes out as that colour (within libswscale's rounding); the same format at the
// same size gives every byte back.
TEST(SwsScale, OddSizesAndLargeReductionsGiveTheirColours) {
    struct Case {
        int srcW, srcH;
        int32_t from;
        int dstW, dstH;
        int32_t to;
    };
    std::vector<Case> cases = {
        {3, 3, kYuyv422, 3, 3, kYuyv422},     {33, 17, kYuyv422, 33, 17, kYuyv422},
        {35, 5, kYuyv422, 35, 5, kYuyv422},   {34, 17, kYuyv422, 34, 17, kYuyv422},
        {64, 48, kNv12, 64, 48, kNv12},       {33, 17, kNv12, 33, 17, kNv12},
        {33, 17, kYuyv422, 33, 17, kYuv420p}, {34, 17, kYuyv422, 34, 17, kYuv420p},
        {3, 3, kYuyv422, 3, 3, kYuv420p},     {33, 17, kYuv422p, 33, 17, kYuyv422},
        {33, 16, kYuv422p, 33, 16, kYuyv422}, {33, 17, kYuv420p, 33, 17, kNv12},
        {33, 17, kBgr24, 33, 17, kYuyv422},   {33, 17, kYuyv422, 33, 17, kBgra},
    };
    for (const int32_t from : {kBgr24, kBgra, kYuyv422, kNv12, kYuv420p})
        for (const int32_t to : {kBgr24, kBgra, kYuyv422, kNv12, kYuv420p}) {
            cases.push_back({640, 480, from, 2, 2, to});
            cases.push_back({1920, 1080, from, 70, 4, to});
            cases.push_back({640, 480, from, 1, 31, to});
        }
    const cv::Vec3b colour(40, 160, 220);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.srcW << "x" << c.srcH << " format " << c.from << " to " << c.dstW << "x"
                     << c.dstH << " format " << c.to);
        Picture in(c.from, c.srcW, c.srcH), out(c.to, c.dstW, c.dstH), want(c.to, c.dstW, c.dstH);
        in.Fill(colour);
        want.Fill(colour);
        const bool copy = c.from == c.to && c.srcW == c.dstW && c.srcH == c.dstH;
        if (copy) {
            // Noise, each odd row's last pair as the library makes it (its spare luma repeats
            // its pixel's).
            cv::RNG rng(c.srcW);
            rng.fill(in.bytes, cv::RNG::UNIFORM, 0, 256);
            if (c.from == kYuyv422 && c.srcW % 2)
                for (int r = 0; r < c.srcH; ++r) {
                    uint8_t* last = in.bytes.data() + r * in.strides[0] + 2 * (c.srcW - 1);
                    last[2] = last[0];
                }
            want.bytes = in.bytes;
        }
        ASSERT_EQ(Lib().Scale(c.srcW, c.srcH, c.from, in.planes, in.strides, c.dstW, c.dstH, c.to,
                              out.writable, out.strides),
                  1);
        // libswscale's own rounding: 1 within YUV when it scales, 2 between YUV and BGR.
        const bool sameSize = c.srcW == c.dstW && c.srcH == c.dstH;
        const int allowed = copy ? 0 : in.Yuv() != out.Yuv() ? 2 : sameSize ? 0 : 1;
        int most = 0;
        size_t where = 0;
        for (size_t i = 0; i < out.bytes.size(); ++i) {
            const int d = std::abs(int(out.bytes[i]) - int(want.bytes[i]));
            if (d > most) most = d, where = i;
        }
        EXPECT_LE(most, allowed) << "byte " << where << " of " << out.bytes.size() << ": "
                                 << int(out.bytes[where]) << " for " << int(want.bytes[where]);
    }
}

TEST(SwsScale, UnknownFormatsAndMissingPlanesWriteNothing) {
    const int w = 32, h = 32;
    std::vector<uint8_t> in(3 * w * h, 77), out(3 * w * h, 0xEE);
    const uint8_t* src[4] = {in.data()};
    const int strides[4] = {3 * w};
    uint8_t* dst[4] = {out.data()};
    for (int32_t fmt : {-1, 9999, 198, kVaapiMoco}) {
        SCOPED_TRACE(fmt);
        EXPECT_EQ(Lib().Scale(w, h, fmt, src, strides, w, h, kBgr24, dst, strides), -1);
        EXPECT_EQ(Lib().Scale(w, h, kBgr24, src, strides, w, h, fmt, dst, strides), -1);
    }
    EXPECT_EQ(Lib().Scale(w, h, kBgr24, nullptr, strides, w, h, kBgr24, dst, strides), -1);
    EXPECT_EQ(Lib().Scale(w, h, kBgr24, src, nullptr, w, h, kBgr24, dst, strides), -1);
    EXPECT_EQ(Lib().Scale(w, h, kBgr24, src, strides, w, h, kBgr24, nullptr, strides), -1);
    // YUV420P needs three destination planes; only one is given.
    EXPECT_EQ(Lib().Scale(w, h, kBgr24, src, strides, w, h, kYuv420p, dst, strides), -1);
    const uint8_t* nullPlane[4] = {nullptr};
    EXPECT_EQ(Lib().Scale(w, h, kBgr24, nullPlane, strides, w, h, kBgr24, dst, strides), -1);
    EXPECT_EQ(Lib().Scale(0, h, kBgr24, src, strides, w, h, kBgr24, dst, strides), -1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(out.size()));
}

TEST(SwsScale, SizesAndPlanesLibswscaleCannotTakeAreRefused) {
    // Refused before libswscale sees them: these crashed or aborted the host inside it.
    std::vector<uint8_t> in(3 * 32 * 32, 77), out(4 * 32 * 32, 0xEE);
    const uint8_t* src[4] = {in.data()};
    const int srcStrides[4] = {3 * 32};
    uint8_t* dst[4] = {out.data()};
    struct Case {
        int32_t srcW, srcH, dstW, dstH, dstStride;
    };
    const Case cases[] = {
        {32, 32, 27000, 27000, 4 * 27000}, {32, 32, 100000, 100000, 4 * 100000},
        {32, 32, 8193, 32, 4 * 8193},      {8193, 32, 32, 32, 4 * 32},
        {32, 32, 32, 0, 4 * 32},           {32, -32, 32, 32, 4 * 32},
        {32, 32, 8000, 8000, 400000},  // 400000 x 8000 rows > INT_MAX
        {32, 32, 8000, 8000, -400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x"
                                          << c.dstH << " stride " << c.dstStride);
        const int dstStrides[4] = {c.dstStride};
        EXPECT_EQ(Lib().Scale(c.srcW, c.srcH, kBgr24, src, srcStrides, c.dstW, c.dstH, kBgra, dst,
                              dstStrides),
                  -1);
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(out.size()));
    // The bound itself is accepted.
    std::vector<uint8_t> wide(4 * 8192 * 2);
    uint8_t* wideDst[4] = {wide.data()};
    const int wideStrides[4] = {4 * 8192};
    EXPECT_EQ(Lib().Scale(32, 32, kBgr24, src, srcStrides, 8192, 2, kBgra, wideDst, wideStrides),
              1);
}

}  // namespace
