/*
 * Tests the platform file helpers that report errors as Windows-style codes, each test working
 * inside its own TempDir. Copying keeps the permission bits and writes the whole source over any
 * target, and each way a copy fails maps to its own code. DeleteTree removes dot-folders and links
 * without going through them, and refuses empty or root paths. Attributes, error texts and a scan
 * of a file's bytes for a fixed version block are checked against set values.
 */
#include "platform/file_ops.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_version.h"
#include "platform/win_error.h"
#include "temp_dir.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The third argument refuses an existing target: the first copy makes b, and the same call again
// gives kErrorFileExists, while later calls passing false overwrite.
TEST(FileOps, CopyKeepsModeAndReportsWindowsCodes) {
    TempDir dir;
    WriteFile(dir / "a", "content");
    ::chmod((dir / "a").c_str(), 0750);
    EXPECT_EQ(platform::CopyFileTo(dir / "a", dir / "b", true), 0u);
    EXPECT_EQ(ReadFile(dir / "b"), "content");
    struct stat st;
    ASSERT_EQ(::stat((dir / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    EXPECT_EQ(platform::CopyFileTo(dir / "a", dir / "b", true), platform::kErrorFileExists);
    EXPECT_EQ(platform::CopyFileTo(dir / "none", dir / "c", false), platform::kErrorFileNotFound);
    // A folder as the source is refused as access denied, not copied.
    EXPECT_EQ(platform::CopyFileTo(dir.path(), dir / "c", false), platform::kErrorAccessDenied);
    EXPECT_EQ(platform::CopyFileTo(dir / "a", dir / "no/such/dir", false),
              platform::kErrorPathNotFound);
    // Copying a file onto itself fails without emptying it, which the next line checks.
    EXPECT_EQ(platform::CopyFileTo(dir / "a", dir / "a", false), platform::kErrorSharingViolation);
    EXPECT_EQ(ReadFile(dir / "a"), "content");
    EXPECT_FALSE(Exists(dir / "c"));
}

// Whatever way the bytes go: a file whole over a longer and a shorter one, and a file whose size
// says 0 (as those of /proc do) read to its end.
TEST(FileOps, CopyTakesTheWholeFileWhateverItsSizeSays) {
    TempDir dir;
    std::string big(5 << 20, '\0');
    // Mixing the index with its 4096-byte block number makes every block differ, so a block
    // written twice or skipped shows up; at i = 4096 the byte is 28672 + 1, whose low byte is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    WriteFile(dir / "big", big);
    WriteFile(dir / "longer", big + "tail");
    EXPECT_EQ(platform::CopyFileTo(dir / "big", dir / "longer", false), 0u);
    EXPECT_TRUE(ReadFile(dir / "longer") == big);
    WriteFile(dir / "short", "short");
    // A shorter source over a longer target must cut the target to the new length, leaving none of
    // the old bytes after "short".
    EXPECT_EQ(platform::CopyFileTo(dir / "short", dir / "longer", false), 0u);
    EXPECT_EQ(ReadFile(dir / "longer"), "short");
    EXPECT_EQ(platform::CopyFileTo(dir / "big", dir / "short", false), 0u);
    EXPECT_TRUE(ReadFile(dir / "short") == big);

    // The /proc file reports size 0 yet has content, so the copy must read until end of file.
    EXPECT_EQ(platform::CopyFileTo("/proc/self/status", dir / "status", false), 0u);
    EXPECT_NE(ReadFile(dir / "status").find("Name:"), std::string::npos);
}

TEST(FileOps, DeleteTreeNeverFollowsLinks) {
    TempDir outside;
    WriteFile(outside / "keep.txt", "keep");
    TempDir dir;
    std::string tree = dir / "tree";
    ASSERT_EQ(platform::MakeDirectory(tree), 0);
    ASSERT_EQ(platform::MakeDirectory(tree + "/sub"), 0);
    WriteFile(tree + "/sub/f", "x");
    // Unlike the updater's own clean-ups, this delete takes dot-folders too.
    ASSERT_EQ(platform::MakeDirectory(tree + "/.git"), 0);
    WriteFile(tree + "/.git/config", "x");
    // The link points outside the tree; DeleteTree must remove the link itself, and keep.txt
    // surviving proves the target was not entered.
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/link").c_str()), 0);

    EXPECT_TRUE(platform::DeleteTree(tree));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");

    // A second delete finds nothing and reports false.
    EXPECT_FALSE(platform::DeleteTree(tree));  // nothing to delete
    EXPECT_FALSE(platform::DeleteTree(""));
    EXPECT_FALSE(platform::DeleteTree("/"));
    EXPECT_FALSE(platform::DeleteTree("//"));
    // The chain of ".." from the temp folder resolves to the root, so it is refused like "/".
    EXPECT_FALSE(platform::DeleteTree(dir.path() + "/../../../../../../.."));
}

TEST(FileOps, Attributes) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    ASSERT_EQ(::symlink((dir.path()).c_str(), (dir / "l").c_str()), 0);
    EXPECT_EQ(platform::GetFileAttributesOf(dir / "f"), platform::kFileAttributeNormal);
    EXPECT_EQ(platform::GetFileAttributesOf(dir.path()), platform::kFileAttributeDirectory);
    // A link to a folder reports the folder bit of its target together with the reparse-point bit.
    EXPECT_EQ(platform::GetFileAttributesOf(dir / "l"),
              platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint);
    EXPECT_EQ(platform::GetFileAttributesOf(dir / "nope"), platform::kInvalidFileAttributes);
    EXPECT_EQ(platform::GetFileAttributesOf(""), platform::kInvalidFileAttributes);
}

TEST(WinError, CodesAndTexts) {
    EXPECT_EQ(platform::WinErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(platform::WinErrorFromErrno(EACCES), 5u);
    EXPECT_EQ(platform::WinErrorFromErrno(EEXIST), 80u);
    EXPECT_EQ(platform::WinErrorMessage(2), L"The system cannot find the file specified.");
    EXPECT_EQ(platform::WinErrorMessage(80), L"The file exists.");
    // A code with no text falls back to a message naming the number.
    EXPECT_EQ(platform::WinErrorMessage(99999), L"Unknown error (99999).");
}

// Builds a fixed version block: the signature word, the structure version, then the file version
// and the same two words as the product version. The high 16 bits of ms are major and the low 16
// bits are minor, and ls holds build and revision the same way, so 0x00050001 and 0x0000000C read
// as 5.1.0.12.
std::string VersionBlock(uint32_t ms, uint32_t ls) {
    std::string b;
    auto put = [&b](uint32_t v) {
        // Each word goes low byte first.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(0xFEEF04BD);
    put(0x00010000);
    put(ms);
    put(ls);
    put(ms);  // product version
    put(ls);
    return b;
}

// A block is found at offset 300 or 328 but not at 301, and a signature followed by the wrong
// structure version is skipped. A major of 0xFFFF shows each field is a full 16-bit half.
TEST(FileVersion, ReadsTheFixedBlock) {
    TempDir dir;
    struct Case {
        std::string bytes;
        bool found;
        platform::FileVersion expected;
    } cases[] = {
        {std::string(300, 'M') + VersionBlock(0x00050001, 0x0000000C) + "tail",
         true,
         {5, 1, 0, 12}},
        // A signature out of alignment or without the structure version is other bytes; the
        // real block after it is still found.
        {std::string(301, 'M') + VersionBlock(0x00090009, 0x00090009) + "MMM" +
             VersionBlock(0x00050001, 0x0000000C),
         true,
         {5, 1, 0, 12}},
        {std::string("\xBD\x04\xEF\xFE\x02\x00\x00\x00", 8) + std::string(24, '\x07') +
             VersionBlock(0x00050001, 0x0000000C),
         true,
         {5, 1, 0, 12}},
        {std::string(301, 'M') + VersionBlock(0x00050001, 0x0000000C), false, {}},
        {VersionBlock(0xFFFF0002, 0x00030004), true, {0xFFFF, 2, 3, 4}},
        {"no block here at all, just bytes", false, {}},
        {std::string("\xBD\x04\xEF\xFE", 4) + "short", false, {}},  // cut block
        {"", false, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = dir / ("f" + std::to_string(n++));
        WriteFile(path, c.bytes);
        // Prefilled with 9s so a failed read can be checked to leave the value untouched.
        platform::FileVersion v{9, 9, 9, 9};
        EXPECT_EQ(platform::GetFileVersion(path, v), c.found) << n;
        platform::FileVersion want = c.found ? c.expected : platform::FileVersion{9, 9, 9, 9};
        EXPECT_EQ(v.major, want.major) << n;
        EXPECT_EQ(v.minor, want.minor) << n;
        EXPECT_EQ(v.build, want.build) << n;
        EXPECT_EQ(v.revision, want.revision) << n;
    }
    platform::FileVersion v;
    EXPECT_FALSE(platform::GetFileVersion(dir / "missing", v));
    // A folder holds no bytes to scan, so it is refused like a missing file.
    EXPECT_FALSE(platform::GetFileVersion(dir.path(), v));
}

}  // namespace
