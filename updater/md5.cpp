/*
 * Computes MD5 digests incrementally: raw bytes, a C file or an istream are fed through a 64-byte
 * buffer into ProcessBlocks, which folds each full block into the four-word state while m_count
 * tracks the length in bits. finalize pads the input, appends the bit count and stores the state
 * as the 16-byte digest. After that, update and finalize only report to stderr. The file and
 * stream paths flag read errors, which make hex_digest return empty text.
 */
#include "updater/md5.h"

#include <cstring>
#include <vector>

namespace {

// Larger than stdio's buffer, so fread reads straight into it.
constexpr size_t kReadPiece = 64 * 1024;

// Every call here passes s between 4 and 23, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Reads four bytes as a little-endian word, as MD5 requires. Little-endian hosts use memcpy, which
// avoids an unaligned access; other hosts assemble the word by shifts. Example: bytes 01 02 03 04
// give 0x04030201.
inline uint32_t Load32(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
#else
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
#endif
}

// Writes the word least significant byte first, the inverse of Load32; it is used for the length
// field and the digest.
inline void Store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The four auxiliary functions of RFC 1321, in forms with fewer dependent operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// (x & z) + (y & ~z) equals (x & z) | (y & ~z), because the two terms never share a set bit, so
// the addition cannot carry.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) + (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Expands to two statements, so each use must stand at statement level, as in ProcessBlocks.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = Rotl(a, s) + b;

// Misuse is only written to stderr; the calling method then returns without changing the digest.
void Report(const char* line) {
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
}

}  // namespace

MD5::MD5() : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_buffer{}, m_digest{} {}

// The file is moved into update, whose parameter closes it before finalize runs.
MD5::MD5(File file) : MD5() {
    update(std::move(file));
    finalize();
}

MD5::MD5(const unsigned char* string) : MD5() {
    // strlen stops at the first zero byte, so neither the terminator nor anything after it is
    // hashed.
    update(string, std::strlen(reinterpret_cast<const char*>(string)));
    finalize();
}

MD5::MD5(std::istream& stream) : MD5() {
    update(stream);
    finalize();
}

void MD5::update(const unsigned char* input, size_t length) {
    if (m_finalized) {
        Report("MD5::update:  Can't update a finalized digest!");
        return;
    }
    // Empty input leaves the count and buffer untouched.
    if (length == 0) return;
    // index is the number of bytes waiting in m_buffer (bytes hashed mod 64). Example: after 70
    // bytes index is 6. Adding 100 bytes copies 58 to complete and process the buffer, leaves no
    // whole block, and keeps the other 42 bytes in the buffer.
    size_t index = static_cast<size_t>((m_count >> 3) & 63);
    m_count += static_cast<uint64_t>(length) << 3;
    if (index > 0) {
        size_t take = 64 - index;
        // Too few bytes to fill the buffer: they are appended and nothing is processed.
        if (length < take) {
            std::memcpy(m_buffer + index, input, length);
            return;
        }
        std::memcpy(m_buffer + index, input, take);
        ProcessBlocks(m_buffer, 1);
        input += take;
        length -= take;
    }
    // Whole blocks are hashed straight from the input; the tail of under 64 bytes restarts the
    // buffer at offset zero.
    size_t blocks = length / 64;
    if (blocks > 0) ProcessBlocks(input, blocks);
    std::memcpy(m_buffer, input + blocks * 64, length - blocks * 64);
}

void MD5::update(File file) {
    if (!file) return;
    if (m_finalized) {
        Report("MD5::update:  Can't update a finalized digest!");
        return;
    }
    std::vector<unsigned char> piece(kReadPiece);
    size_t got;
    // fread returns 0 both at end of file and on error. ferror then tells the two apart, so a
    // failed read voids the digest instead of passing for a shorter file.
    while ((got = std::fread(piece.data(), 1, piece.size(), file.get())) > 0) {
        update(piece.data(), got);
    }
    if (std::ferror(file.get())) m_failed = true;
}

void MD5::update(std::istream& stream) {
    if (m_finalized) {
        Report("MD5::update:  Can't update a finalized digest!");
        return;
    }
    std::vector<char> piece(kReadPiece);
    // A final partial read sets failbit and eofbit, but gcount still reports its bytes, so they
    // are hashed before the loop ends. Only badbit counts as a read error.
    while (stream) {
        stream.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        std::streamsize got = stream.gcount();
        if (got <= 0) break;
        update(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(got));
    }
    if (stream.bad()) m_failed = true;
}

void MD5::finalize() {
    if (m_finalized) {
        Report("MD5::finalize:  Already finalized this digest!");
        return;
    }
    static const unsigned char kPadding[64] = {0x80};
    unsigned char bits[8];
    // The bit count is taken before padding, because the padding updates grow m_count.
    Store32(bits, static_cast<uint32_t>(m_count));
    Store32(bits + 4, static_cast<uint32_t>(m_count >> 32));
    size_t index = static_cast<size_t>((m_count >> 3) & 63);
    // Pads until the length is 56 mod 64, leaving room for the 8-byte count. Example: index 20
    // gives 36 bytes; index 60 gives 60, which reaches byte 56 of the next block.
    size_t padLength = index < 56 ? 56 - index : 120 - index;
    update(kPadding, padLength);
    // These 8 bytes complete the last block, so the buffer is empty and the state is final.
    update(bits, 8);
    for (int i = 0; i < 4; ++i) Store32(m_digest + 4 * i, m_state[i]);
    // Clears the buffer; from here m_finalized makes any later update or finalize call only
    // report.
    std::memset(m_buffer, 0, sizeof m_buffer);
    m_finalized = true;
}

std::string MD5::hex_digest() const {
    if (!m_finalized) {
        Report("MD5::hex_digest:  Can't get digest if you haven't finalized the digest!");
        return std::string();
    }
    if (m_failed) return std::string();
    static const char kHex[] = "0123456789abcdef";
    // Each byte becomes two digits, high nibble first: 0x4f gives "4f".
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[m_digest[i] >> 4];
        text[2 * i + 1] = kHex[m_digest[i] & 15];
    }
    return text;
}

void MD5::ProcessBlocks(const unsigned char* block, size_t count) {
    // The state stays in locals across all blocks and is written back once at the end.
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (; count > 0; --count, block += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
        // Each block's result is added to the state it started from, after the last step below.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Four rounds of sixteen steps, each with its own function, word order and shifts; a, b, c
        // and d change roles from step to step.
        MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7)
        MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17)
        MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7)
        MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17)
        MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7)
        MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17)
        MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7)
        MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17)
        MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5)
        MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14)
        MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5)
        MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14)
        MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5)
        MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14)
        MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5)
        MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14)
        MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4)
        MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16)
        MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4)
        MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16)
        MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4)
        MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16)
        MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4)
        MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16)
        MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6)
        MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15)
        MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6)
        MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15)
        MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6)
        MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15)
        MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6)
        MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
        MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    m_state[0] = a;
    m_state[1] = b;
    m_state[2] = c;
    m_state[3] = d;
}
