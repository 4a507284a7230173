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

// The one-pass conversions of whole texts give exactly what converting piece by piece between
// zero bytes through wide text gives, for every kind of trouble in the input.
TEST(Text, WholeTextConversionsMatchPieceByPieceConversion) {
    using platform::CodePage;
    auto decode = [](std::string_view s, auto toWide) {
        std::wstring out;
        for (;;) {
            const size_t nul = s.find('\0');
            out += toWide(s.substr(0, nul));
            if (nul == std::string_view::npos) return out;
            out.push_back(L'\0');
            s.remove_prefix(nul + 1);
        }
    };
    auto encode = [](std::wstring_view w, CodePage cp) {
        std::string out;
        for (;;) {
            const size_t nul = w.find(L'\0');
            out += platform::FromWide(w.substr(0, nul), cp);
            if (nul == std::wstring_view::npos) return out;
            out.push_back('\0');
            w.remove_prefix(nul + 1);
        }
    };
    auto utf8 = [](std::string_view s) { return platform::ToWide(s, CodePage::Utf8); };
    auto ansi = [](std::string_view s) { return platform::ToWide(s, CodePage::Ansi); };
    auto utf16 = [](std::string_view bytes) {
        std::wstring out;
        for (;;) {
            size_t zero = std::string_view::npos;
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                if (bytes[i] == '\0' && bytes[i + 1] == '\0') {
                    zero = i;
                    break;
                }
            }
            out += platform::Utf16LeToWide(bytes.substr(0, zero));
            if (zero == std::string_view::npos) return out;
            out.push_back(L'\0');
            bytes.remove_prefix(zero + 2);
        }
    };
    auto run = [](auto convert, std::string_view in, size_t room) {
        std::string out(room, '\x7f');
        out.resize(convert(in, out.data()));
        return out;
    };

    // clang-format off
    std::vector<std::string> inputs = {
        "",
        "plain ascii, long enough for the eight-byte path",
        std::string("a\0b\0\0c", 6),
        "\xE4\xB8\xAD\xE6\x96\x87 mixed \xF0\x9F\x98\x80 text \xC3\xA9",
        "\xE4\xB8",                                  // truncated at the end
        std::string("\xE4\x00\xB8\xAD", 4),          // cut by a zero byte
        "\xED\xA0\x80 \xC0\xAF \xF5\x80 \xFF\xFE",   // surrogate, overlong, out of range
        "\x80\x80\x80\xBF abcdefgh\xE2\x82\xAC",     // stray continuations
        "\xD6\xD0\xCE\xC4 \x81 \x81\x30 \x80 \xFF",  // GBK: good, cut lead, bad trail, euro, 0xFF
        std::string("\xD6\x00\xD0", 3),
        "\xE2\x82\xAC \xF0\x9F\x98\x80",             // not in GBK
        // UTF-16: a pair and lone halves; a pair split by a zero unit; a high surrogate, then a
        // pair, where the pieces of the fast path end.
        std::string("\x3D\xD8\x00\xDE \x00\x00\xD8 \x00\x00\xDC x\0", 14),
        std::string("\x3D\xD8\x00\x00\x00\xDE", 6),
        std::string("a\0b\0c\0d\0e\0\x00\xD8\x00\xD8\x00\xD8\x00\xD8\x00\xDC f\0", 24),
    };
    // clang-format on
    uint32_t x = 7;
    for (int n = 0; n < 200; ++n) {
        std::string random(static_cast<size_t>(n % 37), '\0');
        for (char& c : random) {
            x = x * 1103515245 + 12345;
            const uint32_t r = x >> 16;
            c = static_cast<char>(r % 5 == 0 ? 0 : r % 5 == 1 ? 'a' + r % 26 : r);
        }
        inputs.push_back(random);
    }
    // Every byte pair from 0x80 on, and every character of the BMP.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        std::string pairs;
        for (int trail = 0; trail <= 0xFF; ++trail) {
            const std::string in{char(lead), char(trail), 'x'};
            pairs += in;
            ASSERT_EQ(encode(decode(in, ansi), CodePage::Utf8),
                      run(platform::ConvertAnsiToUtf8, in, 3 * in.size()))
                << lead << " " << trail;
        }
        inputs.push_back(pairs);
    }
    std::wstring bmp;
    for (wchar_t c = 1; c < 0x10000; ++c)
        if (c < 0xD800 || c > 0xDFFF) bmp.push_back(c);
    inputs.push_back(platform::WideToUtf8(bmp));

    for (const std::string& in : inputs) {
        SCOPED_TRACE(testing::PrintToString(in.substr(0, 64)));
        EXPECT_EQ(platform::WideToUtf16Le(decode(in, utf8)),
                  run(platform::ConvertUtf8ToUtf16Le, in, 2 * in.size()));
        const std::string even = in.substr(0, in.size() & ~size_t(1));
        EXPECT_EQ(encode(utf16(even), CodePage::Utf8),
                  run(platform::ConvertUtf16LeToUtf8, even, 3 * even.size() / 2));
        EXPECT_EQ(encode(decode(in, ansi), CodePage::Utf8),
                  run(platform::ConvertAnsiToUtf8, in, 3 * in.size()));
        EXPECT_EQ(encode(decode(in, utf8), CodePage::Ansi),
                  run(platform::ConvertUtf8ToAnsi, in, in.size()));
    }
}
