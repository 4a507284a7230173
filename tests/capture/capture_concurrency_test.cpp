// Host threads calling one instance at once, and instances made and finished in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lensbay_host.h"
#include "temp_dir.h"

using namespace lensbaytest;

namespace {

// A reader thread takes frames while the main thread changes size and format and sometimes closes
// and reopens. Every frame handed out must be whole, its nDataSize matching the size returned.
TEST(CaptureConcurrency, GetDataAgainstSetOptAndClose) {
    const auto camera = Camera(0, "gen:64x48@30");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_NE(h, 0);
    ASSERT_EQ(Lib().Open(h), 1);
    ASSERT_EQ(Lib().Start(h), 1);
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    std::thread reader([&] {
        while (!done) {
            CaptureFrameInfo info{};
            int32_t size = 0;
            const uint8_t* data = Lib().GetData(h, &size, &info);
            // A null result, e.g. between Close and Open, is simply retried.
            if (!data) continue;
            // The frame is whole while the caller holds it: read every byte.
            unsigned sum = 0;
            for (int32_t i = 0; i < size; ++i) sum += data[i];
            EXPECT_EQ(info.nDataSize, size);
            // The generator's backdrop is non-zero, so a sum of zero means the bytes were not
            // filled.
            EXPECT_GT(sum, 0u);
            ++frames;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Let the reader through now and then: the lock does not promise fairness.
        while (frames.load() < i / 4) std::this_thread::yield();
        // Widths cycle 32 to 60 in steps of 7, heights 24 to 34 in steps of 5.
        SetInt(h, CAPTURE_OPT_WIDTH, 32 + (i % 5) * 7);
        SetInt(h, CAPTURE_OPT_HEIGHT, 24 + (i % 3) * 5);
        SetInt(h, i % 2 ? CAPTURE_FMT_NV12 : CAPTURE_FMT_YUYV422, 0);
        // True for i = 10, 30, …, 190: ten close-and-reopen cycles during reading.
        if (i % 20 == 10) {
            EXPECT_EQ(Lib().Close(h), 1);
            EXPECT_EQ(Lib().Open(h), 1);
        }
    }
    done = true;
    reader.join();
    EXPECT_GT(frames.load(), 0);
    EXPECT_EQ(Lib().Close(h), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

// Destroy runs while the reader's 50 calls are still going. Later calls meet a destroyed handle
// and must return without crashing.
TEST(CaptureConcurrency, DestroyWhileAnotherThreadReads) {
    const auto camera = Camera(0, "gen:64x48@30");
    for (int round = 0; round < 10; ++round) {
        const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
        ASSERT_NE(h, 0);
        ASSERT_EQ(Lib().Open(h), 1);
        std::atomic<bool> started{false};
        std::thread reader([&] {
            for (int i = 0; i < 50; ++i) {
                int32_t size = 0;
                Lib().GetData(h, &size, nullptr);
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        EXPECT_EQ(Lib().Destroy(h), 0);
        reader.join();
    }
}

// A binary PPM of one colour (R G B).
void WritePpm(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    // A 2x1 frame gets the 11-byte header "P6\n2 1\n255\n" followed by 6 pixel bytes.
    std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i)
        bytes += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    testsupport::WriteFile(path, bytes);
}

// Backgrounds are read and decoded outside the instance's locks: sets from two threads against
// matted frames, then a destroy while sets are still coming. The last set called is the one kept.
TEST(CaptureConcurrency, BackgroundsAgainstFramesAndDestroy) {
    testsupport::TempDir dir;
    const std::string red = dir / "red.ppm", blue = dir / "blue.ppm";
    // Both sizes differ from the 64x48 camera, so each set resizes its picture.
    WritePpm(red, 320, 240, 200, 0, 0);
    WritePpm(blue, 128, 96, 0, 0, 200);
    const auto camera = Camera(0, "gen:64x48@30");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            int32_t size = 0;
            Lib().GetData(h, &size, nullptr);
        }
    });
    std::vector<std::thread> setters;
    for (const std::string& path : {red, blue})
        setters.emplace_back([&, path] {
            // Each set must succeed even while the other thread sets and the reader grabs.
            for (int i = 0; i < 20; ++i) EXPECT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, path), 1);
        });
    for (std::thread& s : setters) s.join();
    done = true;
    reader.join();
    ASSERT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, blue), 1);
    // After the final set of blue, RGB (0, 0, 200), the backdrop pixel reads back as BGR (200, 0,
    // 0).
    EXPECT_EQ(Grab(h).Bgr().at<cv::Vec3b>(1, 1), cv::Vec3b(200, 0, 0));

    std::atomic<int> taken{0};
    std::thread setter([&] {
        while (SetText(h, CAPTURE_OPT_BACKGROUND, taken % 2 ? red : blue) == 1) ++taken;
    });
    while (taken < 2) std::this_thread::yield();
    EXPECT_EQ(Lib().Destroy(h), 0);
    setter.join();  // the handle is gone: the next set is refused
}

TEST(CaptureConcurrency, InstancesInParallelThreads) {
    const auto camera = Camera(0, "gen:64x48@30");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int round = 0; round < 5; ++round) {
                const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
                ASSERT_NE(h, 0);
                ASSERT_EQ(Lib().Open(h), 1);
                ASSERT_EQ(Lib().Start(h), 1);
                SetInt(h, CAPTURE_FMT_NV12, 0);
                // For NV12 at 64x48 that is 3072 luma bytes plus 1536 chroma bytes, i.e. 4608.
                for (int i = 0; i < 5; ++i) EXPECT_EQ(Grab(h).size, 64 * 48 * 3 / 2);
                EXPECT_EQ(Lib().Destroy(h), 0);
            }
        });
    for (auto& t : threads) t.join();
}

TEST(CaptureConcurrency, DebugViewFromManyThreadsWithoutAReachableDisplay) {
    // The window module is loaded and the display probed from whichever thread comes first.
    const auto camera = Camera(0, "gen:64x48@30");
    // The display is set but cannot be reached. Every instance must still hand out its frames, all
    // 40 of them.
    const testsupport::ScopedEnv display("DISPLAY", ":946");
    std::vector<std::thread> threads;
    std::atomic<int> frames{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&frames] {
            const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
            ASSERT_NE(h, 0);
            ASSERT_EQ(SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1), 1);
            ASSERT_EQ(Lib().Open(h), 1);
            for (int i = 0; i < 10; ++i) frames += Grab(h).size == 64 * 48 * 3;
            EXPECT_EQ(Lib().Close(h), 1);
            EXPECT_EQ(Lib().Destroy(h), 0);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(frames.load(), 40);
}

TEST(CaptureConcurrency, ScalingFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // YUYV in at 2 bytes per pixel and BGRA out at 4, with each thread using its own
            // buffers.
            std::vector<uint8_t> src(2 * 64 * 48, 100), dst(4 * 64 * 48);
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(Lib().ScaleYuy2(64, 48, src.data(), 64, 48, dst.data()), 1);
        });
    for (auto& t : threads) t.join();
}

}  // namespace
