// One producer, one consumer, as the feed and recognition threads use a ring: every byte the
// consumer gets is in sequence, and a gap comes only with an overrun report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/byte_ring.h"

namespace {

TEST(ByteRingConcurrency, ProducerAndConsumerSeeOneSequence) {
    constexpr int32_t kCapacity = 4096;
    constexpr int64_t kTotal = 4 << 20;
    ASR::ByteRing ring(kCapacity);
    std::atomic<bool> done{false};

    std::thread producer([&] {
        std::vector<uint8_t> chunk(1500);
        for (int64_t written = 0; written < kTotal;) {
            const int32_t n = static_cast<int32_t>(
                std::min<int64_t>(static_cast<int64_t>(1 + written % 1499), kTotal - written));
            for (int32_t i = 0; i < n; ++i)
                chunk[static_cast<size_t>(i)] = static_cast<uint8_t>((written + i) % 251);
            ring.Write(chunk.data(), n);
            written += n;
        }
        done = true;
    });

    int64_t position = 0;  // index in the sequence of the next byte expected
    int64_t overruns = 0;
    bool ok = true;
    std::vector<uint8_t> buf(640);
    for (;;) {
        const bool finished = done.load();
        int32_t count = 0;
        const bool overrun = ring.Read(buf.data(), 640, &count);
        if (overrun) ++overruns;
        if (count > 0) {
            // After an overrun the bytes go on from somewhere later; find where from the value.
            if (overrun) {
                while (static_cast<uint8_t>(position % 251) != buf[0]) ++position;
            }
            for (int32_t i = 0; i < count; ++i)
                ok =
                    ok && buf[static_cast<size_t>(i)] == static_cast<uint8_t>((position + i) % 251);
            position += count;
        }
        if (finished && count == 0 && ring.Available() == 0) break;
    }
    producer.join();
    EXPECT_TRUE(ok);
    EXPECT_LE(position, kTotal);
    EXPECT_EQ(ring.Available(), 0);
}

}  // namespace
