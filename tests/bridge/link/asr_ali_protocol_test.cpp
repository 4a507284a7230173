// The proxy protocol apart from any connection: how each answer of the proxy is read, and the
// address and headers the link uses.
#include "link/asr_ali_protocol.h"

#include <gtest/gtest.h>

namespace {

using Kind = ASR::ProxyReply::Kind;

// Each payload is sorted by its "code" into ready (2100), result (2300), ignored (2400, 2500) or
// unrecognised; a code that is a string, bool, null, array or too large a number (1e20) counts as
// unrecognised, while 2100.7 truncates to ready.
TEST(ProxyProtocol, RepliesAreClassifiedByTheirCode) {
    const struct {
        const char* payload;
        Kind kind;
        // For a result: the payload's other members in styled layout, without "code"; empty for
        // every other kind.
        const char* result;
    } cases[] = {
        {R"({"code":2100})", Kind::kReady, ""},
        {R"({"code":2100.7})", Kind::kReady, ""},  // numbers convert as jsoncpp does
        {R"({"code":2300,"text":"你好","mic_id":3})", Kind::kResult,
         "{\n   \"mic_id\" : 3,\n   \"text\" : \"你好\"\n}\n"},
        {R"({"code":2300})", Kind::kResult, "{}\n"},
        {R"({"code":2400})", Kind::kIgnored, ""},
        {R"({"code":2500,"x":1})", Kind::kIgnored, ""},
        {R"({"code":"2100"})", Kind::kUnrecognised, ""},
        {R"({"code":true})", Kind::kUnrecognised, ""},
        {R"({"code":null})", Kind::kUnrecognised, ""},
        {R"({"code":1e20})", Kind::kUnrecognised, ""},
        {R"({"code":[2300]})", Kind::kUnrecognised, ""},
        {R"({"nocode":2100})", Kind::kUnrecognised, ""},
        {"[2100]", Kind::kUnrecognised, ""},
        {"not json", Kind::kUnrecognised, ""},
        {"", Kind::kUnrecognised, ""},
    };
    for (const auto& c : cases) {
        const ASR::ProxyReply reply = ASR::ClassifyReply(c.payload);
        EXPECT_EQ(reply.kind, c.kind) << c.payload;
        // A result with no member but "code" still yields the empty object "{}\n", not an empty
        // string.
        EXPECT_EQ(reply.resultJson, c.result) << c.payload;
    }
}

TEST(ProxyProtocol, AddressAndHeaders) {
    EXPECT_EQ(ASR::ProxyUrl("host:8080"), "ws://host:8080/proxy/websocket");
    EXPECT_EQ(ASR::ProxyUrl("host"), "ws://host/proxy/websocket");
    // The port as the hot-word upload reads it (app/proxy_address.h).
    EXPECT_EQ(ASR::ProxyUrl("127.0.0.1:042205"), "ws://127.0.0.1:42205/proxy/websocket");
    for (ASR::HeadType type : {ASR::HeadType::kHello, ASR::HeadType::kGoodbye,
                               ASR::HeadType::kAudio, ASR::HeadType::kMicName}) {
        // Each head type becomes a styled object whose one member, headtype, holds the enum's
        // integer value.
        EXPECT_EQ(ASR::HeadTypeMessage(type),
                  "{\n   \"headtype\" : " + std::to_string(int(type)) + "\n}\n");
    }
}

}  // namespace
