/*
 * Parses the speaker-id reader's hexadecimal text settings into command bytes and the two id byte
 * positions, and sizes its frame buffer. All of it goes through one digit decoder, and none of it
 * touches a port.
 */
#include "speaker_id/speaker_frame.h"

#include <algorithm>
#include <cstdio>

namespace ASR {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::vector<uint8_t> HexToBytes(const std::string& text, std::string* printed) {
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = std::max(HexValue(text[2 * i]), 0);
        const int lo = std::max(HexValue(text[2 * i + 1]), 0);
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
        if (printed) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%X", out[i]);
            *printed += buf;
        }
    }
    return out;
}

bool ParseFlagPositions(const std::string& flags, size_t& high, size_t& low) {
    if (flags.size() < 2) return false;
    const int h = HexValue(flags[0]), l = HexValue(flags[1]);
    // A digit 0 would give position -1, so it is refused along with non-digits; "F" gives position
    // 14.
    if (h < 1 || l < 1) return false;
    high = static_cast<size_t>(h - 1);
    low = static_cast<size_t>(l - 1);
    return true;
}

size_t FrameCapacity(int32_t dataLength) {
    // Clamped, then one byte more: 2000 gives 1024 and a negative length gives 1.
    return static_cast<size_t>(std::clamp<int32_t>(dataLength, 0, 1023)) + 1;
}

}  // namespace ASR
