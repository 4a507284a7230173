/*
 * Table tests of the speaker-frame helpers: hex command text to bytes and their printed form, two
 * flag digits to zero-based frame positions, the clamped frame capacity, and the id read from two
 * kept bytes.
 */
#include "speaker_id/speaker_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Digits are read in pairs and a trailing odd digit is dropped. A non-hex digit counts as 0, so
// "1G" gives 0x10. The printed form shows each byte in hex with no leading zero, so 0A prints as A
// and 00 as 0.
TEST(HexToBytes, Table) {
    using B = std::vector<uint8_t>;
    struct Case {
        const char* text;
        B bytes;
        const char* printed;
    };
    const Case
        cases[] =
            {
                {"C30A1F", B{0xC3, 0x0A, 0x1F}, "C3A1F"},
                {"C3D", B{0xC3}, "C3"},
                {"", B{}, ""},
                {"ff00", B{0xFF, 0x00}, "FF0"},
                {"zz1G", B{0x00, 0x10}, "010"},  // not hexadecimal: counts 0
            };
    for (const Case& c : cases) {
        std::string printed;
        EXPECT_EQ(ASR::HexToBytes(c.text, &printed), c.bytes) << c.text;
        EXPECT_EQ(printed, c.printed) << c.text;
    }
}

// Each of the first two characters is a hex digit naming a one-based position, stored zero-based,
// so "26" gives 1 and 5. A 0 digit, fewer than two characters or a non-hex character is refused,
// and text after the two digits is ignored.
TEST(FlagPositions, Table) {
    struct Case {
        const char* flags;
        bool ok;
        size_t high, low;
    };
    const Case cases[] = {
        {"26", true, 1, 5},  {"A1", true, 9, 0},  {"fF", true, 14, 14}, {"26x", true, 1, 5},
        {"06", false, 0, 0}, {"2", false, 0, 0},  {"", false, 0, 0},    {"2G", false, 0, 0},
        {" 2", false, 0, 0}, {"-1", false, 0, 0},
    };
    for (const Case& c : cases) {
        size_t high = 99, low = 99;
        ASSERT_EQ(ASR::ParseFlagPositions(c.flags, high, low), c.ok) << c.flags;
        if (!c.ok) continue;
        EXPECT_EQ(high, c.high) << c.flags;
        EXPECT_EQ(low, c.low) << c.flags;
    }
}

TEST(SpeakerFrame, CapacityClampedAndIdsFromPositions) {
    // Capacity is the length plus one, kept between 1 and 1024: 11 gives 12, and zero, negative or
    // huge lengths are clamped.
    EXPECT_EQ(ASR::FrameCapacity(11), 12u);
    EXPECT_EQ(ASR::FrameCapacity(0), 1u);
    EXPECT_EQ(ASR::FrameCapacity(-5), 1u);
    EXPECT_EQ(ASR::FrameCapacity(100000), 1024u);
    EXPECT_EQ(ASR::FrameCapacity(INT32_MIN), 1u);

    ASR::SpeakerFrame frame(ASR::FrameCapacity(11));
    for (int b = 1; b <= 11; ++b) frame.Add(static_cast<uint8_t>(b));
    uint16_t id = 0;
    // Bytes 01..0B sit at indexes 0..10, so high 1 and low 5 pick 02 and 06, which gives 0x0206.
    ASSERT_TRUE(frame.Id(1, 5, id));
    EXPECT_EQ(id, 0x0206);
    ASSERT_TRUE(frame.Id(9, 0, id));  // flags "A1"
    EXPECT_EQ(id, 0x0A01);
    EXPECT_FALSE(frame.Id(12, 0, id));  // past what came

    // A capacity of 3 keeps only the first three of the 5000 added bytes, so position 5 lies
    // outside the frame.
    ASR::SpeakerFrame small(3);
    for (int b = 0; b < 5000; ++b) small.Add(static_cast<uint8_t>(b));
    EXPECT_EQ(small.Bytes(), (std::vector<uint8_t>{0, 1, 2}));  // the burst's first bytes
    EXPECT_FALSE(small.Id(1, 5, id));
}

}  // namespace
