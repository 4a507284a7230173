/*
 * Finds a picture's declared width and height from its header alone, trying PNG, JPEG, BMP, WebP,
 * PNM and TIFF in that order through one block cache that fills as it is read. Each format reader
 * asks the cache whether a range is present before reading it, so a truncated file makes that
 * reader return false instead of reading past the end. The first reader that returns true supplies
 * the size. The in-memory overload wraps a buffer as the same read callback.
 */
#include "capture/io/picture_header.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <vector>

namespace AVCapture {
namespace {

// The file's bytes as the header readers ask for them: blocks are read on first use and kept, up
// to kMaxHeaderRead bytes. Every reader asks Has (or Is) for a range before it reads in it.
class Bytes {
public:
    // Only a reference to readAt is kept, so the callback must outlive this object, as it does
    // inside PictureHeaderSize.
    Bytes(const ReadAtFn& readAt, uint64_t size) : m_readAt(readAt), m_size(size) {}
    bool Has(uint64_t at, uint64_t n) const {
        // The at check comes first so that m_size - at cannot wrap, and comparing n against that
        // difference keeps at + n from overflowing.
        if (at > m_size || n > m_size - at) return false;
        // An empty range loads nothing, which also keeps at + n - 1 below from underflowing when
        // at is 0.
        if (n == 0) return true;
        // Loads every block the range touches: at 4090 with n 10 spans blocks 0 and 1.
        for (uint64_t block = at / kBlock; block <= (at + n - 1) / kBlock; ++block)
            if (!Load(block)) return false;
        return true;
    }
    bool Is(uint64_t at, const char* text) const {
        const size_t n = std::strlen(text);
        if (!Has(at, n)) return false;
        for (size_t i = 0; i < n; ++i)
            if (U8(at + i) != static_cast<uint8_t>(text[i])) return false;
        return true;
    }
    // Returns 0 instead of failing when the block was never loaded.
    uint8_t U8(uint64_t at) const {
        const std::vector<uint8_t>* block = Block(at / kBlock);
        return block ? (*block)[at % kBlock] : 0;
    }
    // Least significant byte first: 34 12 with n 2 gives 0x1234; n must be at most 4.
    uint32_t Le(uint64_t at, int n) const {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | U8(at + i);
        return v;
    }
    // Most significant byte first: 12 34 gives 0x1234.
    uint32_t Be(uint64_t at, int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | U8(at + i);
        return v;
    }

private:
    static constexpr uint64_t kBlock = 4096;

    // Remembers the last block looked up, so byte-by-byte reads inside one block skip the map
    // search; map nodes do not move, so the pointer stays valid as blocks are added.
    const std::vector<uint8_t>* Block(uint64_t index) const {
        if (m_last && m_lastIndex == index) return m_last;
        const auto it = m_blocks.find(index);
        if (it == m_blocks.end()) return nullptr;
        m_lastIndex = index;
        m_last = &it->second;
        return m_last;
    }
    bool Load(uint64_t index) const {
        if (Block(index)) return true;
        // Every block counts a full kBlock toward kMaxHeaderRead, even a short last one, so a
        // reader walking deep into a file stops at that limit.
        if ((m_blocks.size() + 1) * kBlock > kMaxHeaderRead) return false;
        const uint64_t at = index * kBlock;
        // The last block is cut at the file size: in a 5000-byte file, block 1 holds 904 bytes.
        std::vector<uint8_t> bytes(static_cast<size_t>(std::min(kBlock, m_size - at)));
        // A file that got shorter since its size was taken has no header there.
        if (m_readAt(at, bytes.data(), bytes.size()) != bytes.size()) return false;
        m_blocks.emplace(index, std::move(bytes));
        return true;
    }

    const ReadAtFn& m_readAt;
    const uint64_t m_size;
    mutable std::map<uint64_t, std::vector<uint8_t>> m_blocks;
    mutable uint64_t m_lastIndex = 0;
    mutable const std::vector<uint8_t>* m_last = nullptr;
};

// IHDR must be the first chunk, its type at 12 after the signature and length, with big-endian
// width and height at 16 and 20.
bool Png(const Bytes& b, int64_t* w, int64_t* h) {
    if (!b.Is(0, "\x89PNG\r\n\x1a\n") || !b.Is(12, "IHDR") || !b.Has(16, 8)) return false;
    *w = b.Be(16, 4);
    *h = b.Be(20, 4);
    return true;
}

// The first frame header (SOFn) before the scan.
bool Jpeg(const Bytes& b, int64_t* w, int64_t* h) {
    // Reading begins at 2, on the marker that follows SOI.
    if (!b.Is(0, "\xff\xd8\xff")) return false;
    size_t at = 2;
    while (b.Has(at, 2)) {
        if (b.U8(at) != 0xff) return false;
        const uint8_t marker = b.U8(at + 1);
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
            at += 2;
            continue;
        }
        // Reaching the scan (DA) or the end of the image (D9) before a frame header means no size.
        if (marker == 0xda || marker == 0xd9 || !b.Has(at + 2, 2)) return false;
        const size_t length = b.Be(at + 2, 2);
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // The frame header holds length, precision, then height at at + 5 and width at at + 7.
            if (length < 7 || !b.Has(at + 5, 4)) return false;
            *h = b.Be(at + 5, 2);
            *w = b.Be(at + 7, 2);
            return true;
        }
        if (length < 2) return false;
        // The length counts itself but not the two marker bytes, which is why 2 is added.
        at += 2 + length;
    }
    return false;
}

bool Bmp(const Bytes& b, int64_t* w, int64_t* h) {
    if (!b.Is(0, "BM") || !b.Has(14, 4)) return false;
    if (b.Le(14, 4) == 12) {  // the OS/2 header: 16-bit sizes
        if (!b.Has(18, 4)) return false;
        *w = b.Le(18, 2);
        *h = b.Le(20, 2);
        return true;
    }
    if (!b.Has(18, 8)) return false;
    *w = static_cast<int32_t>(b.Le(18, 4));
    const int64_t rows = static_cast<int32_t>(b.Le(22, 4));
    *h = rows < 0 ? -rows : rows;  // negative: stored top row first
    return true;
}

bool WebP(const Bytes& b, int64_t* w, int64_t* h) {
    if (!b.Is(0, "RIFF") || !b.Is(8, "WEBP")) return false;
    if (b.Is(12, "VP8 ")) {  // lossy: after the frame tag and its start code
        // This also covers both 16-bit sizes at 26 and 28; their top two bits are masked off.
        if (!b.Has(23, 7) || !b.Is(23, "\x9d\x01\x2a")) return false;
        *w = b.Le(26, 2) & 0x3fff;
        *h = b.Le(28, 2) & 0x3fff;
        return true;
    }
    if (b.Is(12, "VP8L")) {  // lossless: 14 bits each, less one
        if (!b.Has(20, 5) || b.U8(20) != 0x2f) return false;
        // Width less one sits in the low 14 bits and height less one in the next 14, so all zeros
        // give 1 x 1.
        const uint32_t bits = b.Le(21, 4);
        *w = (bits & 0x3fff) + 1;
        *h = (bits >> 14 & 0x3fff) + 1;
        return true;
    }
    if (b.Is(12, "VP8X")) {  // extended: the canvas, 24 bits each, less one
        if (!b.Has(24, 6)) return false;
        *w = static_cast<int64_t>(b.Le(24, 3)) + 1;
        *h = static_cast<int64_t>(b.Le(27, 3)) + 1;
        return true;
    }
    return false;
}

// P1 to P6: width and height as decimal text, after white space and comments.
bool Pnm(const Bytes& b, int64_t* w, int64_t* h) {
    if (!b.Has(0, 2) || b.U8(0) != 'P' || b.U8(1) < '1' || b.U8(1) > '6') return false;
    size_t at = 2;
    int64_t* fields[] = {w, h};
    for (int64_t* field : fields) {
        for (;;) {
            if (!b.Has(at, 1)) return false;
            if (b.U8(at) == '#') {
                while (b.Has(at, 1) && b.U8(at) != '\n' && b.U8(at) != '\r') ++at;
            } else if (std::isspace(b.U8(at))) {
                ++at;
            } else {
                break;
            }
        }
        // After skipping, a non-digit means no size; "P6 640 480" gives 640 and 480.
        if (!std::isdigit(b.U8(at))) return false;
        int64_t v = 0;
        // Past 10 digits the size is refused anyway: stop counting there.
        for (int digits = 0; b.Has(at, 1) && std::isdigit(b.U8(at)); ++at, ++digits)
            if (digits < 10) v = v * 10 + (b.U8(at) - '0');
        *field = v;
    }
    return true;
}

// The first directory's width (tag 256) and length (tag 257).
bool Tiff(const Bytes& b, int64_t* w, int64_t* h) {
    if (!b.Has(0, 4)) return false;
    // The byte order mark must be followed by 42 in that same order.
    const bool le = b.Is(0, "II") && b.U8(2) == 42 && b.U8(3) == 0;
    const bool be = b.Is(0, "MM") && b.U8(2) == 0 && b.U8(3) == 42;
    if (!le && !be) return false;
    const auto get = [&](size_t at, int n) { return le ? b.Le(at, n) : b.Be(at, n); };
    if (!b.Has(4, 4)) return false;
    const size_t dir = get(4, 4);
    if (!b.Has(dir, 2)) return false;
    const size_t count = get(dir, 2);
    *w = *h = -1;
    for (size_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each after the 2-byte count, with the value field at offset 8.
        const size_t e = dir + 2 + i * 12;
        if (!b.Has(e, 12)) return false;
        const uint32_t tag = get(e, 2), type = get(e + 2, 2);
        if (tag != 256 && tag != 257) continue;
        int64_t v;
        if (type == 3)  // SHORT, first in the value field
            v = get(e + 8, 2);
        else if (type == 4)  // LONG
            v = get(e + 8, 4);
        else
            return false;
        (tag == 256 ? *w : *h) = v;
    }
    return *w >= 0 && *h >= 0;
}

}  // namespace

bool PictureHeaderSize(const ReadAtFn& readAt, uint64_t size, int64_t* width, int64_t* height) {
    const Bytes b(readAt, size);
    return Png(b, width, height) || Jpeg(b, width, height) || Bmp(b, width, height) ||
           WebP(b, width, height) || Pnm(b, width, height) || Tiff(b, width, height);
}

// The buffer counts as the whole file, and reads are clipped at its end.
bool PictureHeaderSize(const uint8_t* data, size_t size, int64_t* width, int64_t* height) {
    const ReadAtFn inMemory = [&](uint64_t offset, uint8_t* out, size_t n) -> size_t {
        if (offset >= size) return 0;
        n = std::min<uint64_t>(n, size - offset);
        std::memcpy(out, data + offset, n);
        return n;
    };
    return PictureHeaderSize(inMemory, size, width, height);
}

}  // namespace AVCapture
