/*
 * Tests the WAV reader and writer against RIFF bytes built by hand. Le and Wav assemble a file
 * chunk by chunk, so each case sets the format tag, sample width, extensible header and the stray
 * chunks around the format. ReadWavFile must turn every accepted sample type into signed 16-bit
 * samples, WavReader::Open must refuse the others and stay closed, and data shorter than its
 * header claims is cut to whole frames. The writer's output must match the fixture writer byte for
 * byte and read back unchanged.
 */
#include "platform/wav.h"

#include <gtest/gtest.h>

#include <cstring>

#include "temp_dir.h"
#include "tone.h"

namespace {

using testsupport::TempDir;

// Emits the low n bytes of v, least significant first: Le(0x1234, 2) gives the byte 0x34 and then
// 0x12.
std::string Le(uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += char(v >> (8 * i));
    return b;
}

// A WAV file with one format chunk (tag, bits, extra) and the given sample bytes, optionally
// with a chunk before the format and an odd-sized one before the data.
std::string Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                const std::string& data, bool extensible = false, bool extraChunks = false) {
    // The byte rate and block align are derived from the other fields: 2 channels of 16 bits at
    // 16000 Hz give 64000 bytes a second and 4 bytes a frame.
    std::string fmt = Le(extensible ? 0xFFFE : tag, 2) + Le(channels, 2) + Le(rate, 4) +
                      Le(rate * channels * bits / 8, 4) + Le(channels * bits / 8, 2) + Le(bits, 2);
    // With extensible set, the outer tag is the extensible one and the real tag moves into the
    // extension, after its size of 22, the valid bits and a four-byte zero field.
    if (extensible) {
        fmt += Le(22, 2) + Le(bits, 2) + Le(0, 4) + Le(tag, 2) +
               std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVE";
    // A chunk ahead of the format chunk makes the reader skip unknown chunks by their size.
    if (extraChunks) body += "LIST" + Le(4, 4) + "abcd";
    body += "fmt " + Le(uint32_t(fmt.size()), 4) + fmt;
    // A 3-byte chunk carries a pad byte, so the reader must round chunk sizes up to an even count
    // to reach the data chunk.
    if (extraChunks) body += "odd " + Le(3, 4) + "xyz" + std::string(1, '\0');
    body += "data" + Le(uint32_t(data.size()), 4) + data;
    // The RIFF size counts everything after the size field, starting from "WAVE".
    return "RIFF" + Le(uint32_t(body.size()), 4) + body;
}

// Expected values: u8 is offset by 128 and shifted up 8 bits, so 0x80 gives 0, 0xFF gives 127 << 8
// and 0 gives -32768. 24- and 32-bit samples keep their top 16 bits, and floats scale by 32768, so
// 0.5 gives 16384.
TEST(WavReader, DeliversEverySampleTypeAsSigned16) {
    float f[2] = {0.5f, -1.0f};
    std::string floats(reinterpret_cast<char*>(f), 8);
    struct Case {
        const char* name;
        std::string file;
        std::vector<int16_t> want;
    } cases[] = {
        {"u8", Wav(1, 1, 8000, 8, std::string("\x80\xFF\x00", 3)), {0, 127 << 8, -32768}},
        {"s16", Wav(1, 2, 16000, 16, Le(0x1234, 2) + Le(0xFFFF, 2)), {0x1234, -1}},
        {"s24", Wav(1, 1, 48000, 24, std::string("\x00\x34\x12\x00\x00\x80", 6)), {0x1234, -32768}},
        {"s32", Wav(1, 1, 48000, 32, Le(0x12345678, 4)), {0x1234}},
        {"f32", Wav(3, 1, 44100, 32, floats), {16384, -32768}},
        {"extensible s16", Wav(1, 1, 16000, 16, Le(7, 2), true), {7}},
        {"extensible f32", Wav(3, 2, 16000, 32, floats, true), {16384, -32768}},
        {"chunks around", Wav(1, 1, 16000, 16, Le(5, 2) + Le(6, 2), false, true), {5, 6}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(dir / "a.wav", c.file);
        platform::WavFormat format;
        std::vector<int16_t> samples;
        std::string error;
        // The reader's error text is attached to the failure message.
        ASSERT_TRUE(platform::ReadWavFile(dir / "a.wav", &format, &samples, &error)) << error;
        EXPECT_EQ(samples, c.want);
    }
}

// Each file must leave the reader closed: an empty file, a RIFX header, a header with no chunks, a
// tag that is neither PCM nor float, 12-bit samples, and zero channels.
TEST(WavReader, RefusesWhatItCannotRead) {
    TempDir dir;
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not riff", "RIFX" + Le(4, 4) + "WAVE"},
        {"no data", "RIFF" + Le(4, 4) + "WAVE"},
        {"adpcm", Wav(2, 1, 8000, 4, "ab")},
        {"12 bits", Wav(1, 1, 8000, 12, "ab")},
        {"no channels", Wav(1, 0, 8000, 16, "ab")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        testsupport::WriteFile(dir / "b.wav", bytes);
        platform::WavReader r;
        EXPECT_FALSE(r.Open(dir / "b.wav"));
        EXPECT_FALSE(r.IsOpen());
    }
}

// A data size of 16 bytes is 4 stereo 16-bit frames, but only 10 bytes follow, which is 2 whole
// frames and half a frame; the half frame is never delivered.
TEST(WavReader, ShortDataEndsAtTheLastWholeFrameAndRewinds) {
    TempDir dir;
    // The header promises 4 frames, the file holds 2.5.
    std::string file = Wav(1, 2, 16000, 16, Le(1, 2) + Le(2, 2) + Le(3, 2) + Le(4, 2) + Le(5, 2));
    const size_t at = file.find("data") + 4;
    file.replace(at, 4, Le(16, 4));
    testsupport::WriteFile(dir / "c.wav", file);
    platform::WavReader r;
    ASSERT_TRUE(r.Open(dir / "c.wav"));
    EXPECT_EQ(r.Frames(), 2u);
    int16_t buf[8] = {};
    // Read counts frames: asking for 8 returns the 2 that exist, and the next call returns 0 at
    // the end.
    EXPECT_EQ(r.Read(buf, 8), 2u);
    EXPECT_EQ(r.Read(buf, 8), 0u);
    // After a rewind, one frame reads back the first frame's two samples, 1 and 2.
    ASSERT_TRUE(r.Rewind());
    EXPECT_EQ(r.Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
}

// 1000 stereo frames are written in calls of 600 and 400 frames; the second call starts at sample
// 1200 because each frame holds two interleaved samples. A duration of 1000 / 16000 s has the
// fixture write the same 1000 frames.
TEST(WavWriter, WritesWhatTheReaderAndAnOutsideReaderAgreeOn) {
    TempDir dir;
    const std::vector<int16_t> a = testsupport::Tone(440, 16000, 1000);
    const std::vector<int16_t> b = testsupport::Tone(1000, 16000, 1000);
    platform::WavWriter w;
    ASSERT_TRUE(w.Open(dir / "w.wav", 2, 16000));
    const std::vector<int16_t> both = testsupport::Interleave({a, b});
    ASSERT_TRUE(w.Write(both.data(), 600));
    ASSERT_TRUE(w.Write(both.data() + 1200, 400));
    ASSERT_TRUE(w.Close());
    // Byte for byte what the fixture writer makes of the same tones.
    testsupport::WriteToneWav(dir / "ref.wav", {440, 1000}, 16000, 1000 / 16000.0);
    EXPECT_EQ(testsupport::ReadFile(dir / "w.wav"), testsupport::ReadFile(dir / "ref.wav"));
    platform::WavFormat format;
    std::vector<int16_t> back;
    ASSERT_TRUE(platform::ReadWavFile(dir / "w.wav", &format, &back));
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleRate, 16000u);
    EXPECT_EQ(back, both);
}

}  // namespace
