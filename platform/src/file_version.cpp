/*
 * Reads four 16-bit version numbers from a file by mapping it read-only, searching for a fixed
 * four-byte signature and taking the two little-endian 32-bit words at offsets 8 and 12 after it.
 */
#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool GetFileVersion(const std::string& path, FileVersion& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Files shorter than 16 bytes are refused before mapping, since they cannot hold the signature
    // and both words.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) {
        ::close(fd);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The descriptor is closed right after mmap; the mapping stays valid until munmap.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;

    static const unsigned char kSignature[4] = {0xBD, 0x04, 0xEF, 0xFE};
    const auto* bytes = static_cast<const unsigned char*>(map);
    bool found = false;
    const void* hit = ::memmem(bytes, size, kSignature, sizeof(kSignature));
    if (hit) {
        size_t at = static_cast<size_t>(static_cast<const unsigned char*>(hit) - bytes);
        // Only the first match counts: if it sits too near the end to hold both words, the result
        // is false even when a later match would fit.
        if (at + 16 <= size) {
            uint32_t ms = ReadLe32(bytes + at + 8);
            uint32_t ls = ReadLe32(bytes + at + 12);
            found = true;
            // The high half of each word comes first, so a first word of 0x00020003 gives 2 and
            // then 3.
            out = FileVersion{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
                              static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)};
        }
    }
    ::munmap(map, size);
    return found;
}

}  // namespace platform
