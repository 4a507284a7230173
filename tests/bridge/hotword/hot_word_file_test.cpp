/*
 * Checks ASR::SplitHotWords against a table of raw file contents and the word lists they must
 * give: LF and CRLF both end a line, empty lines are dropped, a UTF-8 byte-order mark is stripped
 * only at a line's start, and blanks or a lone CR stay inside a word.
 */
#include "hotword/hot_word_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SplitHotWords, Table) {
    using W = std::vector<std::string>;
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string bytes;
        W words;
    };
    const Case cases[] = {
        {"empty file", "", W{}},
        {"LF", "alpha\nbeta\n", W{"alpha", "beta"}},
        {"CRLF and a mark", bom + "\xE5\x8E\x9F\xE5\x91\x8A\r\nbeta\r\n",
         W{"\xE5\x8E\x9F\xE5\x91\x8A", "beta"}},
        {"no final line end", "alpha\r\nbeta", W{"alpha", "beta"}},
        {"blank lines skipped", "alpha\n\n\r\nbeta\n\n", W{"alpha", "beta"}},
        {"blanks belong to the word", "   \n a b \n", W{"   ", " a b "}},
        {"a mark on every line", bom + "a\n" + bom + "b\n", W{"a", "b"}},
        {"only the leading mark", "a" + bom + "\n", W{"a" + bom}},
        // The empty-line check sees the mark: that line gives an empty word.
        {"a line of only the mark", "a\n" + bom + "\r\nb\n", W{"a", "", "b"}},
        {"only blank lines", "\n\r\n\n", W{}},
        {"a lone CR before the end", "a\rb\n", W{"a\rb"}},
    };
    // EXPECT_EQ does not stop the loop, and each failure prints its case name, so one broken row
    // leaves the others still checked.
    for (const Case& c : cases) EXPECT_EQ(ASR::SplitHotWords(c.bytes), c.words) << c.name;
}

}  // namespace
