// The pieces of the serial speaker-id reader that hold no port: the command text, the id
// positions and the frame buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ASR {

// Pairs of hexadecimal digits to bytes ("C30A1F" gives C3 0A 1F); a last unpaired digit is
// ignored and a character that is no hexadecimal digit counts 0. `printed` receives each
// byte as "%X" (upper case, no leading zero, no separator).
std::vector<uint8_t> HexToBytes(const std::string& text, std::string* printed = nullptr);

// The 0-based frame positions of the id's high and low byte, from the two hexadecimal
// digits of the flag text (1-based positions, 1 to F). False when the text has no such two
// digits: then no frame yields an id.
bool ParseFlagPositions(const std::string& flags, size_t& high, size_t& low);

// The frame buffer: 数据长度 + 1 bytes, with the length clamped to what the driver queue can
// hold in one burst (0 to 1023), whatever the INI says.
size_t FrameCapacity(int32_t dataLength);

// Bytes read back to back; bytes past the capacity are dropped, never stored.
class SpeakerFrame {
public:
    explicit SpeakerFrame(size_t capacity) : m_capacity(capacity) { m_bytes.reserve(capacity); }
    void Add(uint8_t byte) {
        if (m_bytes.size() < m_capacity) m_bytes.push_back(byte);
    }
    bool Empty() const { return m_bytes.empty(); }
    void Clear() { m_bytes.clear(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // The id at the two positions; false when the frame is too short for them.
    bool Id(size_t high, size_t low, uint16_t& id) const {
        if (high >= m_bytes.size() || low >= m_bytes.size()) return false;
        id = static_cast<uint16_t>((m_bytes[high] << 8) | m_bytes[low]);
        return true;
    }

private:
    size_t m_capacity;
    std::vector<uint8_t> m_bytes;
};

}  // namespace ASR
