// The bridge's JSON writer against jsoncpp's StyledWriter, whose layout the client reads, and
// the checked conversions that stand in for jsoncpp's throwing ones.
#include "app/json_text.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// jsoncpp 1.9.5 writes the hex digits of "\\u" escapes in lower case; the client's layout has
// them in upper case. (The random texts hold no "u", so every "\\u" here is an escape.)
std::string JsoncppStyled(const Json::Value& v) {
    std::string out = Json::StyledWriter().write(v);
    for (size_t i = out.find("\\u"); i != std::string::npos; i = out.find("\\u", i + 2))
        for (size_t k = i + 2; k < i + 6 && k < out.size(); ++k)
            out[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[k])));
    return out;
}
#pragma GCC diagnostic pop

// Builds a random JSON document that is fully determined by its seed.
class RandomDoc {
public:
    // `infinity`: reals may be infinite (jsoncpp writes them, but no reader takes them back).
    RandomDoc(uint32_t seed, bool infinity) : m_rng(seed), m_infinity(infinity) {}

    Json::Value Value(int depth) {
        // Past depth 3 only the six scalar kinds 0–5 are picked, which ends the nesting. Below it,
        // kinds 6–7 give arrays and kind 8 gives an object.
        const int kind = Pick(depth > 3 ? 6 : 9);
        switch (kind) {
        case 0: return Json::Value();
        case 1: return Json::Value(Pick(2) == 1);
        case 2: return Json::Value(static_cast<Json::Int64>(Int()));
        case 3:  // above the int64 range, as the reader makes unsigned values
            return Json::Value(
                static_cast<Json::UInt64>(1ULL << 63 | uint64_t{m_rng()} << 32 | m_rng()));
        case 4: return Json::Value(Real());
        case 5: return Json::Value(Text(Pick(3) == 0 ? 40 : 8));
        case 6:
        case 7: {
            Json::Value a(Json::arrayValue);
            // Sizes around the one-line limit of 25 values.
            const int n = Pick(4) == 0 ? 22 + Pick(6) : Pick(6);
            for (int i = 0; i < n; ++i) a.append(Value(depth + 1 + (n > 8 ? 2 : 0)));
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            const int n = Pick(6);
            for (int i = 0; i < n; ++i) o[Text(6)] = Value(depth + 1);
            return o;
        }
        }
    }

private:
    int Pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
    int64_t Int() {
        switch (Pick(4)) {
        case 0: return std::numeric_limits<int64_t>::min();
        case 1: return std::numeric_limits<int64_t>::max();
        // Subtracting 2^31 from a 32-bit draw gives a value in [−2^31, 2^31−1].
        default: return static_cast<int64_t>(m_rng()) - (1LL << 31);
        }
    }
    double Real() {
        static const double fixed[] = {
            0.0,    -0.0,          0.1,
            5.0,    -2.5,          1e300,
            1e-300, 123456789.125, std::numeric_limits<double>::infinity()};
        // Index 8, infinity, can only be drawn when m_infinity is set.
        if (Pick(2) == 0) return fixed[Pick(m_infinity ? 9 : 8)];
        // A 32-bit draw scaled by 2^−40 to 2^39, with a random sign.
        return std::ldexp(static_cast<double>(m_rng()), Pick(80) - 40) * (Pick(2) ? 1 : -1);
    }
    std::string Text(int maxLen) {
        // ASCII, control characters, quotes and backslashes: what StyledWriter writes as we do.
        static const char alphabet[] = "ab$ \"\\/\b\f\n\r\t\x01\x1f\x7f{}[],:";
        std::string s;
        const int n = Pick(maxLen + 1);
        // sizeof − 1 leaves out the terminating NUL.
        for (int i = 0; i < n; ++i) s += alphabet[Pick(sizeof alphabet - 1)];
        return s;
    }
    std::mt19937 m_rng;
    bool m_infinity;
};

TEST(StyledJson, MatchesJsoncppStyledWriterOnRandomDocuments) {
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        RandomDoc gen(seed, true);
        const Json::Value doc = gen.Value(0);
        ASSERT_EQ(ASR::StyledJson(doc), JsoncppStyled(doc)) << "seed " << seed;
    }
}

TEST(StyledJson, ArrayLayoutAtTheLimits) {
    struct Case {
        Json::Value value;
        bool oneLine;
    };
    auto ints = [](int n) {
        Json::Value a(Json::arrayValue);
        for (int i = 0; i < n; ++i) a.append(1);
        return a;
    };
    auto text = [](size_t len) {  // one string: line length 4 + len + 2
        Json::Value a(Json::arrayValue);
        a.append(std::string(len, 'x'));
        return a;
    };
    Json::Value nested(Json::arrayValue);
    nested.append(ints(1));
    Json::Value emptyInside(Json::arrayValue);
    emptyInside.append(Json::Value(Json::arrayValue));
    emptyInside.append(Json::Value(Json::objectValue));
    // Cases at the layout boundary: 23 ints fit on one line and 24 do not; a 67-byte string fits
    // (line length 73) and a 68-byte one (74) does not. An array nested in an array is never one
    // line, but empty containers inside one are.
    const Case cases[] = {
        {ints(23), true},  {ints(24), false}, {text(67), true},
        {text(68), false}, {nested, false},   {emptyInside, true},
    };
    for (const Case& c : cases) {
        Json::Value doc(Json::objectValue);
        doc["a"] = c.value;
        const std::string out = ASR::StyledJson(doc);
        EXPECT_EQ(out, JsoncppStyled(doc));
        // A one-line array shows as "[ " right after the key.
        EXPECT_EQ(out.find("\"a\" : [ ") != std::string::npos, c.oneLine) << out;
    }
}

TEST(StyledJson, RawUtf8AndUpperCaseControlEscapes) {
    Json::Value doc(Json::objectValue);
    doc["text"] = "与服务器 \x1f\x7f $";
    doc["bytes"] = std::string("\xff\x80z\0y", 5);  // not UTF-8, and a NUL: written as they are
    EXPECT_EQ(ASR::StyledJson(doc),
              "{\n   \"bytes\" : \"\xff\x80z\\u0000y\",\n"
              "   \"text\" : \"与服务器 \\u001F\x7f $\"\n}\n");
}

TEST(StyledJson, OutputParsesBackEqual) {
    for (uint32_t seed = 1; seed <= 500; ++seed) {
        // The seeds differ from the first test's. Infinity is left out because it would not parse
        // back.
        RandomDoc gen(seed * 7919, false);
        Json::Value doc(Json::objectValue);
        doc["v"] = gen.Value(0);
        // A truncated UTF-8 sequence must also survive the round trip unchanged.
        doc["u"] = "汉字\xe4\xb8";  // raw UTF-8 and a cut sequence
        Json::Value back;
        ASSERT_TRUE(ASR::ParseJson(ASR::StyledJson(doc), back)) << "seed " << seed;
        EXPECT_EQ(back, doc) << "seed " << seed;
    }
}

TEST(ParseJson, KeepsWhatWasReadBeforeAnError) {
    Json::Value root;
    // The truncated array fails, but "a", read before the error, stays in root.
    EXPECT_FALSE(ASR::ParseJson(R"({"a": "x", "b": [1, 2)", root));
    EXPECT_EQ(root["a"], "x");
    // A parse that reads nothing leaves root null, replacing the earlier content.
    EXPECT_FALSE(ASR::ParseJson("no json", root));
    EXPECT_TRUE(root.isNull());
    // Nesting beyond the reader's limit is an error, not an exception.
    EXPECT_FALSE(ASR::ParseJson(std::string(5000, '['), root));
    // Comments are accepted on input and are absent from the output.
    EXPECT_TRUE(ASR::ParseJson("/* note */ {\"a\": 1} // end", root));
    EXPECT_EQ(ASR::StyledJson(root), "{\n   \"a\" : 1\n}\n");
}

TEST(JsonConversions, FollowTheLibraryWithoutThrowing) {
    Json::Value arr(Json::arrayValue);
    arr.append(1);
    Json::Value obj(Json::objectValue);
    obj["k"] = 0;
    struct Row {
        Json::Value v;
        bool textOk;
        std::string text;
        bool intOk;
        int32_t i;
        bool flag;
    };
    // Null reads as "", 0 and false. Strings never convert to int, and any non-empty string counts
    // as a true flag. Reals truncate toward zero (2.9 → 2, −2.9 → −2) and fail outside int32.
    // Containers never give text or int; as a flag they are true only when non-empty.
    const Row rows[] = {
        {Json::Value(), true, "", true, 0, false},
        {Json::Value(true), true, "true", true, 1, true},
        {Json::Value(false), true, "false", true, 0, false},
        {Json::Value("false"), true, "false", false, 0, true},
        {Json::Value(""), true, "", false, 0, false},
        {Json::Value(2.9), false, "", true, 2, true},
        {Json::Value(-2.9), false, "", true, -2, true},
        {Json::Value(0.0), false, "", true, 0, false},
        {Json::Value(2147483647.5), false, "", true, 2147483647, true},
        {Json::Value(2147483648.0), false, "", false, 0, true},
        {Json::Value(-2147483648.9), false, "", true, -2147483647 - 1, true},
        {Json::Value(Json::Int64(1) << 40), false, "", false, 0, true},
        {Json::Value(Json::UInt64(7)), false, "", true, 7, true},
        {Json::Value(Json::arrayValue), false, "", false, 0, false},
        {arr, false, "", false, 0, true},
        {obj, false, "", false, 0, true},
    };
    for (const Row& r : rows) {
        std::string text = "unchanged";
        EXPECT_EQ(ASR::JsonToText(r.v, text), r.textOk) << r.v.toStyledString();
        if (r.textOk) {
            EXPECT_EQ(text, r.text);
        }
        int32_t i = -99;
        EXPECT_EQ(ASR::JsonToInt32(r.v, i), r.intOk) << r.v.toStyledString();
        // On failure the target keeps its earlier −99.
        EXPECT_EQ(i, r.intOk ? r.i : -99);
        EXPECT_EQ(ASR::JsonToFlag(r.v), r.flag) << r.v.toStyledString();
    }
}

TEST(JsonMember, NeverAddsAndAnswersNullForNonObjects) {
    Json::Value obj(Json::objectValue);
    obj["a"] = 1;
    // Unlike operator[], asking for a missing key adds nothing, so the size stays 1.
    EXPECT_TRUE(ASR::Member(obj, "missing").isNull());
    EXPECT_EQ(obj.size(), 1u);
    EXPECT_EQ(ASR::Member(obj, "a"), 1);
    EXPECT_TRUE(ASR::Member(Json::Value("text"), "a").isNull());
    Json::Value arr(Json::arrayValue);
    arr.append(1);
    EXPECT_TRUE(ASR::Member(arr, "a").isNull());
}

}  // namespace
