/*
 * Tests Arg_parser against option tables. Each case gives the arguments after the program name,
 * the expected (code, argument) records in order, and the expected error text. For every case the
 * parser must report exactly that error and those records, with code 0 marking a non-option.
 * Queries outside the records must give code 0 and the error text as their argument. Further tests
 * cover in-order parsing, nothing to parse, a null table, and records that keep their own copy of
 * the text.
 */
#include "updater/arg_parser.h"
#include "updater/update_model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A table with the other two rules and an option without a long form.
const ArgOption kMixedOptions[] = {
    {'a', "all", kArgNone},     {'b', "brief", kArgOptional}, {'c', nullptr, kArgRequired},
    {'v', "verbose", kArgNone}, {256, "verbatim", kArgNone},  {'V', "version", kArgNone},
    {'V', "versus", kArgNone},  // agrees with "version": a prefix of both is not ambiguous
    {'e', "ex", kArgNone},      {'E', "exact", kArgNone},     {0, nullptr, 0},
};

using Records = std::vector<std::pair<int, std::string>>;

// One row of the table test; every row with an error expects no records, so a failed parse keeps
// none.
struct Case {
    const char* name;
    const ArgOption* table;
    std::vector<std::string> args;  // after the program name
    // Expected (code, argument) pairs in output order: options first, then non-options in the
    // order they came.
    Records records;
    // The expected ErrorText, empty when the parse succeeds; only the first error is reported.
    std::string error;
};

// From the records these rows expect, kUpdaterOptions maps uid to 'u', url to 'U' and testlua to
// 't', and 'u', 'U' and 'p' take a required value. "--u" is ambiguous because it is a prefix of
// both uid and url. After "--", every argument is a non-option, even "--uid".
const std::vector<Case> kCases = {
    {"short and long forms",
     kUpdaterOptions,
     {"-u", "42", "--testlua=test.lua"},
     {{'u', "42"}, {'t', "test.lua"}},
     ""},
    {"attached short value", kUpdaterOptions, {"-uabc"}, {{'u', "abc"}}, ""},
    {"unique prefix with =", kUpdaterOptions, {"--ui=5"}, {{'u', "5"}}, ""},
    {"unique prefix with next argument", kUpdaterOptions, {"--ui", "42"}, {{'u', "42"}}, ""},
    {"ambiguous prefix",
     kUpdaterOptions,
     {"--uid", "1", "--u=5"},
     {},
     "option '--u=5' is ambiguous"},
    {"empty value after =", kUpdaterOptions, {"--uid="}, {}, "option '--uid' requires an argument"},
    {"long option without value",
     kUpdaterOptions,
     {"-u", "1", "--uid"},
     {},
     "option '--uid' requires an argument"},
    {"empty next argument",
     kUpdaterOptions,
     {"--uid", ""},
     {},
     "option '--uid' requires an argument"},
    {"short option without value",
     kUpdaterOptions,
     {"-u"},
     {},
     "option requires an argument -- 'u'"},
    {"unknown short", kUpdaterOptions, {"-x"}, {}, "invalid option -- 'x'"},
    {"unknown long", kUpdaterOptions, {"--bogus=1"}, {}, "unrecognized option '--bogus=1'"},
    {"double hyphen ends options",
     kUpdaterOptions,
     {"--url", "x", "--", "--uid", "y"},
     {{'U', "x"}, {0, "--uid"}, {0, "y"}},
     ""},
    {"non-options go last",
     kUpdaterOptions,
     {"foo", "--uid", "1", "bar"},
     {{'u', "1"}, {0, "foo"}, {0, "bar"}},
     ""},
    {"lone hyphen and empty argument are non-options",
     kUpdaterOptions,
     {"-", "", "-p", "pkg"},
     {{'p', "pkg"}, {0, "-"}, {0, ""}},
     ""},
    {"repeated option keeps both records in order",
     kUpdaterOptions,
     {"-u", "1", "--uid", "2"},
     {{'u', "1"}, {'u', "2"}},
     ""},
    {"first error wins", kUpdaterOptions, {"-x", "--bogus"}, {}, "invalid option -- 'x'"},
    {"grouped flags", kMixedOptions, {"-av"}, {{'a', ""}, {'v', ""}}, ""},
    {"group ends in a value", kMixedOptions, {"-acfile"}, {{'a', ""}, {'c', "file"}}, ""},
    {"group ends in required option",
     kMixedOptions,
     {"-ac", "file"},
     {{'a', ""}, {'c', "file"}},
     ""},
    {"optional value attached", kMixedOptions, {"-bx", "--brief=y"}, {{'b', "x"}, {'b', "y"}}, ""},
    {"optional value never taken from next argument",
     kMixedOptions,
     {"-b", "x", "--brief", "y"},
     {{'b', ""}, {'b', ""}, {0, "x"}, {0, "y"}},
     ""},
    {"optional long value may be empty", kMixedOptions, {"--brief="}, {{'b', ""}}, ""},
    {"value to an option without one",
     kMixedOptions,
     {"--all=1"},
     {},
     "option '--all' doesn't allow an argument"},
    {"exact match beats longer names",
     kMixedOptions,
     {"--ex", "--exa"},
     {{'e', ""}, {'E', ""}},
     ""},
    {"agreeing rows are not ambiguous", kMixedOptions, {"--vers"}, {{'V', ""}}, ""},
    {"differing rows are ambiguous", kMixedOptions, {"--verb"}, {}, "option '--verb' is ambiguous"},
    {"non-character code", kMixedOptions, {"--verba"}, {{256, ""}}, ""},
};

}  // namespace

TEST(ArgParser, ParsesTheTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // argv starts with a program name that the parser skips, as a real argv does. The pointers
        // stay valid because c.args outlives the parser.
        std::vector<const char*> argv{"prog"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        // The count passed includes the program name, so a case with no arguments passes 1.
        Arg_parser parser(static_cast<int>(argv.size()), argv.data(), c.table);
        EXPECT_EQ(parser.ErrorText(), c.error);
        Records got;
        for (int i = 0; i < parser.RecordCount(); ++i)
            got.emplace_back(parser.CodeAt(i), parser.ArgumentAt(i));
        EXPECT_EQ(got, c.records);
        // One past the last record, the code is 0 and the argument is the error text, which is
        // empty after a successful parse.
        EXPECT_EQ(parser.CodeAt(parser.RecordCount()), 0);
        // A negative index gives the same fallback as one past the end.
        EXPECT_EQ(parser.ArgumentAt(-1), c.error);
        EXPECT_EQ(parser.ArgumentAt(parser.RecordCount()), c.error);
    }
}

TEST(ArgParser, InOrderKeepsNonOptionsInPlace) {
    const char* argv[] = {"prog", "foo", "--uid", "1", "bar"};
    // The trailing true asks for in-order parsing: non-options are recorded where they stand
    // instead of being moved after the options.
    Arg_parser parser(5, argv, kUpdaterOptions, true);
    // foo, the uid option with its value, and bar make three records.
    ASSERT_EQ(parser.RecordCount(), 3);
    EXPECT_EQ(parser.CodeAt(0), 0);
    EXPECT_EQ(parser.ArgumentAt(0), "foo");
    EXPECT_EQ(parser.CodeAt(1), 'u');
    EXPECT_EQ(parser.ArgumentAt(2), "bar");
}

TEST(ArgParser, NothingToParse) {
    const char* argv[] = {"prog", "-x"};
    // With argc 0 or 1 there is nothing after the program name, so the unknown -x is never seen
    // and no error is raised.
    for (int argc : {0, 1}) {
        Arg_parser parser(argc, argv, kUpdaterOptions);
        EXPECT_EQ(parser.RecordCount(), 0);
        EXPECT_EQ(parser.ErrorText(), "");
    }
    // A null table with an argument still left to parse gives no records and no error.
    Arg_parser noTable(2, argv, nullptr);
    EXPECT_EQ(noTable.RecordCount(), 0);
    EXPECT_EQ(noTable.ErrorText(), "");
}

TEST(ArgParser, RecordsOwnTheirText) {
    std::string value = "first";
    // argv points into value's own buffer, so anything the parser did not copy at construction
    // would change with it.
    std::vector<const char*> argv{"prog", "-u", value.c_str()};
    Arg_parser parser(3, argv.data(), kUpdaterOptions);
    // The longer text rewrites or replaces the original characters; reading "first" afterwards
    // shows the record holds its own copy.
    value.assign("overwritten and much longer than before");
    EXPECT_EQ(parser.ArgumentAt(0), "first");
}
