// The card running on the driver's own thread while sessions read: Close stops the driver and
// gives its buffers back before anything the callback uses is freed, and no callback comes later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "asiodrv/asiodrv.h"
#include "audio/asio_dev.h"

namespace {

// Three rounds open, run and close the same AsioDev while four threads keep calling GetData. Round
// 1 calls Stop before Close, and the other rounds close a running card directly. The delivery
// count is read right after Close and must be unchanged 30 ms later, so no driver callback came
// once Close returned. The readers stop only after that, so they are still reading while the card
// closes.
TEST(AsioDevConcurrency, NoCallbackAfterClose) {
    asiodrv::FileDriverConfig card;
    card.inputs = 4;
    card.tones = {{440, 0.3}, {880, 0.3}, {660, 0.3}, {550, 0.3}};
    // With timeScale 0 the driver delivers without real-time pacing, so the 40 reads arrive
    // quickly.
    card.timeScale = 0;  // as fast as the host takes the halves
    auto counts = std::make_shared<asiodrv::CallCounts>();
    card.counts = counts;
    asiodrv::SetFileDrivers({card});

    Asio::AsioDev dev;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(dev.Init(0), 1);
        for (int ch = 0; ch < 4; ++ch) dev.SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &ch, 4);
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::vector<std::thread> readers;
        for (int ch = 0; ch < 4; ++ch) {
            readers.emplace_back([&, ch] {
                std::vector<char> buf(1280);
                int64_t pos = 0, used = 0;
                while (!stop) {
                    if (dev.GetData(ch, pos, buf.data(), 1280, &used) == 1) {
                        // The next read starts after this one's 1280 bytes, counted from used,
                        // which is the position the data actually came from and may be later than
                        // pos.
                        pos = used + 1280;
                        ++reads;
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        }
        ASSERT_EQ(dev.Start(), 1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reads < 40 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (round == 1) dev.Stop();
        dev.Close();
        const int delivered = asiodrv::CallCount(*counts, asiodrv::Call::kDeliver);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(asiodrv::CallCount(*counts, asiodrv::Call::kDeliver), delivered);
        stop = true;
        for (auto& t : readers) t.join();
        EXPECT_GE(reads.load(), 40);
        // Close leaves the card uninitialised, so the next round's Init(0) succeeds on the same
        // object.
        EXPECT_FALSE(dev.IsInit());
    }
    asiodrv::SetFileDrivers({});
}

}  // namespace
