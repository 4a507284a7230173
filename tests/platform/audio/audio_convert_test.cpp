/*
 * Tests AudioConverter's channel mixing, resampling to 16 kHz and its refusal of impossible
 * formats. Input comes from generated tones, and the helpers check frequency, level and
 * continuity. ConvertInBlocks feeds input in fixed-size frame blocks, so any state the converter
 * keeps between calls is exercised.
 */
#include "platform/audio_convert.h"

#include <gtest/gtest.h>

#include "tone.h"

namespace {

using testsupport::Channel;
using testsupport::Interleave;
using testsupport::Tone;

std::vector<int16_t> ConvertInBlocks(platform::AudioConverter& c, const std::vector<int16_t>& in,
                                     size_t block) {
    std::vector<int16_t> out;
    const size_t frames = in.size() / size_t(c.InChannels());
    // The last block is shorter. For example, 96000 input frames at 441 per block give 217 full
    // blocks and a final one of 303 frames.
    for (size_t f = 0; f < frames; f += block)
        c.Convert(in.data() + f * c.InChannels(), std::min(block, frames - f), &out);
    return out;
}

TEST(AudioConverter, MixesChannelsAsTheAudioEngineDoes) {
    const auto a = Tone(440, 16000, 1600), b = Tone(1000, 16000, 1600);
    platform::AudioConverter down, up, same;
    ASSERT_TRUE(down.Init(2, 16000, 1, 16000));
    ASSERT_TRUE(up.Init(1, 16000, 2, 16000));
    ASSERT_TRUE(same.Init(2, 16000, 2, 16000));
    std::vector<int16_t> mono;
    const auto both = Interleave({a, b});
    down.Convert(both.data(), 1600, &mono);
    ASSERT_EQ(mono.size(), 1600u);
    // Downmixing averages the two channels; the tolerance of 1 allows for rounding to int16.
    for (size_t i = 0; i < mono.size(); ++i) ASSERT_NEAR(mono[i], (a[i] + b[i]) / 2.0, 1.0) << i;
    std::vector<int16_t> stereo;
    up.Convert(a.data(), 1600, &stereo);
    EXPECT_EQ(Channel(stereo, 2, 0), a);
    EXPECT_EQ(Channel(stereo, 2, 1), a);
    std::vector<int16_t> copy;
    same.Convert(both.data(), 1600, &copy);
    EXPECT_EQ(copy, both);
}

TEST(AudioConverter, ResamplesTo16kKeepingTheToneAndItsContinuity) {
    for (int rate : {44100, 48000, 8000}) {
        SCOPED_TRACE(rate);
        for (int channels : {1, 2}) {
            platform::AudioConverter c;
            // Each case changes both the channel count (2 to 1, or 1 to 2) and the rate. Two
            // seconds of input must come out as about 32000 frames at 16 kHz.
            ASSERT_TRUE(c.Init(channels, rate, channels == 2 ? 1 : 2, 16000));
            std::vector<std::vector<int16_t>> in(size_t(channels),
                                                 Tone(1000, rate, size_t(rate) * 2));
            // Blocks of odd sizes: nothing may be lost or doubled between calls.
            const auto out = ConvertInBlocks(c, Interleave(in), 441);
            const int outChannels = c.OutChannels();
            const auto first = Channel(out, outChannels, 0);
            EXPECT_NEAR(double(first.size()), 32000.0, 64.0);
            // Drops 200 samples at each end, where the resampler has not yet settled or has been
            // cut off.
            const std::vector<int16_t> settled(first.begin() + 200, first.end() - 200);
            EXPECT_NEAR(testsupport::EstimateFrequency(settled, 16000), 1000.0, 1.0);
            EXPECT_NEAR(testsupport::ToneLevel(settled, 1000, 16000), 8000.0, 400.0);
            EXPECT_TRUE(testsupport::Breaks(settled, 1000, 16000).empty());
            if (outChannels == 2) {
                // An upmixed stream must carry the same samples on both channels.
                EXPECT_EQ(Channel(out, 2, 1), first);
            }
        }
    }
}

TEST(AudioConverter, RefusesImpossibleFormats) {
    platform::AudioConverter c;
    // Zero input channels, 65 output channels, a zero input rate and a 999 Hz output rate must all
    // be rejected.
    EXPECT_FALSE(c.Init(0, 16000, 1, 16000));
    EXPECT_FALSE(c.Init(1, 16000, 65, 16000));
    EXPECT_FALSE(c.Init(1, 0, 1, 16000));
    EXPECT_FALSE(c.Init(1, 16000, 1, 999));
    std::vector<int16_t> out;
    const int16_t x[2] = {1, 2};
    c.Convert(x, 1, &out);  // not set up: nothing, no crash
    EXPECT_TRUE(out.empty());
}

}  // namespace
