// Background pictures as hosts hand them over: whatever the path names, setting it costs the
// host no more than a picture of the largest frame size would, and never hangs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>

#include "lensbay_host.h"
#include "temp_dir.h"

using namespace lensbaytest;

namespace {

// Sides up to 8192 (the largest frame) are taken, larger ones refused from the header before
// anything is decoded: a 30000 x 30000 PNG of 855 KB took 2.6 GB and seconds inside the call.
// Each format the header is read for, as OpenCV writes it; a format it is not read for is
// refused.
TEST(CaptureBackground, PicturesAreTakenUpToTheLargestFrameSize) {
    const struct {
        const char* extension;
        int width, height;
        int32_t result;
    } cases[] = {
        {"png", 8192, 16, 1},  {"png", 8193, 16, -1},  {"png", 16, 8193, -1},
        {"jpg", 8192, 16, 1},  {"jpg", 8193, 16, -1},  {"jpg", 16, 8193, -1},
        {"bmp", 8192, 16, 1},  {"bmp", 8193, 16, -1},  {"bmp", 16, 8193, -1},
        {"webp", 8192, 16, 1}, {"webp", 8193, 16, -1}, {"webp", 16, 8193, -1},
        {"ppm", 8192, 16, 1},  {"ppm", 8193, 16, -1},  {"ppm", 16, 8193, -1},
        {"tiff", 8192, 16, 1}, {"tiff", 8193, 16, -1}, {"tiff", 16, 8193, -1},
        {"ras", 16, 16, -1},
    };
    testsupport::TempDir dir;
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_NE(h, 0);
    for (const auto& c : cases) {
        const std::string path =
            dir / (std::to_string(c.width) + "x" + std::to_string(c.height) + "." + c.extension);
        SCOPED_TRACE(path);
        cv::Mat picture(c.height, c.width, CV_8UC3, cv::Scalar(30, 140, 220));
        cv::randu(picture.rowRange(0, 4), 0, 255);
        ASSERT_TRUE(cv::imwrite(path, picture));
        EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, path), c.result);
    }
    // Headers are read piece by piece, not as the file's first bytes: a TIFF's directory follows
    // its pixels, megabytes into the file.
    cv::Mat noise(1024, 1024, CV_8UC3);
    cv::randu(noise, 0, 255);
    ASSERT_TRUE(cv::imwrite(dir / "noise.tiff", noise));
    ASSERT_GT(testsupport::ReadFile(dir / "noise.tiff").size(), 3u << 20);
    EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, dir / "noise.tiff"), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

// Files cut short anywhere in their first bytes, where the headers are, are refused without
// anything read past what the file holds (the sanitizer builds see such reads).
TEST(CaptureBackground, PicturesCutShortAreRefused) {
    testsupport::TempDir dir;
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_NE(h, 0);
    for (const char* extension : {"png", "jpg", "bmp", "webp", "ppm", "tiff"}) {
        const std::string whole = dir / (std::string("whole.") + extension);
        ASSERT_TRUE(cv::imwrite(whole, cv::Mat(24, 32, CV_8UC3, cv::Scalar(5, 6, 7))));
        const std::string bytes = testsupport::ReadFile(whole);
        const std::string cut = dir / (std::string("cut.") + extension);
        for (size_t n = 0; n < std::min<size_t>(bytes.size(), 160); ++n) {
            SCOPED_TRACE(cut + " of " + std::to_string(n) + " bytes");
            testsupport::WriteFile(cut, bytes.substr(0, n));
            EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, cut), -1);
        }
    }
    EXPECT_EQ(Lib().Destroy(h), 0);
}

// A FIFO at the path held the call (and the host) until someone wrote it; a folder or a device
// is no picture either. Each is refused at once, and the previous background goes, as with a
// missing file.
TEST(CaptureBackground, OnlyRegularFilesAreRead) {
    testsupport::TempDir dir;
    const std::string fifo = dir / "fifo.png", folder = dir / "folder.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string good = dir / "good.png";
    ASSERT_TRUE(cv::imwrite(good, cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
    const auto camera = Camera(0, "gen:64x48@30");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    auto run = std::async(std::launch::async, [&] {
        for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, good), 1);
            EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, path), -1);
            // No background: the frame is handed out as the camera took it.
            const Frame f = Grab(h);
            ASSERT_EQ(f.size, 64 * 48 * 3);
            EXPECT_EQ(f.Bgr().at<cv::Vec3b>(1, 1), cv::Vec3b(64, 177, 0));
        }
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: setting a background held the host\n");
        std::_Exit(1);
    }
    run.get();
    EXPECT_EQ(Lib().Close(h), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

// The largest picture taken, set while another thread reads frames with matting on: its decode
// (seconds) ran under the instance's API lock, and no frame came until it ended. Frames must keep
// coming while the picture is read, decoded and sized, and the picture must then be matted in.
// The longest gap between frames is printed, not judged.
TEST(CaptureBackground, FramesKeepComingWhileABackgroundIsSet) {
    testsupport::TempDir dir;
    const std::string path = dir / "large.png";
    cv::Mat picture(8192, 8192, CV_8UC3, cv::Scalar(200, 30, 90));
    cv::randu(picture.rowRange(7680, 8192), 0, 255);  // far from the pixel looked at
    ASSERT_TRUE(cv::imwrite(path, picture, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    picture.release();
    const auto camera = Camera(0, "gen:64x48@30");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    ASSERT_EQ(Grab(h).size, 64 * 48 * 3);

    std::atomic<int> phase{0};  // 1 while the set runs, 2 after it
    auto set = std::async(std::launch::async, [&] {
        phase = 1;
        const int32_t r = SetText(h, CAPTURE_OPT_BACKGROUND, path);
        phase = 2;
        return r;
    });
    int during = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    const Clock::time_point start = Clock::now();
    while (phase != 2 && Clock::now() - start < std::chrono::minutes(1)) {
        const bool began = phase == 1;
        CaptureFrameInfo info{};
        int32_t size = 0;
        ASSERT_NE(Lib().GetData(h, &size, &info), nullptr);
        const Clock::time_point now = Clock::now();
        if (began) longest = std::max(longest, now - last);
        if (began && phase == 1) ++during;
        last = now;
    }
    ASSERT_EQ(set.get(), 1);
    std::printf("frames while the background was set: %d, longest gap %.1f ms\n", during,
                std::chrono::duration<double, std::milli>(longest).count());
    // Thousands come while the picture is decoded; a set holding the frames lets through at most
    // the few that slip in around its lock.
    EXPECT_GE(during, 100);
    EXPECT_EQ(Grab(h).Bgr().at<cv::Vec3b>(1, 1), cv::Vec3b(200, 30, 90));
    EXPECT_EQ(Lib().Close(h), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

// The process's peak resident memory (kB) since the last ResetPeakMemory.
int64_t PeakMemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stoll(line.substr(6));
    return -1;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 250 MB file (sparse: it takes no disk) that starts with a small valid PNG was read whole
// before its header was looked at: 250 MB of memory for a 64 x 48 picture. The header is read
// first, and no picture of that size takes such a file.
TEST(CaptureBackground, AFileFarLargerThanItsPictureIsNotRead) {
    testsupport::TempDir dir;
    const std::string good = dir / "good.png", padded = dir / "padded.png";
    ASSERT_TRUE(cv::imwrite(good, cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
    testsupport::WriteFile(padded, testsupport::ReadFile(good));
    ASSERT_EQ(truncate(padded.c_str(), 250 << 20), 0);
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, good), 1);  // the image module is loaded now
    ResetPeakMemory();
    const int64_t before = PeakMemoryKb();
    ASSERT_GT(before, 0);
    EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, padded), -1);
    EXPECT_LT(PeakMemoryKb() - before, 16 << 10);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

}  // namespace
