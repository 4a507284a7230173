#pragma once
// MD5 message digest (RFC 1321). The update procedure hashes the downloaded package and
// compares the 32 lower-case hexadecimal digits with the digest the server sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <string>

class MD5 {
public:
    // A C stream whose ownership passes to the digest, which closes it when the input has
    // been read: a caller that hands a file over has nothing left to close.
    struct FileCloser {
        void operator()(std::FILE* file) const noexcept {
            if (file) std::fclose(file);
        }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    MD5();
    // Hashes the whole file, closes it and finalizes.
    explicit MD5(File file);
    // Hashes a NUL-terminated byte string and finalizes.
    explicit MD5(const unsigned char* string);
    // Hashes the rest of the stream and finalizes.
    explicit MD5(std::istream& stream);

    void update(const unsigned char* input, size_t length);
    // Reads the file to its end, then closes it. A read error voids the digest.
    void update(File file);
    // Reads the stream to its end. A read error voids the digest.
    void update(std::istream& stream);
    void finalize();

    // 32 lower-case hexadecimal digits; empty before finalize and when a read error voided
    // the digest (so that a comparison with an expected digest fails).
    std::string hex_digest() const;

private:
    void ProcessBlocks(const unsigned char* blocks, size_t count);

    uint32_t m_state[4];
    uint64_t m_count = 0;  // bits hashed so far, modulo 2^64
    unsigned char m_buffer[64];
    unsigned char m_digest[16];
    bool m_finalized = false;
    bool m_failed = false;  // a read error: the digest would cover only part of the input
};
