#include "audio/byte_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(int32_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return v;
}

TEST(ByteRing, FreshRingIsEmpty) {
    ASR::ByteRing ring(960000);
    EXPECT_EQ(ring.Available(), 0);
    std::vector<uint8_t> out(640);
    int32_t count = -1;
    EXPECT_FALSE(ring.Read(out.data(), 640, &count));
    EXPECT_EQ(count, 0);
}

}  // namespace
