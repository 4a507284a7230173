/*
 * Tests the platform process helpers: SplitCommandLine against Windows command-line quoting rules,
 * the status SpawnDetached returns for missing and present programs, and the edge cases of
 * EndProcesses and FindProcessesByName. Each test stands alone and shares no state.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The first token is the program name: it ends at whitespace or a closing quote, and backslashes
// in it stay as written. Later tokens follow the backslash-before-quote rules, and shell
// metacharacters pass through untouched. An empty line still yields one empty element.
TEST(SplitCommandLine, WindowsRules) {
    struct Case {
        std::string line;
        Args expected;
    } cases[] = {
        {"prog", {"prog"}},
        {"prog  a\tb ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" /S", {"C:\\Program Files\\x.exe", "/S"}},
        // The program name knows no escapes.
        {"C:\\dir\\\"x y", {"C:\\dir\\\"x", "y"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\b", {"p", "a\\\\b"}},         // backslashes not before a quote stay
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},     // 2n+1 backslashes: n and a quote
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},  // 2n backslashes: n, the quote delimits
        {"p \"a\"\"b\"", {"p", "a\"b"}},       // "" inside quotes
        {"p \"\"", {"p", ""}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p $(id);rm|x", {"p", "$(id);rm|x"}},
        {"", {""}},
    };
    // The input line is streamed on failure so the failing case is named.
    for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.expected) << c.line;
}

TEST(SpawnDetached, ReportsAMissingProgram) {
    // A program that cannot be found, including an empty name, gives a nonzero status; one found
    // by name gives zero.
    EXPECT_NE(platform::SpawnDetached({"velmora-no-such-program"}), 0);
    EXPECT_NE(platform::SpawnDetached({""}), 0);
    EXPECT_EQ(platform::SpawnDetached({"true"}), 0);
}

TEST(EndProcesses, NothingToEndAndNeverItself) {
    EXPECT_EQ(platform::EndProcesses({}, "x.exe", 10), platform::EndResult::Ended);
    // The test process keeps running after this call, which shows that its own id is skipped; with
    // nothing left to end, the result is Ended.
    EXPECT_EQ(platform::EndProcesses({::getpid()}, "", 10), platform::EndResult::Ended);
    EXPECT_TRUE(platform::FindProcessesByName("velmora-no-such-program.exe").empty());
}

}  // namespace
