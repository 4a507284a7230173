/*
 * Turns a list of ZipEntry records into a stored (method 0) zip archive, either as bytes or as a
 * file. AddFile, AddFolder and Add only append to m_entries. Bytes then makes one pass: it writes
 * each local header and its data to the output and at the same time builds the central directory
 * in a second buffer. It appends that directory, and finishes with the end record, with zip64
 * records in front of it when the entry count needs them. The optional crc, size and externalAttr
 * are written as given; when empty, they are derived from the data and the name.
 */
#include "zip_writer.h"

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Every field is little-endian; the wider writers emit their low half first.
void Put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

uint16_t DosDate(int year, int month, int day) {
    // Year minus 1980 goes in bits 9-15, the month in bits 5-8 and the day in bits 0-4.
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

uint16_t DosTime(int hour, int minute, int second) {
    // The hour goes in bits 11-15, the minute in bits 5-10 and half the seconds in bits 0-4:
    // 13:30:59 packs to 26624 + 960 + 29 = 27613.
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // Bitwise CRC-32 over the reflected polynomial. 0u - (crc & 1u) is all ones when the low
        // bit is set and zero otherwise, so the XOR needs no branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

ZipEntry& ZipWriter::AddFile(const std::string& name, const std::string& data) {
    ZipEntry e;
    e.name = name;
    e.data = data;
    return Add(std::move(e));
}

ZipEntry& ZipWriter::AddFolder(const std::string& name) {
    ZipEntry e;
    e.name = name;
    // A trailing backslash also counts as a separator and is left as it is; an empty name becomes
    // "/".
    if (e.name.empty() || (e.name.back() != '/' && e.name.back() != '\\')) e.name += '/';
    return Add(std::move(e));
}

ZipEntry& ZipWriter::Add(ZipEntry entry) {
    m_entries.push_back(std::move(entry));
    // The returned reference points into the vector, so a later push_back can move the entry it
    // refers to.
    return m_entries.back();
}

std::string ZipWriter::Bytes() const {
    std::string out;
    std::string central;
    for (const ZipEntry& e : m_entries) {
        // This is the output length before the entry's local header; the central record written
        // below points back to it.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        // A given crc or size is declared even when it does not match the data, and the data bytes
        // are still written in full.
        const uint32_t crc = e.crc ? *e.crc : Crc32(e.data);
        const uint32_t size = e.size ? *e.size : static_cast<uint32_t>(e.data.size());
        const uint32_t nameLen = static_cast<uint32_t>(e.name.size());

        Put32(out, 0x04034b50);
        Put16(out, 10);  // version needed
        Put16(out, e.flags);
        Put16(out, 0);  // stored
        Put16(out, e.dosTime);
        Put16(out, e.dosDate);
        Put32(out, crc);
        // The compressed and uncompressed sizes are equal because the data is stored as is.
        Put32(out, size);
        Put32(out, size);
        Put16(out, nameLen);
        Put16(out, 0);  // extra
        out += e.name;
        out += e.data;

        Put32(central, 0x02014b50);
        Put16(central, e.madeBy);
        Put16(central, 10);
        Put16(central, e.flags);
        Put16(central, 0);
        Put16(central, e.dosTime);
        Put16(central, e.dosDate);
        Put32(central, crc);
        Put32(central, size);
        Put32(central, size);
        Put16(central, nameLen);
        // Only the central record carries the extra field; the local header always declares none.
        Put16(central, static_cast<uint32_t>(e.centralExtra.size()));
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        const bool folder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        // Without a given value, names ending in a separator get the DOS directory attribute and
        // all other names get the archive attribute.
        Put32(central, e.externalAttr ? *e.externalAttr : folder ? 0x10 : 0x20);
        Put32(central, offset);
        central += e.name;
        central += e.centralExtra;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    // More entries than the end record's 16-bit counts hold: the zip64 end record and its
    // locator carry the real count, the end record says 0xFFFF.
    const bool zip64 = m_entries.size() >= 0xFFFF;
    if (zip64) {
        const uint64_t zip64End = out.size();
        Put32(out, 0x06064b50);
        // 44 counts the rest of the record after the signature and this field: 2+2+4+4+8+8+8+8.
        Put64(out, 44);  // size of the rest of this record
        Put16(out, 45);  // made by
        Put16(out, 45);  // needed
        Put32(out, 0);   // this disk
        Put32(out, 0);   // disk of the central directory
        Put64(out, m_entries.size());
        Put64(out, m_entries.size());
        Put64(out, central.size());
        Put64(out, centralOffset);
        // The locator comes right after the zip64 end record and holds that record's offset, so a
        // reader can find it by working back from the end.
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, zip64End);
        Put32(out, 1);  // disks
    }
    // Below 0xFFFF entries the counts are written directly.
    const uint32_t count = zip64 ? 0xFFFF : static_cast<uint32_t>(m_entries.size());
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, count);
    Put16(out, count);
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);  // comment
    return out;
}

void ZipWriter::WriteTo(const std::string& path) const {
    // The whole archive is built before the file is opened, and trunc drops any earlier contents.
    const std::string bytes = Bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
