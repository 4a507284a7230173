#include "updater/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <sstream>

#include "temp_dir.h"

using testsupport::TempDir;

namespace {

std::string Oracle(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    return data;
}

MD5::File OpenFile(const std::string& path) { return MD5::File(std::fopen(path.c_str(), "rb")); }

std::string DigestOfFile(const TempDir& dir, const std::string& data) {
    std::string path = dir / "input.bin";
    testsupport::WriteFile(path, data);
    MD5::File file = OpenFile(path);
    if (!file) return "<cannot open>";
    return MD5(std::move(file)).hex_digest();
}

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.c_str());
}

}  // namespace

TEST(MD5, Rfc1321TestSuiteFromEveryInput) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(MD5(Bytes(c.input)).hex_digest(), c.digest);
        EXPECT_EQ(DigestOfFile(dir, c.input), c.digest);
        std::istringstream stream(c.input);
        EXPECT_EQ(MD5(stream).hex_digest(), c.digest);
    }
}

// The padding spans one or two blocks, and file reads split no block wrongly.
TEST(MD5, LengthsAroundBlockAndReadEdgesMatchOpenSsl) {
    const size_t lengths[] = {0,    1,    55,    56,    57,    63,     64,     65,
                              119,  120,  127,   128,   1023,  1024,   1025,   4095,
                              4096, 4097, 65535, 65536, 65537, 131073, 1 << 20};
    TempDir dir;
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string data = RandomBytes(length, static_cast<unsigned>(length));
        std::string expected = Oracle(data);
        EXPECT_EQ(DigestOfFile(dir, data), expected);
        MD5 md5;
        md5.update(Bytes(data), data.size());
        md5.finalize();
        EXPECT_EQ(md5.hex_digest(), expected);
    }
}

TEST(MD5, AnyChunkingEqualsOneShot) {
    std::string data = RandomBytes(1 << 20, 7);
    std::string expected = Oracle(data);
    const size_t chunkSizes[] = {1, 3, 55, 63, 64, 65, 1000, 4096, 70000};
    for (size_t chunk : chunkSizes) {
        SCOPED_TRACE(chunk);
        MD5 md5;
        for (size_t pos = 0; pos < data.size(); pos += chunk) {
            md5.update(Bytes(data) + pos, std::min(chunk, data.size() - pos));
        }
        md5.finalize();
        EXPECT_EQ(md5.hex_digest(), expected);
    }
    // Irregular pieces, empty ones among them.
    std::mt19937 gen(11);
    MD5 md5;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t chunk = std::min<size_t>(gen() % 300, data.size() - pos);
        md5.update(Bytes(data) + pos, chunk);
        pos += chunk;
    }
    md5.finalize();
    EXPECT_EQ(md5.hex_digest(), expected);
}

TEST(MD5, MisuseIsRefusedWithALine) {
    MD5 open;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open.hex_digest(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n");

    MD5 done(Bytes("abc"));
    testing::internal::CaptureStderr();
    done.update(Bytes("more"), 4);
    std::istringstream stream("more");
    done.update(stream);
    done.finalize();
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines,
              "MD5::update:  Can't update a finalized digest!\n"
              "MD5::update:  Can't update a finalized digest!\n"
              "MD5::finalize:  Already finalized this digest!\n");
    EXPECT_EQ(done.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
}

namespace {

// A stream that yields `good` bytes and then fails, and counts its closes.
struct FailingSource {
    size_t good;
    size_t given = 0;
    int closes = 0;
};

ssize_t FailingRead(void* cookie, char* buf, size_t size) {
    auto* src = static_cast<FailingSource*>(cookie);
    if (src->given >= src->good) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, src->good - src->given);
    std::memset(buf, 'x', n);
    src->given += n;
    return static_cast<ssize_t>(n);
}

int CountClose(void* cookie) {
    ++static_cast<FailingSource*>(cookie)->closes;
    return 0;
}

}  // namespace

// A read error must not pass for the digest of a shorter file; the file is closed once.
TEST(MD5, ReadErrorVoidsTheDigestAndTheFileIsClosedOnce) {
    for (size_t good : {size_t(0), size_t(100), size_t(200000)}) {
        SCOPED_TRACE(good);
        FailingSource source{good};
        cookie_io_functions_t io{FailingRead, nullptr, nullptr, CountClose};
        std::FILE* file = fopencookie(&source, "r", io);
        ASSERT_NE(file, nullptr);
        MD5 md5{MD5::File(file)};
        EXPECT_EQ(source.given, good);
        EXPECT_EQ(md5.hex_digest(), "");
        EXPECT_EQ(source.closes, 1);
    }

    // A directory opens as a stream but cannot be read.
    TempDir dir;
    MD5 md5(OpenFile(dir.path()));
    EXPECT_EQ(md5.hex_digest(), "");

    std::istringstream broken("abc");
    broken.setstate(std::ios::badbit);
    EXPECT_EQ(MD5(broken).hex_digest(), "");
}
