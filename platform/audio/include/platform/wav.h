// RIFF/WAVE files: a reader that hands out interleaved 16-bit samples whatever the file's PCM
// sample type, and a writer of 16-bit PCM files (fixtures, tests, dumps).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

struct WavFormat {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;  // of the file; the reader always delivers 16
    bool isFloat = false;        // IEEE float samples (format tag 3)
};

class WavReader {
public:
    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // Opens a UTF-8 path. Accepts PCM of 8, 16, 24 or 32 bits, 32/64-bit float and the
    // extensible header with either. False (with a reason in `error`) for anything else.
    bool Open(const std::string& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

    const WavFormat& Format() const { return m_format; }
    uint64_t Frames() const { return m_frames; }
    uint64_t Position() const { return m_pos; }

    // Reads up to `frames` frames as interleaved signed 16-bit samples (channels per frame as
    // in the file). Returns the frames read; 0 at the end of the data or on a read error.
    size_t Read(int16_t* out, size_t frames);
    // Back to the first frame.
    bool Rewind();

private:
    std::FILE* m_file = nullptr;
    WavFormat m_format;
    uint32_t m_bytesPerFrame = 0;
    long m_dataOffset = 0;
    uint64_t m_frames = 0;
    uint64_t m_pos = 0;
    std::vector<unsigned char> m_raw;
};

// A whole file as 16-bit samples (small fixtures). False when it cannot be read.
bool ReadWavFile(const std::string& path, WavFormat* format, std::vector<int16_t>* samples,
                 std::string* error = nullptr);

// Writes 16-bit PCM. The header's sizes are completed by Close (or the destructor).
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path, uint16_t channels, uint32_t sampleRate);
    // `frames` frames of `channels` interleaved samples.
    bool Write(const int16_t* samples, size_t frames);
    bool Close();

private:
    std::FILE* m_file = nullptr;
    uint16_t m_channels = 0;
    uint64_t m_dataBytes = 0;
    bool m_ok = true;
};

bool WriteWavFile(const std::string& path, uint16_t channels, uint32_t sampleRate,
                  const std::vector<int16_t>& samples);

}  // namespace platform
