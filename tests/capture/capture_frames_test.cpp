// Frames as a host receives them: BGR24, NV12 and YUYV422 output, sizes, matting.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "lensbay_host.h"
#include "temp_dir.h"

using namespace lensbaytest;

namespace {

// An instance on camera `cam`, with int options set before it is opened and started.
int64_t Opened(int cam, const std::vector<std::pair<uint32_t, int32_t>>& opts = {}) {
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    EXPECT_NE(h, 0);
    if (cam != 0) SetText(h, CAPTURE_OPT_DEVICE, std::to_string(cam));
    for (const auto& [id, v] : opts) EXPECT_EQ(SetInt(h, id, v), 1);
    EXPECT_EQ(Lib().Open(h), 1);
    EXPECT_EQ(Lib().Start(h), 1);
    return h;
}

void Finish(int64_t h) {
    EXPECT_EQ(Lib().Stop(h), 1);
    EXPECT_EQ(Lib().Close(h), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

uint64_t BootMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// 16x16 blocks of the BGR frame that hold one colour: where conversion must be exact.
std::vector<cv::Rect> UniformBlocks(const cv::Mat& bgr) {
    std::vector<cv::Rect> out;
    for (int y = 0; y + 16 <= bgr.rows; y += 16)
        for (int x = 0; x + 16 <= bgr.cols; x += 16) {
            const cv::Rect r(x, y, 16, 16);
            const cv::Vec3b c = bgr.at<cv::Vec3b>(y, x);
            bool same = true;
            for (int j = y; same && j < y + 16; ++j)
                for (int i = x; same && i < x + 16; ++i) same = bgr.at<cv::Vec3b>(j, i) == c;
            if (same) out.push_back(r);
        }
    return out;
}

struct Yuv {
    int y, u, v;
};

void ExpectNear601(const Yuv& got, const cv::Vec3b& bgr, const cv::Rect& where) {
    const cv::Vec3d want = Bt601(bgr);
    EXPECT_NEAR(got.y, want[0], 2) << "Y at " << where;
    EXPECT_NEAR(got.u, want[1], 2) << "U at " << where;
    EXPECT_NEAR(got.v, want[2], 2) << "V at " << where;
}

class CaptureFrames : public ::testing::Test {
protected:
    testsupport::ScopedEnv m_cam0 = Camera(0, "gen:640x480@30");
    testsupport::ScopedEnv m_cam1 = Camera(1, "gen:640x480@30:fixed");
};

TEST_F(CaptureFrames, HostSequenceWithoutOptionsGivesBgrAtSourceSize) {
    const auto camera = Camera(0, "gen:320x240@30");
    const int64_t h = Opened(0);
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        CaptureFrameInfo info;
        std::memset(&info, 0xAB, sizeof info);
        int32_t size = -1;
        uint8_t* data = Lib().GetData(h, &size, &info);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(size, 320 * 240 * 3);
        EXPECT_EQ(info.nValid, 1);
        EXPECT_EQ(info.nReserved0, 0);
        EXPECT_EQ(info.nFormat, CAPTURE_FMT_BGR24);
        EXPECT_EQ(info.nWidth, 320);
        EXPECT_EQ(info.nHeight, 240);
        EXPECT_EQ(info.nReserved1, 0);
        EXPECT_EQ(info.pData, data);
        EXPECT_EQ(info.nDataSize, size);
        EXPECT_GE(info.nTimestampMs, last);
        EXPECT_LE(info.nTimestampMs, BootMs());
        last = info.nTimestampMs;
        // The host's own bytes stay as they were.
        const auto* raw = reinterpret_cast<const uint8_t*>(&info);
        for (size_t off : {8u, 15u, 32u, 63u, 84u, 143u}) EXPECT_EQ(raw[off], 0xAB) << off;
        // The backdrop is the generator's green and the frame is not blank.
        const cv::Mat img(240, 320, CV_8UC3, data);
        EXPECT_EQ(img.at<cv::Vec3b>(239, 0), cv::Vec3b(64, 177, 0));
    }
    Finish(h);
}

TEST_F(CaptureFrames, Nv12AndYuyvMatchBt601OnUniformAreas) {
    const int64_t ref = Opened(0);
    const int64_t nv12 =
        Opened(0, {{CAPTURE_FMT_NV12, 0}, {CAPTURE_OPT_WIDTH, 640}, {CAPTURE_OPT_HEIGHT, 480}});
    const int64_t yuyv = Opened(0, {{CAPTURE_FMT_YUYV422, 0}});
    for (int i = 0; i < 2; ++i) {
        const Frame bgrFrame = Grab(ref), n = Grab(nv12), y = Grab(yuyv);
        ASSERT_EQ(n.size, 460800);
        ASSERT_EQ(y.size, 614400);
        EXPECT_EQ(n.info.nFormat, static_cast<int32_t>(CAPTURE_FMT_NV12));
        EXPECT_EQ(y.info.nFormat, static_cast<int32_t>(CAPTURE_FMT_YUYV422));
        EXPECT_EQ(n.info.nDataSize, 460800);
        EXPECT_EQ(n.info.nWidth, 640);
        EXPECT_EQ(y.info.nHeight, 480);
        const cv::Mat bgr = bgrFrame.Bgr();
        const auto blocks = UniformBlocks(bgr);
        ASSERT_GT(blocks.size(), 100u);
        for (const cv::Rect& r : blocks) {
            const cv::Vec3b c = bgr.at<cv::Vec3b>(r.y, r.x);
            // Sample inside the block, away from neighbouring colours.
            const int px = r.x + 6, py = r.y + 6;
            const uint8_t* uv = n.bytes.data() + 640 * 480 + (py / 2) * 640 + (px / 2) * 2;
            ExpectNear601({n.bytes[py * 640 + px], uv[0], uv[1]}, c, r);
            const uint8_t* p = y.bytes.data() + py * 1280 + (px / 2) * 4;
            ExpectNear601({p[0], p[1], p[3]}, c, r);
        }
    }
    Finish(ref);
    Finish(nv12);
    Finish(yuyv);
}

// Largest difference per sample between two pictures of the same layout.
int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    int most = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// BT.601 limited range back to BGRA, exactly, rounded.
std::vector<uint8_t> Yuyv601ToBgra(const std::vector<uint8_t>& yuyv) {
    std::vector<uint8_t> out(yuyv.size() * 2);
    const auto px = [](double v) {
        return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    for (size_t i = 0; i < yuyv.size() / 2; ++i) {
        const double y = 1.164383 * (yuyv[2 * i] - 16);
        const double u = yuyv[(i / 2) * 4 + 1] - 128.0, v = yuyv[(i / 2) * 4 + 3] - 128.0;
        out[4 * i] = px(y + 2.017232 * u);
        out[4 * i + 1] = px(y - 0.391762 * u - 0.812968 * v);
        out[4 * i + 2] = px(y + 1.596027 * v);
        out[4 * i + 3] = 255;
    }
    return out;
}

// Same-size output against libswscale's (the library's SwsScale export) for the same frame,
// sharp edges included, and YUYV back to BGRA against libswscale's conversion.
TEST_F(CaptureFrames, SameSizeConversionsAgreeWithLibswscale) {
    constexpr int32_t kBgr24 = 3, kYuyv422 = 1, kNv12 = 23, kBgra = 28;
    // Widths that leave pixels beside the 16- and 32-pixel blocks, odd heights.
    for (const cv::Size size :
         {cv::Size(640, 480), cv::Size(100, 46), cv::Size(98, 47), cv::Size(1920, 1080),
          cv::Size(66, 34), cv::Size(34, 33), cv::Size(162, 121)}) {
        const int w = size.width, h = size.height;
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        const auto camera =
            Camera(3, "gen:" + std::to_string(w) + "x" + std::to_string(h) + "@30:fixed");
        const int64_t ref = Opened(3);
        const int64_t nv12 = Opened(3, {{CAPTURE_FMT_NV12, 0}});
        const int64_t yuyv = Opened(3, {{CAPTURE_FMT_YUYV422, 0}});
        for (int i = 0; i < 2; ++i) {
            const Frame bgr = Grab(ref), n = Grab(nv12), y = Grab(yuyv);
            ASSERT_EQ(bgr.size, w * h * 3);
            const uint8_t* src[4] = {bgr.bytes.data()};
            const int srcStride[4] = {w * 3};
            // The library's layout: chroma rounded up for odd sizes.
            const int pairs = (w + 1) / 2;
            std::vector<uint8_t> swsNv12(n.bytes.size()), swsYuyv(y.bytes.size());
            uint8_t* nvPlanes[4] = {swsNv12.data(), swsNv12.data() + w * h};
            const int nvStrides[4] = {w, 2 * pairs};
            ASSERT_EQ(Lib().Scale(w, h, kBgr24, src, srcStride, w, h, kNv12, nvPlanes, nvStrides),
                      1);
            uint8_t* yuyvPlanes[4] = {swsYuyv.data()};
            const int yuyvStrides[4] = {4 * pairs};
            ASSERT_EQ(
                Lib().Scale(w, h, kBgr24, src, srcStride, w, h, kYuyv422, yuyvPlanes, yuyvStrides),
                1);
            // libswscale resamples odd heights' chroma instead of reducing it 2:1: ours keeps
            // one rule for every size, the exact one.
            if (h % 2 == 0) {
                EXPECT_LE(MaxDiff(n.bytes, swsNv12), 2);
            }
            EXPECT_LE(MaxDiff(y.bytes, swsYuyv), 2);
            EXPECT_LE(MaxDiff(n.bytes, Reference601(bgr.Bgr(), CAPTURE_FMT_NV12)), 1);
            EXPECT_LE(MaxDiff(y.bytes, Reference601(bgr.Bgr(), CAPTURE_FMT_YUYV422)), 1);
            std::vector<uint8_t> fast(w * h * 4), sws(w * h * 4);
            ASSERT_EQ(Lib().ScaleYuy2(w, h, y.bytes.data(), w, h, fast.data()), 1);
            const uint8_t* yuyvIn[4] = {y.bytes.data()};
            uint8_t* bgraPlanes[4] = {sws.data()};
            const int bgraStrides[4] = {w * 4};
            ASSERT_EQ(Lib().Scale(w, h, kYuyv422, yuyvIn, yuyvStrides, w, h, kBgra, bgraPlanes,
                                  bgraStrides),
                      1);
            // libswscale's own YUYV reading is off by up to 2.5 on a few edge samples (Y 111,
            // U 135, V 86 gives R 41 where BT.601 gives 43.6): ours is held to BT.601 itself.
            EXPECT_LE(MaxDiff(fast, sws), 3);
            EXPECT_LE(MaxDiff(fast, Yuyv601ToBgra(y.bytes)), 1);
        }
        Finish(ref);
        Finish(nv12);
        Finish(yuyv);
    }
}

// A video file as camera (through the library's I/O module, loaded on first use): its frames,
// looped when it runs out.
TEST_F(CaptureFrames, VideoFileCameraLoops) {
    testsupport::TempDir dir;
    const std::string path = dir / "clip.avi";
    {
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                               cv::Size(96, 64));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 5; ++i) writer << cv::Mat(64, 96, CV_8UC3, cv::Scalar(40 * i, 90, 200));
    }
    const auto camera = Camera(5, path);
    const int64_t h = Opened(5);
    for (int i = 0; i < 12; ++i) {
        const Frame f = Grab(h);
        ASSERT_EQ(f.size, 96 * 64 * 3) << "frame " << i;
        // The blue channel tells the frame of the clip (MJPG keeps it within a few levels).
        EXPECT_NEAR(f.bytes[3 * (32 * 96 + 48)], 40 * (i % 5), 6) << "frame " << i;
    }
    Finish(h);
}

TEST_F(CaptureFrames, SourceIgnoringTheSizeRequest) {
    // Without a format the frames keep the source size; with one they are scaled.
    const int64_t plain = Opened(1, {{CAPTURE_OPT_WIDTH, 1280}, {CAPTURE_OPT_HEIGHT, 720}});
    const Frame a = Grab(plain);
    EXPECT_EQ(a.info.nWidth, 640);
    EXPECT_EQ(a.info.nHeight, 480);
    EXPECT_EQ(a.size, 640 * 480 * 3);
    const int64_t conv =
        Opened(1, {{CAPTURE_OPT_WIDTH, 1280}, {CAPTURE_OPT_HEIGHT, 720}, {CAPTURE_FMT_NV12, 0}});
    const Frame b = Grab(conv);
    EXPECT_EQ(b.info.nWidth, 1280);
    EXPECT_EQ(b.info.nHeight, 720);
    EXPECT_EQ(b.size, 1280 * 720 * 3 / 2);
    // A camera that honours the request delivers the requested size itself.
    const int64_t honours = Opened(0, {{CAPTURE_OPT_WIDTH, 320}, {CAPTURE_OPT_HEIGHT, 240}});
    EXPECT_EQ(Grab(honours).info.nWidth, 320);
    // Width 50 is not asked of the camera, yet a format scales to it.
    const int64_t narrow = Opened(0, {{CAPTURE_OPT_WIDTH, 50}, {CAPTURE_FMT_YUYV422, 0}});
    const Frame c = Grab(narrow);
    EXPECT_EQ(c.info.nWidth, 50);
    EXPECT_EQ(c.info.nHeight, 480);
    EXPECT_EQ(c.size, 50 * 480 * 2);
    for (int64_t h : {plain, conv, honours, narrow}) Finish(h);
}

// Odd, zero, negative and huge sizes with a format: either a buffer laid out with the
// chroma rounded up, or the BGR frame; the host may read every byte it is told about.
TEST_F(CaptureFrames, OddNegativeAndHugeOutputSizes) {
    struct Case {
        int32_t w, h;
        uint32_t fmt;
        int32_t want;  // expected size; 0 = the BGR frame
    };
    const Case cases[] = {
        {641, 481, CAPTURE_FMT_NV12, 641 * 481 + 2 * 321 * 241},
        {641, 481, CAPTURE_FMT_YUYV422, 4 * 321 * 481},
        {33, 1, CAPTURE_FMT_NV12, 33 + 2 * 17},
        {1, 7, CAPTURE_FMT_YUYV422, 4 * 7},
        {-640, 480, CAPTURE_FMT_NV12, 0},
        {640, -480, CAPTURE_FMT_YUYV422, 0},
        {100000, 100000, CAPTURE_FMT_NV12, 0},
        {INT_MAX, 2, CAPTURE_FMT_YUYV422, 0},
        {INT_MIN, INT_MIN, CAPTURE_FMT_NV12, 0},
    };
    const auto camera = Camera(0, "gen:64x48@30");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " fmt " << std::hex << c.fmt);
        const int64_t h = Opened(0, {{c.fmt, 0}});
        // Set after open so that zero and negative values are not replaced by the camera's.
        ASSERT_EQ(SetInt(h, CAPTURE_OPT_WIDTH, c.w), 1);
        ASSERT_EQ(SetInt(h, CAPTURE_OPT_HEIGHT, c.h), 1);
        for (int i = 0; i < 2; ++i) {
            const Frame f = Grab(h);
            ASSERT_NE(f.data, nullptr);
            EXPECT_EQ(f.info.nDataSize, f.size);
            if (c.want) {
                EXPECT_EQ(f.info.nFormat, static_cast<int32_t>(c.fmt));
                EXPECT_EQ(f.size, c.want);
                EXPECT_EQ(f.info.nWidth, c.w);
            } else {
                EXPECT_EQ(f.info.nFormat, CAPTURE_FMT_BGR24);
                EXPECT_EQ(f.size, 64 * 48 * 3);
                EXPECT_EQ(f.info.nWidth, 64);
            }
        }
        Finish(h);
    }
}

// `plane` scaled bilinearly to w x h: where a side shrinks, output samples are sited at the
// centres of the parts of the source they stand for; where it grows, the first and last samples
// are the source's first and last, the others evenly between.
cv::Mat Bilinear(const cv::Mat& plane, int w, int h) {
    const auto position = [](int i, int from, int to) {
        if (to > from) return to > 1 ? float(i) * float(from - 1) / float(to - 1) : 0.f;
        return std::clamp((float(i) + 0.5f) * float(from) / float(to) - 0.5f, 0.f, float(from - 1));
    };
    cv::Mat mapX(h, w, CV_32FC1), mapY(h, w, CV_32FC1), out;
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            mapX.at<float>(r, x) = position(x, plane.cols, w);
            mapY.at<float>(r, x) = position(r, plane.rows, h);
        }
    cv::remap(plane, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// What a frame of `picture` at w x h in `format` is, computed apart from the library: whole
// blocks averaged where a side is reduced 2:1 or more, the exact conversion at that size, and
// each plane scaled bilinearly (chroma planes to half the output's sides, rounded up); an odd
// YUYV row's spare luma repeats its pixel's.
std::vector<uint8_t> ScaledReference(const cv::Mat& picture, int w, int h, uint32_t format) {
    const auto factor = [](int from, int to) { return std::max(1, from / to); };
    const int fx = factor(picture.cols, w), fy = factor(picture.rows, h);
    cv::Mat reduced((picture.rows + fy - 1) / fy, (picture.cols + fx - 1) / fx, CV_8UC3);
    for (int by = 0; by < reduced.rows; ++by)
        for (int bx = 0; bx < reduced.cols; ++bx) {
            int sum[3] = {}, n = 0;
            for (int y = by * fy; y < std::min(picture.rows, (by + 1) * fy); ++y)
                for (int x = bx * fx; x < std::min(picture.cols, (bx + 1) * fx); ++x, ++n)
                    for (int ch = 0; ch < 3; ++ch) sum[ch] += picture.at<cv::Vec3b>(y, x)[ch];
            for (int ch = 0; ch < 3; ++ch)
                reduced.at<cv::Vec3b>(by, bx)[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
        }
    const std::vector<uint8_t> full = Reference601(reduced, format);
    const bool nv12 = format == CAPTURE_FMT_NV12;
    const int W = reduced.cols, H = reduced.rows, cw = (W + 1) / 2, ocw = (w + 1) / 2;
    const int ch = nv12 ? (H + 1) / 2 : H, och = nv12 ? (h + 1) / 2 : h;
    cv::Mat y(H, W, CV_8UC1), u(ch, cw, CV_8UC1), v(ch, cw, CV_8UC1);
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x)
            y.at<uint8_t>(r, x) = nv12 ? full[r * W + x] : full[r * 4 * cw + 2 * x];
    for (int r = 0; r < ch; ++r)
        for (int i = 0; i < cw; ++i) {
            const size_t at = nv12 ? size_t(W) * H + r * 2 * cw + 2 * i : r * 4 * cw + 4 * i + 1;
            u.at<uint8_t>(r, i) = full[at];
            v.at<uint8_t>(r, i) = full[at + (nv12 ? 1 : 2)];
        }
    const cv::Mat sy = Bilinear(y, w, h), su = Bilinear(u, ocw, och), sv = Bilinear(v, ocw, och);
    std::vector<uint8_t> out;
    if (nv12) {
        out.assign(sy.datastart, sy.dataend);
        for (int r = 0; r < och; ++r)
            for (int i = 0; i < ocw; ++i) {
                out.push_back(su.at<uint8_t>(r, i));
                out.push_back(sv.at<uint8_t>(r, i));
            }
        return out;
    }
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < ocw; ++i) {
            const uint8_t first = sy.at<uint8_t>(r, 2 * i);
            out.push_back(first);
            out.push_back(su.at<uint8_t>(r, i));
            out.push_back(2 * i + 1 < w ? sy.at<uint8_t>(r, 2 * i + 1) : first);
            out.push_back(sv.at<uint8_t>(r, i));
        }
    return out;
}

// Odd output widths: the last column's chroma (and a YUYV row's padding luma) comes from the
// last pixels of its own row, never from the next row's first pixel or from past the end of
// the picture, and nothing the output buffer held before shows through. Elsewhere a frame is
// the exact conversion of the picture, its planes scaled where the size differs.
TEST_F(CaptureFrames, OddWidthsEndEveryRowWithItsOwnLastPixels) {
    const cv::Vec3b first(200, 60, 40), last(40, 40, 200);
    struct Case {
        int srcW, srcH, w, h;
    };
    const Case cases[] = {
        {161, 121, 161, 121}, {33, 17, 33, 17},   {17, 16, 17, 16},
        {161, 121, 81, 61},   {160, 120, 33, 17}, {33, 17, 64, 48},
    };
    for (const Case& c : cases) {
        // Lossless frames, each row: its first pixel far from its last ones, a ramp, then a
        // band of one colour wide enough to make the last output column at any of these scales.
        testsupport::TempDir dir;
        const int band = std::min(32, c.srcW - 1);
        cv::Mat picture(c.srcH, c.srcW, CV_8UC3);
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.srcW; ++x)
                picture.at<cv::Vec3b>(y, x) =
                    x == 0 ? first
                    : x >= c.srcW - band
                        ? last
                        : cv::Vec3b(static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 3), 90);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(cv::imwrite(dir / ("f" + std::to_string(i) + ".png"), picture));
        const auto camera = Camera(6, dir / "f%d.png");
        const int pairs = (c.w + 1) / 2;
        for (const uint32_t fmt : {CAPTURE_FMT_NV12, CAPTURE_FMT_YUYV422}) {
            SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " to " << c.w << "x"
                                              << c.h << " fmt " << std::hex << fmt);
            const bool nv12 = fmt == CAPTURE_FMT_NV12;
            const int64_t h =
                Opened(6, {{fmt, 0}, {CAPTURE_OPT_WIDTH, c.w}, {CAPTURE_OPT_HEIGHT, c.h}});
            Frame f = Grab(h);
            ASSERT_NE(f.data, nullptr);
            ASSERT_EQ(f.size, nv12 ? c.w * c.h + 2 * pairs * ((c.h + 1) / 2) : 4 * pairs * c.h);
            std::memset(f.data, 0x00, f.size);
            const Frame zeros = Grab(h);
            std::memset(zeros.data, 0xFF, zeros.size);
            const Frame ones = Grab(h);
            ASSERT_EQ(zeros.bytes.size(), static_cast<size_t>(f.size));
            ASSERT_EQ(ones.bytes.size(), static_cast<size_t>(f.size));
            for (size_t i = 0; i < zeros.bytes.size(); ++i)
                ASSERT_EQ(zeros.bytes[i], ones.bytes[i]) << "byte " << i << " was left as it was";
            const std::vector<uint8_t>& got = zeros.bytes;

            const cv::Vec3d want = Bt601(last);
            const size_t chromaRows = nv12 ? (c.h + 1) / 2 : c.h;
            const size_t stride = nv12 ? 2 * pairs : 4 * pairs;
            const size_t base = nv12 ? c.w * c.h : 0;
            std::vector<bool> lastColumn(got.size(), false);
            for (size_t r = 0; r < chromaRows; ++r) {
                const size_t u = base + r * stride + stride - (nv12 ? 2 : 3);
                EXPECT_NEAR(got[u], want[1], 2) << "U of the last column, chroma row " << r;
                EXPECT_NEAR(got[u + 2 - (nv12 ? 1 : 0)], want[2], 2)
                    << "V of the last column, chroma row " << r;
                lastColumn[u] = lastColumn[u + 2 - (nv12 ? 1 : 0)] = true;
                if (!nv12 && c.w % 2) {
                    EXPECT_NEAR(got[u + 1], want[0], 2) << "padding luma, row " << r;
                    lastColumn[u + 1] = true;
                }
            }
            if (c.srcW == c.w && c.srcH == c.h) {
                EXPECT_LE(MaxDiff(got, Reference601(picture, fmt)), 1);
                Finish(h);
                continue;
            }
            // Everything else: the picture converted exactly (averaged in whole blocks first for
            // a reduction of 2:1 or more), each plane then scaled bilinearly.
            const std::vector<uint8_t> expected = ScaledReference(picture, c.w, c.h, fmt);
            int most = 0;
            for (size_t i = 0; i < got.size(); ++i)
                if (!lastColumn[i]) most = std::max(most, std::abs(int(got[i]) - int(expected[i])));
            EXPECT_LE(most, 2);
            Finish(h);
        }
    }
}

// Output sizes from 1 to 65 each way from a camera of `camSize` (all of them, or with `all`
// false those with a side of 1 to 8, 17, 33, 64 or 65): frames laid out as the reported size
// says, every sample the camera's one colour. Sizes change from frame to frame (three frames at
// the edge sizes and on the diagonal). (Small sizes crashed inside libswscale, and tiny ones
// wrote past the output buffer.)
void ConvertSmallSizes(const cv::Size& camSize, bool all) {
    const auto picked = [](int side) {
        return side <= 8 || side == 17 || side == 33 || side >= 64;
    };
    const cv::Vec3b colour(40, 160, 220);
    const cv::Vec3d want = Bt601(colour);
    testsupport::TempDir dir;
    const cv::Mat picture(camSize, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cv::imwrite(dir / ("f" + std::to_string(i) + ".bmp"), picture));
    const auto camera = Camera(7, dir / "f%d.bmp");
    const int64_t h = Opened(7);
    for (int ow = 1; ow <= 65; ++ow)
        for (int oh = 1; oh <= 65; ++oh) {
            if (!all && !picked(ow) && !picked(oh)) continue;
            ASSERT_EQ(SetInt(h, CAPTURE_OPT_WIDTH, ow), 1);
            ASSERT_EQ(SetInt(h, CAPTURE_OPT_HEIGHT, oh), 1);
            const int pairs = (ow + 1) / 2;
            const int frames = ow == oh || ow == 1 || oh == 1 || ow == 65 || oh == 65 ? 3 : 1;
            for (const uint32_t fmt : {CAPTURE_FMT_NV12, CAPTURE_FMT_YUYV422}) {
                const bool nv12 = fmt == CAPTURE_FMT_NV12;
                SCOPED_TRACE(::testing::Message()
                             << camSize << " to " << ow << "x" << oh << (nv12 ? " NV12" : " YUYV"));
                ASSERT_EQ(SetInt(h, fmt, 0), 1);
                for (int i = 0; i < frames; ++i) {
                    const Frame f = Grab(h);
                    ASSERT_EQ(f.info.nFormat, static_cast<int32_t>(fmt));
                    ASSERT_EQ(f.info.nWidth, ow);
                    ASSERT_EQ(f.info.nHeight, oh);
                    ASSERT_EQ(f.size, nv12 ? ow * oh + 2 * pairs * ((oh + 1) / 2) : 4 * pairs * oh);
                    // Sample k's component: Y, U or V.
                    const auto component = [&](size_t k) {
                        const size_t luma = static_cast<size_t>(ow) * oh;
                        if (nv12) return k < luma ? 0 : 1 + int((k - luma) % 2);
                        return k % 2 == 0 ? 0 : k % 4 == 1 ? 1 : 2;
                    };
                    int most = 0;
                    for (size_t k = 0; k < f.bytes.size(); ++k)
                        most = std::max<int>(
                            most, std::abs(f.bytes[k] - std::lround(want[component(k)])));
                    ASSERT_LE(most, 2);
                }
            }
        }
    Finish(h);
}

// Each size costs a new libswscale context at this camera size: the sides that broke, not all.
TEST_F(CaptureFrames, SmallOutputSizesFromALargeCamera) { ConvertSmallSizes({640, 480}, false); }

TEST_F(CaptureFrames, EverySmallOutputSizeFromASmallOddCamera) {
    ConvertSmallSizes({33, 17}, true);
}

class Matting : public CaptureFrames {
protected:
    void SetUp() override {
        CaptureFrames::SetUp();
        // A background unlike anything in the scene: a red-blue gradient, larger than the camera.
        m_background.create(1080, 1920, CV_8UC3);
        for (int y = 0; y < m_background.rows; ++y)
            for (int x = 0; x < m_background.cols; ++x)
                m_background.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / 1919, 20, y * 255 / 1079);
        m_path = m_dir / "background.png";
        ASSERT_TRUE(cv::imwrite(m_path, m_background));
        cv::resize(m_background, m_expectedBackground, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    }

    int64_t MattingInstance() {
        const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
        EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, m_path), 1);
        EXPECT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
        EXPECT_EQ(Lib().Open(h), 1);
        EXPECT_EQ(Lib().Start(h), 1);
        return h;
    }

    // Backdrop pixels (well inside) show the background, person pixels (well inside) the camera.
    void ExpectMatted(const cv::Mat& camera, const cv::Mat& matted) {
        ASSERT_EQ(matted.size(), camera.size());
        cv::Mat backdrop;
        cv::inRange(camera, cv::Scalar(64, 177, 0), cv::Scalar(64, 177, 0), backdrop);
        cv::Mat person = 255 - backdrop;
        const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9));
        cv::erode(backdrop, backdrop, k);
        cv::erode(person, person, k);
        ASSERT_GT(cv::countNonZero(backdrop), 640 * 480 / 3);
        ASSERT_GT(cv::countNonZero(person), 640 * 480 / 20);
        // Per pixel: non-zero where any channel differs.
        const auto differs = [](const cv::Mat& a, const cv::Mat& b) {
            cv::Mat d, any;
            cv::absdiff(a, b, d);
            cv::transform(d, any, cv::Matx13f(1, 1, 1));
            return any;
        };
        EXPECT_EQ(cv::countNonZero(differs(matted, camera) & person), 0)
            << "the person region is not the camera's";
        EXPECT_EQ(cv::countNonZero(differs(matted, m_expectedBackground) & backdrop), 0)
            << "the backdrop is not the background";
        // Along the person's edges and the picture's border too: no key green is left anywhere,
        // in particular not in the bottom rows where the person touches the edge.
        cv::Mat green;
        cv::inRange(matted, cv::Scalar(64, 177, 0), cv::Scalar(64, 177, 0), green);
        EXPECT_EQ(cv::countNonZero(green), 0) << "key green left in the matted frame";
        EXPECT_EQ(cv::countNonZero(green.rowRange(matted.rows - 3, matted.rows)), 0)
            << "key green in the bottom rows";
    }

    testsupport::TempDir m_dir;
    std::string m_path;
    cv::Mat m_background, m_expectedBackground;
};

TEST_F(Matting, PersonOverLargerBackgroundThenMissingBackground) {
    const int64_t ref = Opened(0);
    const int64_t h = MattingInstance();
    for (int i = 0; i < 3; ++i) {
        const Frame cam = Grab(ref), out = Grab(h);
        ASSERT_EQ(out.size, 640 * 480 * 3);
        EXPECT_EQ(out.info.nFormat, CAPTURE_FMT_BGR24);
        ExpectMatted(cam.Bgr(), out.Bgr());
    }
    // A missing file after a good one: refused, and matting stops.
    EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, m_dir / "missing.png"), -1);
    const Frame cam = Grab(ref), out = Grab(h);
    EXPECT_EQ(out.bytes, cam.bytes);
    Finish(ref);
    Finish(h);
}

TEST_F(Matting, NewBackgroundOfFrameSizeReachesTheSegmenter) {
    const int64_t ref = Opened(0);
    const int64_t h = MattingInstance();
    Grab(ref);
    Grab(h);
    // Same size as the frames: no resize happens, yet the new picture must be used.
    m_expectedBackground = cv::Mat(480, 640, CV_8UC3, cv::Scalar(200, 30, 90));
    const std::string second = m_dir / "second.png";
    ASSERT_TRUE(cv::imwrite(second, m_expectedBackground));
    ASSERT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, second), 1);
    const Frame cam = Grab(ref), out = Grab(h);
    ExpectMatted(cam.Bgr(), out.Bgr());
    Finish(ref);
    Finish(h);
}

TEST_F(Matting, FinishingOneInstanceLeavesTheOtherMatting) {
    const int64_t ref = Opened(0);
    const int64_t first = MattingInstance();
    const int64_t second = MattingInstance();
    Grab(ref);
    Grab(first);
    Grab(second);
    Finish(first);
    for (int i = 0; i < 2; ++i) {
        const Frame cam = Grab(ref), out = Grab(second);
        ExpectMatted(cam.Bgr(), out.Bgr());
    }
    // An instance made after that mats too.
    const int64_t ref2 = Opened(0);
    const int64_t third = MattingInstance();
    const Frame cam = Grab(ref2), out = Grab(third);
    ExpectMatted(cam.Bgr(), out.Bgr());
    Finish(ref2);
    Finish(ref);
    Finish(second);
    Finish(third);
}

TEST_F(Matting, ReopenOnALargerCameraResizesTheLoadedBackground) {
    const auto camera = Camera(2, "gen:160x120@30:fixed");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, m_path), 1);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
    ASSERT_EQ(SetText(h, CAPTURE_OPT_DEVICE, "2"), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    EXPECT_EQ(Grab(h).info.nWidth, 160);
    ASSERT_EQ(Lib().Close(h), 1);
    // A camera that keeps its size (a reopen asks for the size first taken, 160 x 120).
    ASSERT_EQ(SetText(h, CAPTURE_OPT_DEVICE, "1"), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    // Made from the picture as loaded, not blown up from the small camera's copy.
    const int64_t ref = Opened(1);
    const Frame cam = Grab(ref), out = Grab(h);
    ExpectMatted(cam.Bgr(), out.Bgr());
    Finish(ref);
    Lib().Close(h);
    Lib().Destroy(h);
}

TEST_F(Matting, FailedSegmenterResetIsTriedAgain) {
    SegFailResets(2);  // the reset at open and the first retry fail
    const int64_t ref = Opened(0);
    const int64_t h = MattingInstance();
    const Frame cam0 = Grab(ref), out0 = Grab(h);
    EXPECT_EQ(out0.bytes, cam0.bytes);  // not matted while the reset fails
    for (int i = 0; i < 2; ++i) {
        const Frame cam = Grab(ref), out = Grab(h);
        ExpectMatted(cam.Bgr(), out.Bgr());
    }
    SegFailResets(0);
    Finish(ref);
    Finish(h);
}

// Narrow gaps of backdrop between the scene's patches kept the key green at small sizes (140
// pixels a frame at 161 x 121): none may be left at any size.
TEST_F(Matting, NoKeyGreenLeftAtSmallAndOddSizes) {
    const cv::Size sizes[] = {{16, 16},  {17, 19},  {31, 23},   {33, 25},   {64, 48},
                              {100, 46}, {99, 47},  {161, 121}, {160, 120}, {123, 97},
                              {200, 31}, {31, 200}, {321, 241}};
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        const auto camera = Camera(4, "gen:" + std::to_string(size.width) + "x" +
                                          std::to_string(size.height) + "@30:fixed");
        const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
        ASSERT_EQ(SetText(h, CAPTURE_OPT_DEVICE, "4"), 1);
        ASSERT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, m_path), 1);
        ASSERT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
        ASSERT_EQ(Lib().Open(h), 1);
        for (int i = 0; i < 3; ++i) {
            const cv::Mat out = Grab(h).Bgr();
            ASSERT_EQ(out.size(), size);
            cv::Mat green;
            cv::inRange(out, cv::Scalar(64, 177, 0), cv::Scalar(64, 177, 0), green);
            EXPECT_EQ(cv::countNonZero(green), 0) << "key green left, frame " << i;
        }
        Lib().Close(h);
        Lib().Destroy(h);
    }
}

TEST_F(Matting, MattedFramesConvertToNv12) {
    const int64_t h = MattingInstance();
    ASSERT_EQ(SetInt(h, CAPTURE_FMT_NV12, 0), 1);
    const Frame out = Grab(h);
    ASSERT_EQ(out.size, 460800);
    // The bottom-left corner is backdrop: its luma is the background's, not the green's.
    const cv::Vec3d bg = Bt601(m_expectedBackground.at<cv::Vec3b>(470, 4));
    EXPECT_NEAR(out.bytes[470 * 640 + 4], bg[0], 3);
    Lib().Close(h);
    Lib().Destroy(h);
}

TEST_F(CaptureFrames, DebugViewWithoutDisplayDoesNotOpenWindows) {
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    EXPECT_EQ(Grab(h).size, 640 * 480 * 3);
    Finish(h);
}

}  // namespace
