/*
 * Tests the two steps a client command passes through. CommandFramer cuts a byte stream into texts
 * ended by '$', and ParseCommand turns one text into a ClientCommand or says why it cannot. Frame
 * feeds a stream one character at a time, taking the text on each Command event and counting
 * TooLong events. Each table lists inputs with their expected outcome.
 */
#include "client/command_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ASR::CommandFramer;

struct Framed {
    std::vector<std::string> commands;
    int tooLong = 0;
};

// A new framer for each stream, so no partial text carries over between cases.
Framed Frame(const std::string& stream) {
    CommandFramer framer;
    Framed out;
    for (char c : stream) {
        switch (framer.Feed(c)) {
        case CommandFramer::Event::Command: out.commands.push_back(framer.TakeText()); break;
        case CommandFramer::Event::TooLong: ++out.tooLong; break;
        case CommandFramer::Event::None: break;
        }
    }
    return out;
}

TEST(CommandFramer, Table) {
    using S = std::vector<std::string>;
    // Texts of exactly max bytes pass, and max + 1 bytes is TooLong.
    const size_t max = CommandFramer::kMaxCommandBytes;
    struct Case {
        const char* name;
        std::string stream;
        S commands;
        int tooLong;
    };
    const std::string longest(max, 'x');
    // Traces: a '\n' after '$' becomes the first byte of the next text. After a NUL, the bytes up
    // to '$' are dropped. An over-long text reports TooLong once and is discarded through its '$';
    // the text after it survives, leading '\n' included. Bytes with no '$' yet produce nothing.
    const Case cases[] = {
        {"back to back", "{\"a\":1}${\"b\":2}$", S{"{\"a\":1}", "{\"b\":2}"}, 0},
        {"line feed after $ starts the next text", "{}$\n{}$\n", S{"{}", "\n{}"}, 0},
        {"lone $", "$", S{""}, 0},
        {"NUL ends the text", std::string("{\"x\":1}\0tail\0more$next$", 23),
         S{"{\"x\":1}", "next"}, 0},
        {"no $ yet", "{\"a\":1}", S{}, 0},
        {"exactly the limit", longest + "$", S{longest}, 0},
        {"over the limit: dropped through the next $", longest + "y{\"tail\":1}$\n{\"ok\":1}$",
         S{"\n{\"ok\":1}"}, 1},
        {"over the limit twice", longest + "yy$" + longest + "z$a$", S{"a"}, 2},
        {"NUL bytes count towards the limit", std::string(max + 1, '\0') + "$b$", S{"b"}, 1},
    };
    for (const Case& c : cases) {
        const Framed got = Frame(c.stream);
        EXPECT_EQ(got.commands, c.commands) << c.name;
        EXPECT_EQ(got.tooLong, c.tooLong) << c.name;
    }
}

TEST(ParseCommand, Table) {
    using P = ASR::CommandParse;
    struct Case {
        std::string text;
        P result;
        int type;
        const char* device;
        int micType;
        const char* name;
    };
    // commnadType accepts numbers (3.9 truncates to 3), booleans (true is 1), and null or absence
    // (both 0). Strings, objects and 1e20 are WrongType. deviceName takes a string, or a boolean
    // rendered as "true", but not a number. Members absent from data stay empty or 0.
    const Case cases[] = {
        {"{\"commnadType\":1}", P::Ok, 1, "", 0, ""},
        {"  {\"commnadType\":2}  ", P::Ok, 2, "", 0, ""},
        {"{}", P::Ok, 0, "", 0, ""},  // no member: close everything
        {"{\"commnadType\":null}", P::Ok, 0, "", 0, ""},
        {"{\"commnadType\":3.9}", P::Ok, 3, "", 0, ""},
        {"{\"commnadType\":true}", P::Ok, 1, "", 0, ""},
        {"{\"commnadType\":3,\"data\":{\"deviceName\":\"Mic A\",\"micType\":2,"
         "\"newMicName\":\"\xD4\xAD\xB8\xE6\"}}",
         P::Ok, 3, "Mic A", 2, "\xD4\xAD\xB8\xE6"},
        {"{\"commnadType\":3}", P::Ok, 3, "", 0, ""},
        {"{\"commnadType\":3,\"data\":{\"deviceName\":true,\"micType\":6}}", P::Ok, 3, "true", 6,
         ""},
        {"{\"commnadType\":3,\"data\":{\"deviceName\":3}}", P::WrongType, 0, "", 0, ""},
        {"", P::NotJson, 0, "", 0, ""},
        {"{\"commnadType\":", P::NotJson, 0, "", 0, ""},
        {"not json", P::NotJson, 0, "", 0, ""},
        {std::string(100000, '['), P::NotJson, 0, "", 0, ""},  // past jsoncpp's nesting limit
        {"[0]", P::WrongType, 0, "", 0, ""},
        {"7", P::WrongType, 0, "", 0, ""},
        {"\"text\"", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":\"1\"}", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":{}}", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":1e20}", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":3,\"data\":[1]}", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":3,\"data\":{\"deviceName\":{}}}", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":3,\"data\":{\"micType\":\"6\"}}", P::WrongType, 0, "", 0, ""},
        {"{\"commnadType\":3,\"data\":{\"newMicName\":[\"a\"]}}", P::WrongType, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        ASR::ClientCommand cmd;
        std::string why;
        const P result = ASR::ParseCommand(c.text, cmd, why);
        // At most 80 characters are shown, so the 100000-bracket case does not flood the output.
        const std::string shown = c.text.substr(0, 80);
        ASSERT_EQ(result, c.result) << shown;
        // Every WrongType result must come with a reason.
        if (result == P::WrongType) {
            EXPECT_FALSE(why.empty()) << shown;
        }
        // The fields are compared only when the parse succeeded.
        if (result != P::Ok) continue;
        EXPECT_EQ(static_cast<int32_t>(cmd.type), c.type) << shown;
        EXPECT_EQ(cmd.deviceName, c.device) << shown;
        EXPECT_EQ(cmd.micType, c.micType) << shown;
        EXPECT_EQ(cmd.newMicName, c.name) << shown;
    }
}

}  // namespace
