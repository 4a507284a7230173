#include "platform/text.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

struct Case {
    const char* name;
    std::string utf8;
    std::string gbk;
};

// "中文" in UTF-8 and GBK; "€" exists in code page 936 as 0x80.
const Case kCases[] = {
    {"empty", "", ""},
    {"ascii", "Hello, world", "Hello, world"},
    {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},
    {"mixed", "a\xE5\x8D\x87\xE7\xBA\xA7 b", "a\xC9\xFD\xBC\xB6 b"},
};

}  // namespace

TEST(Text, RoundTripsEveryDirection) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::wstring wide = Utf8ToWide(c.utf8);
        EXPECT_EQ(WideToUtf8(wide), c.utf8);
        EXPECT_EQ(WideToAnsi(wide), c.gbk);
        EXPECT_EQ(AnsiToWide(c.gbk), wide);
        EXPECT_EQ(AnsiToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(Utf8ToAnsi(c.utf8), c.gbk);
        EXPECT_EQ(Utf16LeToWide(WideToUtf16Le(wide)), wide);
    }
}

TEST(Text, NonBmpCharactersBecomeSurrogatePairs) {
    std::wstring wide = L"a\U0001F600";
    EXPECT_EQ(WideToUtf16Le(wide), std::string("a\0\x3D\xD8\x00\xDE", 6));
    EXPECT_EQ(Utf16LeToWide(std::string("a\0\x3D\xD8\x00\xDE", 6)), wide);
    EXPECT_EQ(WideToUtf8(wide), "a\xF0\x9F\x98\x80");
    // A lone surrogate decodes to U+FFFD.
    // clang-format off
    EXPECT_EQ(Utf16LeToWide(std::string("\x3D\xD8" "b\0", 4)), L"\uFFFDb");
    // clang-format on
}

TEST(Text, InvalidInputDecodesToReplacementCharacter) {
    // clang-format off
    EXPECT_EQ(Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(Utf8ToWide("a\xE4\xB8"), L"a\uFFFD");           // truncated sequence
    EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\uFFFD\uFFFD");       // overlong
    EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), std::wstring(L"\uFFFD"));  // encoded surrogate
    EXPECT_EQ(AnsiToWide("a\xFF" "b").substr(0, 1), L"a");
    EXPECT_NE(AnsiToWide("a\xFF" "b").find(L'\uFFFD'), std::wstring::npos);
    EXPECT_EQ(AnsiToWide("a\xD6"), L"a\uFFFD");               // lead byte at the end
    // clang-format on
}

TEST(Text, CharacterMissingFromCodePageBecomesQuestionMark) {
    EXPECT_EQ(WideToAnsi(L"x\U0001F600y\uAC00"), "x?y?");
}

TEST(Text, ResultEndsAtFirstNul) {
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(WideToAnsi(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(AnsiToWide(std::string("\xD6\xD0\0x", 4)), L"\u4E2D");
    EXPECT_EQ(Utf16LeToWide(std::string("a\0\0\0b\0", 6)), L"a");
}

TEST(Text, WideFormatsTakeWideStrings) {
    EXPECT_EQ(WFormat(L"%s=%d [%5s]", std::wstring(L"\u4E2D"), 42, L"ab"), L"\u4E2D=42 [   ab]");
    EXPECT_EQ(WFormat(L"%02hd-%03hd", static_cast<short>(3), static_cast<short>(7)), L"03-007");
}
