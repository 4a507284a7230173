#pragma once
// A small writer of stored (uncompressed) zip archives for test fixtures. It writes exactly
// what it is given, so it can also build archives a careful writer would refuse: names with
// "..", absolute names, over-long names, wrong checksums, names in GBK or flagged UTF-8.
// Archives of 65,535 entries or more get a zip64 end record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// General-purpose flag bit 11: the entry's name (and comment) are UTF-8.
constexpr uint16_t kZipUtf8Flag = 0x0800;

// DOS date and time fields as zip entries store them (local time, two-second steps).
uint16_t DosDate(int year, int month, int day);
uint16_t DosTime(int hour, int minute, int second);

struct ZipEntry {
    std::string name;  // stored bytes, separators as given
    std::string data;  // stored uncompressed
    uint16_t flags = 0;
    uint16_t dosDate = DosDate(2020, 1, 2);
    uint16_t dosTime = DosTime(3, 4, 6);
    std::optional<uint32_t> crc;   // stored checksum; the data's real CRC-32 when empty
    std::optional<uint32_t> size;  // declared size; the data's size when empty
    // "Version made by": 20 is MS-DOS; UnixMode() makes it Unix (3 in the high byte).
    uint16_t madeBy = 20;
    std::optional<uint32_t> externalAttr;  // the DOS archive/directory attribute when empty
    std::string centralExtra;              // extra field of the central directory entry

    // Marks the entry as made on Unix with these mode bits (e.g. 0100755).
    ZipEntry& UnixMode(uint32_t mode) {
        madeBy = (3 << 8) | 30;
        externalAttr = mode << 16;
        return *this;
    }
};

class ZipWriter {
public:
    // A file entry. Returns the entry so callers can adjust flags, times or the checksum
    // (the reference holds until the next Add).
    ZipEntry& AddFile(const std::string& name, const std::string& data);
    // A folder entry; a "/" is appended when the name does not end with a separator.
    ZipEntry& AddFolder(const std::string& name);
    ZipEntry& Add(ZipEntry entry);

    // The whole archive: local headers and data, central directory, end record.
    std::string Bytes() const;
    void WriteTo(const std::string& path) const;

private:
    std::vector<ZipEntry> m_entries;
};

uint32_t Crc32(const std::string& bytes);

}  // namespace testsupport
