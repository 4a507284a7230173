// The instance life and option rules as seen through the exported functions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "lensbay_host.h"

using namespace lensbaytest;

namespace {

class CaptureInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with one OpenCV-type instance; the assertion stops the test if Create
        // returns the failure value 0.
        m_h = Lib().Create(CAPTURE_TYPE_OPENCV);
        ASSERT_NE(m_h, 0);
    }
    // Close runs first because Destroy's 0 result is what is checked; a test that sets m_h to 0
    // has already destroyed its handle, so both calls are skipped.
    void TearDown() override {
        if (m_h) {
            Lib().Close(m_h);
            EXPECT_EQ(Lib().Destroy(m_h), 0);
        }
    }
    // Grabs one frame from the fixture's instance and returns its width, which tells cameras 0 and
    // 1 apart: 160 or 320.
    int32_t Width() { return Grab(m_h).info.nWidth; }
    // Close and Open must both return 1, so the device option is re-read on a fresh open.
    void Reopen() {
        ASSERT_EQ(Lib().Close(m_h), 1);
        ASSERT_EQ(Lib().Open(m_h), 1);
    }

    // The frame width tells which camera was opened.
    testsupport::ScopedEnv m_cam0 = Camera(0, "gen:160x120@30:fixed");
    testsupport::ScopedEnv m_cam1 = Camera(1, "gen:320x240@30:fixed");
    // An unparsable spec for camera 7, used where a test needs Open to fail.
    testsupport::ScopedEnv m_cam7 = Camera(7, "gen:not-a-size");
    // 0 means no live handle, and TearDown skips cleanup.
    int64_t m_h = 0;
};

TEST_F(CaptureInstance, OnlyTheOpenCvTypeIsCreated) {
    EXPECT_EQ(Lib().Create(1), 0);
    EXPECT_EQ(Lib().Create(0), 0);
    // With no instance argument, device counting and naming both return -1 here.
    EXPECT_EQ(Lib().GetDevCount(), -1);
    char name[16];
    EXPECT_EQ(Lib().GetDevName(0, name, sizeof name), -1);
}

TEST_F(CaptureInstance, DeviceOptionIsTakenOnlyWhileStopped) {
    EXPECT_EQ(SetText(m_h, CAPTURE_OPT_DEVICE, "1"), 1);
    ASSERT_EQ(Lib().Open(m_h), 1);
    EXPECT_EQ(Width(), 320);
    ASSERT_EQ(Lib().Start(m_h), 1);
    // While started, the value is accepted but held back: the reopen below still shows camera 1's
    // 320 width, and only after Stop does "0" take effect.
    EXPECT_EQ(SetText(m_h, CAPTURE_OPT_DEVICE, "0"), 1);  // accepted, not taken
    Reopen();
    EXPECT_EQ(Width(), 320);
    ASSERT_EQ(Lib().Stop(m_h), 1);
    EXPECT_EQ(SetText(m_h, CAPTURE_OPT_DEVICE, "0"), 1);
    Reopen();
    EXPECT_EQ(Width(), 160);
}

TEST_F(CaptureInstance, DeviceTextIsReadWithABound) {
    // A SetOpt length of 0 makes the library find the text's end itself; 4096 unterminated bytes
    // check that this search is bounded.
    std::vector<char> endless(4096, '1');  // no terminator anywhere
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_DEVICE, endless.data(), 0), 1);
    endless.assign(70, '1');
    endless.push_back('\0');  // terminated, but longer than any camera index
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_DEVICE, endless.data(), 0), 1);
    ASSERT_EQ(Lib().Open(m_h), 1);
    // Neither overlong text selected a camera, so the default camera 0 is opened.
    EXPECT_EQ(Width(), 160);
}

TEST_F(CaptureInstance, OptionResults) {
    // An unknown option is refused, while known options given a null value still return 1.
    EXPECT_EQ(Lib().SetOpt(m_h, 0x12345678, nullptr, 0), -1);
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_USER_VALUE, nullptr, 0), 1);
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_WIDTH, nullptr, 0), 1);
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_BACKGROUND, nullptr, 0), 1);
    EXPECT_EQ(SetInt(m_h, CAPTURE_OPT_USER_VALUE, 42), 1);
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_USER_DATA, this, 0), 1);
    EXPECT_EQ(SetInt(m_h, CAPTURE_OPT_SEG_THREADS, 2), 1);
    EXPECT_EQ(SetInt(m_h, CAPTURE_OPT_FPS, 15), 1);
    int32_t v = 0;
    // Reading an option back is refused for a known option as well as for option 0.
    EXPECT_EQ(Lib().GetOpt(m_h, CAPTURE_OPT_WIDTH, 0, 0, reinterpret_cast<intptr_t>(&v), 4, 0), -1);
    EXPECT_EQ(Lib().GetOpt(m_h, 0, 0, 0, 0, 0, 0), -1);
}

TEST_F(CaptureInstance, StateChecks) {
    // Stop is idempotent, but Start needs an open camera.
    EXPECT_EQ(Lib().Stop(m_h), 1);    // never started: still fine
    EXPECT_EQ(Lib().Start(m_h), -1);  // camera closed
    EXPECT_EQ(Lib().Open(m_h), 1);
    EXPECT_EQ(Lib().Open(m_h), -1);  // already open
    EXPECT_EQ(Lib().Start(m_h), 1);
    EXPECT_EQ(Lib().Close(m_h), 1);
    int32_t size = 5;
    // A closed camera yields no frame and sets the size to 0.
    EXPECT_EQ(Lib().GetData(m_h, &size, nullptr), nullptr);  // closed camera: no frame
    EXPECT_EQ(size, 0);
    EXPECT_EQ(Lib().Open(m_h), 1);  // opens anew after a close
    EXPECT_EQ(Width(), 160);
}

TEST_F(CaptureInstance, CameraThatCannotBeOpened) {
    EXPECT_EQ(SetText(m_h, CAPTURE_OPT_DEVICE, "7"), 1);
    EXPECT_EQ(Lib().Open(m_h), -1);
    EXPECT_EQ(Lib().Start(m_h), -1);
    EXPECT_EQ(SetText(m_h, CAPTURE_OPT_DEVICE, "0"), 1);
    EXPECT_EQ(Lib().Open(m_h), 1);
}

TEST_F(CaptureInstance, NullRecordAndNullSizePointers) {
    ASSERT_EQ(Lib().Open(m_h), 1);
    int32_t size = 0;
    uint8_t* data = Lib().GetData(m_h, &size, nullptr);
    ASSERT_NE(data, nullptr);
    // 160 × 120 pixels at 3 bytes each is 57600 bytes.
    EXPECT_EQ(size, 160 * 120 * 3);
    // Offset (119 × 160) × 3 + 1 = 57121 is byte 1 of the first pixel on the last row.
    EXPECT_EQ(data[(119 * 160) * 3 + 1], 177);  // bottom-left backdrop green
    CaptureFrameInfo info{};
    // With a null size pointer no frame is returned and the record's data pointer stays null.
    EXPECT_EQ(Lib().GetData(m_h, nullptr, &info), nullptr);
    EXPECT_EQ(info.pData, nullptr);
    // Handle 0 is refused by every entry point.
    EXPECT_EQ(Lib().GetData(0, &size, &info), nullptr);
    EXPECT_EQ(Lib().Open(0), -1);
    EXPECT_EQ(Lib().Start(0), -1);
    EXPECT_EQ(Lib().Stop(0), -1);
    EXPECT_EQ(Lib().Close(0), -1);
    EXPECT_EQ(Lib().SetOpt(0, CAPTURE_OPT_WIDTH, &size, 4), -1);
    EXPECT_EQ(Lib().GetOpt(0, 0, 0, 0, 1, 0, 0), -1);
    EXPECT_EQ(Lib().Destroy(0), -1);
}

TEST_F(CaptureInstance, CallsAfterDestroyAreRefused) {
    ASSERT_EQ(Lib().Open(m_h), 1);
    ASSERT_EQ(Lib().Start(m_h), 1);
    ASSERT_NE(Grab(m_h).data, nullptr);
    // Destroy without stop or close: it closes the camera and frees the instance itself.
    EXPECT_EQ(Lib().Destroy(m_h), 0);
    int32_t size = 9;
    CaptureFrameInfo info{};
    EXPECT_EQ(Lib().GetData(m_h, &size, &info), nullptr);
    // A refused call leaves the caller's size untouched at 9.
    EXPECT_EQ(size, 9);
    EXPECT_EQ(Lib().Open(m_h), -1);
    EXPECT_EQ(Lib().Start(m_h), -1);
    EXPECT_EQ(Lib().Stop(m_h), -1);
    EXPECT_EQ(Lib().Close(m_h), -1);
    EXPECT_EQ(SetInt(m_h, CAPTURE_OPT_WIDTH, 64), -1);
    EXPECT_EQ(Lib().Destroy(m_h), -1);
    // Cleared so TearDown does not close or destroy the dead handle again.
    m_h = 0;
}

TEST_F(CaptureInstance, CallbackModeStartsTwiceAndHandsOutNoFrames) {
    int token = 0;
    // The value passed is the address of a local int, with a pointer-sized length.
    ASSERT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_FRAME_CALLBACK, &token, sizeof(void*)), 1);
    ASSERT_EQ(Lib().Open(m_h), 1);
    EXPECT_EQ(Lib().Start(m_h), 1);
    EXPECT_EQ(Lib().Start(m_h), 1);
    int32_t size = 1234;
    CaptureFrameInfo info{};
    EXPECT_EQ(Lib().GetData(m_h, &size, &info), nullptr);
    // In callback mode GetData returns null and leaves both size and record untouched.
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(info.nValid, 0);
    // A null value cannot leave callback mode.
    EXPECT_EQ(Lib().SetOpt(m_h, CAPTURE_OPT_FRAME_CALLBACK, nullptr, 0), 1);
    EXPECT_EQ(Lib().Stop(m_h), 1);
    EXPECT_EQ(Lib().GetData(m_h, &size, &info), nullptr);
    // The instance is left started, so TearDown's Close and Destroy run with a worker running.
    EXPECT_EQ(Lib().Start(m_h), 1);  // and the destroy joins the worker of this start
}

TEST_F(CaptureInstance, StaleHandleNeverReachesALaterInstance) {
    ASSERT_EQ(Lib().Open(m_h), 1);
    for (int round = 0; round < 50; ++round) {
        const int64_t stale = m_h;
        ASSERT_EQ(Lib().Destroy(stale), 0);
        m_h = Lib().Create(CAPTURE_TYPE_OPENCV);
        ASSERT_GT(m_h, 0);
        // Across 50 destroy-and-create rounds a new handle never equals the one just destroyed.
        ASSERT_NE(m_h, stale);
        ASSERT_EQ(Lib().Open(m_h), 1);
        // The old handle is refused and leaves the new owner's camera open.
        EXPECT_EQ(Lib().Close(stale), -1);
        EXPECT_EQ(SetInt(stale, CAPTURE_OPT_WIDTH, 64), -1);
        int32_t size = 0;
        EXPECT_EQ(Lib().GetData(stale, &size, nullptr), nullptr);
        // The new instance still gives camera 0's 160 width, so the stale calls did not reach it.
        EXPECT_EQ(Width(), 160);
    }
}

TEST_F(CaptureInstance, DiagnosticLinesOnAClosedStandardOutputDoNotEndTheHost) {
    // The library is loaded before fork so the child inherits it, and stdout is flushed so
    // buffered text is not written twice.
    Lib();
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);  // nobody reads: the next write fails
        dup2(fds[1], STDOUT_FILENO);
        // Default SIGPIPE handling makes a failed write kill the child by signal, which the parent
        // reports below.
        signal(SIGPIPE, SIG_DFL);
        // Camera 7 cannot be opened: the library prints its lines.
        SetText(m_h, CAPTURE_OPT_DEVICE, "7");
        const int32_t first = Lib().Open(m_h);
        const int32_t second = Lib().Open(m_h);
        // _exit skips the test framework's exit work in the child; 3 means pipe setup failed, 4
        // means an Open did not return -1.
        _exit(first == -1 && second == -1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CaptureInstance, TimeScaleIsTakenWhenTheCameraOpens) {
    // Opened with frames on demand (the tests' 0); a host that changes the setting afterwards
    // does not change this camera. Read per frame, the second frame would come in an hour.
    ASSERT_EQ(Lib().Open(m_h), 1);
    // The scale is set only after Open, so the camera should keep the value it read at open time.
    testsupport::ScopedEnv scale("LENSBAY_TIME_SCALE", "0.00001");
    auto frames = std::async(std::launch::async, [this] {
        int got = 0;
        for (int i = 0; i < 5; ++i) got += Grab(m_h).data != nullptr;
        return got;
    });
    if (frames.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "frames are paced by a setting changed after open";
        // A future from std::async blocks in its destructor until the task ends, so the process
        // exits without unwinding.
        std::_Exit(1);  // the reader cannot be joined
    }
    // The scale goes back to 0 before the result is read.
    scale.Set("0");
    EXPECT_EQ(frames.get(), 5);
}

}  // namespace
