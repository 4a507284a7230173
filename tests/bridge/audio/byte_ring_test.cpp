#include "audio/byte_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(int32_t n, uint32_t first = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return v;
}

struct Got {
    bool overrun;
    std::vector<uint8_t> bytes;
};

Got ReadUpTo(ASR::ByteRing& ring, int32_t n) {
    std::vector<uint8_t> out(static_cast<size_t>(n > 0 ? n : 1));
    int32_t count = -1;
    const bool overrun = ring.Read(out.data(), n, &count);
    out.resize(static_cast<size_t>(count));
    return {overrun, out};
}

// Writes `n` bytes continuing the sequence 0, 1, 2, ... (mod 256) from `total`.
void WriteSeq(ASR::ByteRing& ring, int64_t& total, int32_t n) {
    ASSERT_EQ(ring.Write(Bytes(n, static_cast<uint32_t>(total)).data(), n), 0);
    total += n;
}

TEST(ByteRing, Cases) {
    {  // fresh ring: nothing there
        ASR::ByteRing ring(960000);
        EXPECT_EQ(ring.Available(), 0);
        const Got g = ReadUpTo(ring, 640);
        EXPECT_FALSE(g.overrun);
        EXPECT_TRUE(g.bytes.empty());
    }
    {  // 959999 then 2 bytes: the second write wraps, last byte of the buffer and first
        ASR::ByteRing ring(960000);
        int64_t total = 0;
        WriteSeq(ring, total, 959999);
        ReadUpTo(ring, 959999);
        const std::vector<uint8_t> two = {0xAB, 0xCD};
        ring.Write(two.data(), 2);
        total += 2;
        const Got g = ReadUpTo(ring, 10);
        EXPECT_FALSE(g.overrun);
        EXPECT_EQ(g.bytes, two);
        // From there a whole capacity of bytes goes round once more.
        WriteSeq(ring, total, 960000);
        EXPECT_EQ(ReadUpTo(ring, 1).bytes, Bytes(1, 960001));
    }
    {  // a write of exactly the free tail leaves the write position at 0
        ASR::ByteRing ring(100);
        int64_t total = 0;
        WriteSeq(ring, total, 60);
        WriteSeq(ring, total, 40);
        EXPECT_EQ(ReadUpTo(ring, 100).bytes, Bytes(100));
        WriteSeq(ring, total, 10);
        EXPECT_EQ(ReadUpTo(ring, 100).bytes, Bytes(10, 100));
    }
    {  // exactly one capacity ahead: no overrun, the oldest held bytes from the write position
        ASR::ByteRing ring(100);
        int64_t total = 0;
        WriteSeq(ring, total, 30);
        ReadUpTo(ring, 30);
        WriteSeq(ring, total, 100);
        EXPECT_EQ(ring.Available(), 100);
        const Got g = ReadUpTo(ring, 100);
        EXPECT_FALSE(g.overrun);
        EXPECT_EQ(g.bytes, Bytes(100, 30));
    }
    {  // one capacity + 100 ahead: overrun, moved to the oldest held byte
        ASR::ByteRing ring(1000);
        int64_t total = 0;
        WriteSeq(ring, total, 700);
        WriteSeq(ring, total, 400);
        EXPECT_EQ(ring.Available(), 1100);
        const Got g = ReadUpTo(ring, 300);
        EXPECT_TRUE(g.overrun);
        EXPECT_EQ(g.bytes, Bytes(300, 100));
        EXPECT_EQ(ring.Available(), 700);
        const Got next = ReadUpTo(ring, 10);
        EXPECT_FALSE(next.overrun);
        EXPECT_EQ(next.bytes, Bytes(10, 400));
    }
    {  // asking for more than is there copies what is there
        ASR::ByteRing ring(100);
        int64_t total = 0;
        WriteSeq(ring, total, 7);
        EXPECT_EQ(ReadUpTo(ring, 640).bytes, Bytes(7));
    }
    {  // a write of 0 bytes and reads of 0 or fewer change nothing
        ASR::ByteRing ring(100);
        int64_t total = 0;
        WriteSeq(ring, total, 5);
        EXPECT_EQ(ring.Write(nullptr, 0), 0);
        EXPECT_TRUE(ReadUpTo(ring, 0).bytes.empty());
        EXPECT_TRUE(ReadUpTo(ring, -5).bytes.empty());
        EXPECT_EQ(ring.Available(), 5);
        EXPECT_EQ(ReadUpTo(ring, 5).bytes, Bytes(5));
    }
}

TEST(ByteRing, RefusesWhatWouldCorruptIt) {
    ASR::ByteRing ring(100);
    uint8_t b[4] = {};
    EXPECT_EQ(ring.Write(b, -1), -1);
    EXPECT_EQ(ring.Available(), 0);
    for (int32_t capacity : {0, -8}) {
        ASR::ByteRing none(capacity);
        EXPECT_EQ(none.Write(b, 4), -1);
        EXPECT_EQ(none.Available(), 0);
        EXPECT_TRUE(ReadUpTo(none, 4).bytes.empty());
    }
}

TEST(ByteRing, OverlongWriteKeepsItsLastBytes) {
    ASR::ByteRing ring(100);
    int64_t total = 0;
    WriteSeq(ring, total, 30);
    WriteSeq(ring, total, 250);  // bytes 30..279; the last 100 are 180..279
    const Got g = ReadUpTo(ring, 1000);
    EXPECT_TRUE(g.overrun);
    EXPECT_EQ(g.bytes, Bytes(100, 180));
    WriteSeq(ring, total, 5);
    EXPECT_EQ(ReadUpTo(ring, 1000).bytes, Bytes(5, 280));
}

TEST(ByteRing, AgreesWithAReferenceQueue) {
    std::mt19937 rng(12345);
    for (int32_t capacity : {1, 7, 640, 4096}) {
        ASR::ByteRing ring(capacity);
        std::deque<uint8_t> ref;  // what a reader may still get, oldest first
        uint32_t next = 0;
        for (int step = 0; step < 20000; ++step) {
            if (rng() % 2) {
                const int32_t n = static_cast<int32_t>(rng() % (2 * capacity + 2));
                const std::vector<uint8_t> data = Bytes(n, next);
                next += static_cast<uint32_t>(n);
                ASSERT_EQ(ring.Write(data.data(), n), 0);
                ref.insert(ref.end(), data.begin(), data.end());
            } else {
                const int32_t n = static_cast<int32_t>(rng() % (capacity + 3));
                // A read of nothing changes nothing, not even an overrun.
                const bool overrun = n > 0 && ref.size() > static_cast<size_t>(capacity);
                while (n > 0 && ref.size() > static_cast<size_t>(capacity)) ref.pop_front();
                const Got g = ReadUpTo(ring, n);
                ASSERT_EQ(g.overrun, overrun) << "capacity " << capacity << " step " << step;
                const size_t take = std::min(ref.size(), static_cast<size_t>(n));
                ASSERT_EQ(g.bytes, std::vector<uint8_t>(ref.begin(), ref.begin() + take));
                ref.erase(ref.begin(), ref.begin() + static_cast<long>(take));
            }
            // Overwritten bytes still count until a read skips them.
            ASSERT_EQ(ring.Available(), static_cast<int64_t>(ref.size()));
        }
    }
}

}  // namespace
