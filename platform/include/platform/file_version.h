#pragma once
// The file version of a program, as the fixed version block of its version resource holds
// it: the block is found by its signature 0xFEEF04BD at a 4-byte aligned offset of the file,
// followed by the structure version 0x00010000 and the file version's two 32-bit words (at +8
// and +12).
#include <cstdint>
#include <string>

namespace platform {

struct FileVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// False (and `out` untouched) when the file cannot be read or holds no version block.
bool GetFileVersion(const std::string& path, FileVersion& out);

}  // namespace platform
