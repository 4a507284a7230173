// The capture threads against each other: the array SDK's callback, the sessions' ring reads
// and a close; a waveIn device's worker, the feed thread's GetData and a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/capture_audio2.h"
#include "audio/pandora.h"
#include "fake_pandora_sdk.h"
#include "platform/thread_messages.h"
#include "platform/wav.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

using ASR::Pandora;

// Twenty rounds of open, read, start and close on the one Pandora instance. Three readers poll one
// mic ring each, the fake device thread calls onAudio without pause, and Close runs while both are
// still going. Each round must pass 30000 bytes before its close.
TEST(AudioCaptureConcurrency, ArrayCloseWhileTheCallbackWritesAndSessionsRead) {
    fakesdk::Installed sdk;
    // This makes the fake start() spawn a thread that delivers blocks until stop or release.
    fakesdk::S().deviceThread = true;
    const int angles[] = {0, 60, 60, 120, 120, 180};
    for (int round = 0; round < 20; ++round) {
        // Each round opens again after the last round's Close, so Open must succeed on a closed
        // array.
        ASSERT_EQ(Pandora::Instance().Open(angles, 3), 0);
        std::atomic<bool> done{false};
        std::atomic<int64_t> bytes{0};
        std::vector<std::thread> readers;
        for (int mic = 0; mic < 3; ++mic) {
            // `mic` is captured by value because the loop variable changes before the thread reads
            // it.
            readers.emplace_back([&, mic] {
                char buf[1024];
                while (!done) {
                    int32_t n = 0;
                    // `n` is reset to 0 before each call, so a call that reports nothing adds
                    // nothing to the total.
                    Pandora::Instance().ReadRing(mic, buf, sizeof buf, &n);
                    bytes += n;
                }
            });
        }
        // The readers already poll an empty ring before the device starts delivering.
        ASSERT_EQ(Pandora::Instance().StartDevice(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The ten-second deadline keeps a stalled capture from hanging the test. The EXPECT_GE
        // below then reports the shortfall.
        while (bytes < 30000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(Pandora::Instance().Close(), 0);  // readers still reading
        // `done` is set only after Close, so ReadRing calls on a closed array are part of the
        // race.
        done = true;
        for (auto& t : readers) t.join();
        EXPECT_GE(bytes.load(), 30000);
    }
}

// Ten rounds in which a feed thread owns the message queue that Init names. It polls GetData while
// the main thread starts the file device, waits for 20 blocks and stops it. The feed thread goes
// on polling for 5 ms after Stop before it is told to end.
TEST(AudioCaptureConcurrency, WaveInStopWhileTheFeedThreadCollects) {
    testsupport::TempDir dir;
    const std::string wav = dir / "mic.wav";
    platform::WriteWavFile(wav, 1, 16000, testsupport::Tone(440, 16000, 16000));
    // The "file:" prefix selects a WAV file as the waveIn device.
    const testsupport::ScopedEnv wavein("SAYLOOM_WAVEIN", "file:" + wav);
    const testsupport::ScopedEnv scale("SAYLOOM_TIME_SCALE", "0");
    for (int round = 0; round < 10; ++round) {
        ASR::AudioCapute2 cap;
        // The queue is created here and attached by the feed thread. Init receives its id, so the
        // device's notices land where GetData runs.
        const uint32_t feedId = platform::CreateThreadQueue();
        std::atomic<bool> stop{false};
        std::atomic<int> blocks{0};
        std::thread feed([&] {
            platform::AttachThreadQueue(feedId);
            std::vector<char> buf(32000);
            while (!stop) {
                uint32_t got = 0;
                // A return of 1 means a buffer was copied. Anything else backs off for 100 µs
                // before the next poll.
                if (cap.GetData(buf.data(), uint32_t(buf.size()), &got) == 1)
                    ++blocks;
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        // The arguments are thread id, device 0, 16000 Hz, mono, 16 bits and 3200-byte blocks,
        // which is 100 ms at 2 bytes per sample. A return of 1 means success.
        ASSERT_EQ(cap.Init(feedId, 0, 16000, 1, 16, 3200), 1);
        ASSERT_EQ(cap.Start(), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (blocks < 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        cap.Stop();  // the feed thread still polls
        // The pause lets the feed thread run GetData against notices left behind by Stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        feed.join();
        EXPECT_GE(blocks.load(), 20);
    }
}

}  // namespace
