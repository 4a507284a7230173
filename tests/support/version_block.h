#pragma once
// The version block of a Windows program file, for the stand-ins of client programs.
#include <cstdint>
#include <string>

namespace testsupport {

// The fixed version block a Windows program carries (signature, structure version, then
// the file version's two words), as the updater reads a client's version from its bytes.
inline std::string VersionBlock(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
    std::string bytes;
    auto word = [&bytes](uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    word(0xFEEF04BD);
    word(0x00010000);
    word((uint32_t{major} << 16) | minor);
    word((uint32_t{build} << 16) | revision);
    return bytes;
}

}  // namespace testsupport
