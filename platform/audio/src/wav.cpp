/*
 * Reads and writes RIFF/WAVE. WavReader::Open walks the chunks, keeps the format from the fmt
 * chunk and stops at the data chunk. There it checks the sample type and block alignment and
 * records where the data starts and how many whole frames it holds. Read converts raw samples of
 * any accepted width to 16 bits, and Rewind seeks back to the data start. WavWriter writes a
 * 44-byte header with zero sizes and appends samples, and Close patches the two size fields.
 */
#include "platform/wav.h"

#include <cmath>
#include <cstring>

namespace platform {

namespace {

uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool Fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
}

// NaN gives 0. Other values scale by 32768 and saturate, so 1.0 gives 32767 and -1.0 gives -32768.
int16_t FromFloat(double v) {
    if (!(v == v)) return 0;  // NaN
    const double s = std::lround(v * 32768.0);
    if (s > 32767) return 32767;
    if (s < -32768) return -32768;
    return int16_t(s);
}

}  // namespace

WavReader::~WavReader() { Close(); }

// Also resets the format and counts, so a failed Open leaves an empty reader.
void WavReader::Close() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_format = {};
    m_frames = m_pos = 0;
}

bool WavReader::Open(const std::string& path, std::string* error) {
    Close();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Fail(error, "cannot open the file");
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        std::fclose(f);
        return Fail(error, "not a RIFF/WAVE file");
    }
    bool haveFormat = false;
    uint16_t tag = 0;
    WavFormat fmt;
    uint16_t blockAlign = 0;
    for (;;) {
        unsigned char head[8];
        if (std::fread(head, 1, 8, f) != 8) {
            std::fclose(f);
            return Fail(error, "no data chunk");
        }
        const uint32_t size = Le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // The body is read into a 1024-byte buffer, so larger fmt chunks are refused.
            if (size < 16 || size > 1024) {
                std::fclose(f);
                return Fail(error, "bad format chunk");
            }
            unsigned char body[1024];
            // RIFF pads odd chunks to an even size; the pad byte is consumed here.
            if (std::fread(body, 1, size, f) != size || ((size & 1) && std::fgetc(f) == EOF)) {
                std::fclose(f);
                return Fail(error, "short format chunk");
            }
            tag = Le16(body);
            fmt.channels = Le16(body + 2);
            fmt.sampleRate = Le32(body + 4);
            blockAlign = Le16(body + 12);
            fmt.bitsPerSample = Le16(body + 14);
            if (tag == 0xFFFE) {  // extensible: the sub-format's first two bytes are the tag
                if (size < 40) {
                    std::fclose(f);
                    return Fail(error, "bad extensible format chunk");
                }
                tag = Le16(body + 24);
            }
            haveFormat = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            // The fmt chunk must come first, because the frame count of the data depends on its
            // block alignment.
            if (!haveFormat) {
                std::fclose(f);
                return Fail(error, "data before format");
            }
            const bool pcm = tag == 1 && (fmt.bitsPerSample == 8 || fmt.bitsPerSample == 16 ||
                                          fmt.bitsPerSample == 24 || fmt.bitsPerSample == 32);
            const bool flt = tag == 3 && (fmt.bitsPerSample == 32 || fmt.bitsPerSample == 64);
            if (!pcm && !flt) {
                std::fclose(f);
                return Fail(error, "unsupported sample format");
            }
            if (fmt.channels == 0 || fmt.channels > 64 || fmt.sampleRate == 0 ||
                blockAlign != fmt.channels * (fmt.bitsPerSample / 8)) {
                std::fclose(f);
                return Fail(error, "inconsistent format");
            }
            fmt.isFloat = flt;
            m_file = f;
            m_format = fmt;
            m_bytesPerFrame = blockAlign;
            // The file stays open at the first data byte, which Rewind returns to.
            m_dataOffset = std::ftell(f);
            // A streamed file may carry 0 or 0xFFFFFFFF: then the data runs to the end.
            uint64_t bytes = size;
            std::fseek(f, 0, SEEK_END);
            const long end = std::ftell(f);
            std::fseek(f, m_dataOffset, SEEK_SET);
            const uint64_t avail = end > m_dataOffset ? uint64_t(end - m_dataOffset) : 0;
            // A size that runs past the end of the file is also cut to what is there.
            if (bytes == 0 || bytes > avail) bytes = avail;
            m_frames = bytes / m_bytesPerFrame;
            m_pos = 0;
            return true;
        } else {
            if (std::fseek(f, long(size) + long(size & 1), SEEK_CUR) != 0) {
                std::fclose(f);
                return Fail(error, "truncated chunk");
            }
        }
    }
}

size_t WavReader::Read(int16_t* out, size_t frames) {
    if (!m_file || m_pos >= m_frames) return 0;
    if (frames > m_frames - m_pos) frames = size_t(m_frames - m_pos);
    const size_t bytes = frames * m_bytesPerFrame;
    m_raw.resize(bytes);
    // A partial trailing frame is not counted.
    const size_t got = std::fread(m_raw.data(), 1, bytes, m_file) / m_bytesPerFrame;
    const size_t n = got * m_format.channels;
    const unsigned char* p = m_raw.data();
    // Float formats switch on the negated width, so 32-bit float and 32-bit PCM take different
    // cases.
    switch (m_format.isFloat ? -m_format.bitsPerSample : m_format.bitsPerSample) {
    case 8:
        // 8-bit samples are unsigned around 128: 0 gives -32768, 128 gives 0, 255 gives 32512.
        for (size_t i = 0; i < n; ++i) out[i] = int16_t((int(p[i]) - 128) * 256);
        break;
    case 16:
        for (size_t i = 0; i < n; ++i) out[i] = int16_t(Le16(p + 2 * i));
        break;
    case 24:
        // Keeps the top two of the three bytes and drops the low byte.
        for (size_t i = 0; i < n; ++i) out[i] = int16_t(Le16(p + 3 * i + 1));
        break;
    case 32:
        // Keeps the high 16 bits and truncates the rest.
        for (size_t i = 0; i < n; ++i) out[i] = int16_t(Le32(p + 4 * i) >> 16);
        break;
    case -32:
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = Le32(p + 4 * i);
            float v;
            std::memcpy(&v, &u, 4);
            out[i] = FromFloat(v);
        }
        break;
    case -64:
        for (size_t i = 0; i < n; ++i) {
            const uint64_t u = uint64_t(Le32(p + 8 * i)) | (uint64_t(Le32(p + 8 * i + 4)) << 32);
            double v;
            std::memcpy(&v, &u, 8);
            out[i] = FromFloat(v);
        }
        break;
    }
    m_pos += got;
    if (got < frames) m_frames = m_pos;  // the file was shorter than its header said
    return got;
}

bool WavReader::Rewind() {
    if (!m_file) return false;
    m_pos = 0;
    // Only the position is reset; m_frames keeps any shortening that Read found.
    return std::fseek(m_file, m_dataOffset, SEEK_SET) == 0;
}

bool ReadWavFile(const std::string& path, WavFormat* format, std::vector<int16_t>* samples,
                 std::string* error) {
    WavReader r;
    if (!r.Open(path, error)) return false;
    if (format) *format = r.Format();
    if (samples) {
        // One Read of all frames; a short file leaves the vector trimmed to what was read.
        samples->assign(size_t(r.Frames()) * r.Format().channels, 0);
        const size_t got = r.Read(samples->data(), size_t(r.Frames()));
        samples->resize(got * r.Format().channels);
    }
    return true;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, uint16_t channels, uint32_t sampleRate) {
    Close();
    if (channels == 0) return false;
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) return false;
    m_channels = channels;
    m_dataBytes = 0;
    m_ok = true;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    // Placeholders for an empty data chunk: the RIFF size 36 counts the header after its first 8
    // bytes, and the data size is 0. Close writes the real values.
    Put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, channels);
    Put32(h + 24, sampleRate);
    // Byte rate and block align for 2-byte samples: 44100 Hz stereo gives 176400 and 4.
    Put32(h + 28, sampleRate * channels * 2);
    Put16(h + 32, uint16_t(channels * 2));
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, 0);
    m_ok = std::fwrite(h, 1, 44, m_file) == 44;
    return m_ok;
}

bool WavWriter::Write(const int16_t* samples, size_t frames) {
    if (!m_file) return false;
    const size_t n = frames * m_channels;
    std::vector<unsigned char> b(n * 2);
    for (size_t i = 0; i < n; ++i) Put16(&b[2 * i], uint16_t(samples[i]));
    // A failed write is remembered in m_ok and reported again by Close.
    if (std::fwrite(b.data(), 1, b.size(), m_file) != b.size()) m_ok = false;
    m_dataBytes += b.size();
    return m_ok;
}

bool WavWriter::Close() {
    if (!m_file) return false;
    unsigned char v[4];
    const uint32_t data = m_dataBytes > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(m_dataBytes);
    Put32(v, data + 36);
    bool ok = m_ok && std::fseek(m_file, 4, SEEK_SET) == 0 && std::fwrite(v, 1, 4, m_file) == 4;
    Put32(v, data);
    ok = ok && std::fseek(m_file, 40, SEEK_SET) == 0 && std::fwrite(v, 1, 4, m_file) == 4;
    // The file is closed whatever happened before, and Close returns false if any write, seek or
    // the close itself failed.
    ok = std::fclose(m_file) == 0 && ok;
    m_file = nullptr;
    return ok;
}

bool WriteWavFile(const std::string& path, uint16_t channels, uint32_t sampleRate,
                  const std::vector<int16_t>& samples) {
    WavWriter w;
    if (!w.Open(path, channels, sampleRate)) return false;
    // On a failed write the writer's destructor still closes the file and patches its header.
    if (!w.Write(samples.data(), samples.size() / channels)) return false;
    return w.Close();
}

}  // namespace platform
