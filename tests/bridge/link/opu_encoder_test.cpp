// The Opus encoder stand-in: raw packets of at most 320 bytes that a plain libopus decoder
// turns back into the frame; what it refuses.
#include "opu_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

namespace {

// The k-th 20 ms frame (320 samples at 16 kHz) of one continuous 700 Hz tone; the phase runs on
// across k, so consecutive frames join without a jump.
std::vector<int16_t> Frame(int k) {
    std::vector<int16_t> s(320);
    for (int i = 0; i < 320; ++i)
        s[i] = int16_t(9000 * std::sin(2 * M_PI * 700 * (k * 320 + i) / 16000.0));
    return s;
}

TEST(OpuEncoderTest, PacketsAreSmallAndDecode) {
    int err = -1;
    OpuEncoder* enc = createOpuEncoder(16000, &err);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(err, 0);
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    for (int k = 0; k < 50; ++k) {
        const auto pcm = Frame(k);
        unsigned char out[4000];
        // The length is in bytes: 640 is 320 samples of two bytes. The 4000-byte buffer means the
        // 320-byte limit checked below comes from the encoder, not from the room it is given.
        const int n = opuEncoder(enc, pcm.data(), 640, out, sizeof out);  // room beyond 320
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 320);
        int16_t back[960];
        // opus_decode returns samples per channel, so 320 means each packet decodes back to
        // exactly one frame.
        EXPECT_EQ(opus_decode(dec, out, n, back, 960, 0), 320);
    }
    opus_decoder_destroy(dec);
    destroyOpuEncoder(enc);
}

TEST(OpuEncoderTest, RefusesWhatIsNotOneFrame) {
    int err = 0;
    OpuEncoder* enc = createOpuEncoder(16000, &err);
    ASSERT_NE(enc, nullptr);
    const auto pcm = Frame(0);
    unsigned char out[320];
    // 638 bytes is 319 samples, one short of a frame.
    EXPECT_LT(opuEncoder(enc, pcm.data(), 638, out, sizeof out), 0);
    EXPECT_LT(opuEncoder(enc, nullptr, 640, out, sizeof out), 0);
    EXPECT_LT(opuEncoder(enc, pcm.data(), 640, nullptr, sizeof out), 0);
    EXPECT_LT(opuEncoder(nullptr, pcm.data(), 640, out, sizeof out), 0);
    EXPECT_LT(opuEncoder(enc, pcm.data(), 640, out, 0), 0);
    destroyOpuEncoder(enc);
    // Destroying a null encoder is accepted.
    destroyOpuEncoder(nullptr);
    EXPECT_EQ(createOpuEncoder(44100, &err), nullptr);  // not an Opus rate
    EXPECT_NE(err, 0);
}

}  // namespace
