// The proxy protocol apart from any connection: how each answer of the proxy is read, and the
// address and headers the link uses.
#include "link/asr_ali_protocol.h"

#include <gtest/gtest.h>

namespace {

using Kind = ASR::ProxyReply::Kind;

TEST(ProxyProtocol, RepliesAreClassifiedByTheirCode) {
    const struct {
        const char* payload;
        Kind kind;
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
        EXPECT_EQ(reply.resultJson, c.result) << c.payload;
    }
}

TEST(ProxyProtocol, AddressAndHeaders) {
    EXPECT_EQ(ASR::ProxyUrl("host:8080"), "ws://host:8080/proxy/websocket");
    EXPECT_EQ(ASR::ProxyUrl("host"), "ws://host/proxy/websocket");
    for (ASR::HeadType type : {ASR::HeadType::kHello, ASR::HeadType::kGoodbye,
                               ASR::HeadType::kAudio, ASR::HeadType::kMicName}) {
        EXPECT_EQ(ASR::HeadTypeMessage(type),
                  "{\n   \"headtype\" : " + std::to_string(int(type)) + "\n}\n");
    }
}

// Addresses a link can use, and why the others cannot be used ("" for usable ones).
TEST(ProxyProtocol, AddressProblems) {
    const struct {
        const char* host;
        const char* problem;  // a word of the reason
    } cases[] = {
        {"127.0.0.1:8080", ""},
        {"proxy.court.local", ""},
        {"[::1]:443", ""},
        {"[fe80::1]", ""},
        {"host:1", ""},
        {"host:65535", ""},
        {"host:8080/prefix", ""},
        {"user:password@127.0.0.1:8080", "credentials"},
        {"alice@host:8080", "credentials"},
        {"127.0.0.1:99999", "port"},
        {"127.0.0.1:65536", "port"},
        {"127.0.0.1:0", "port"},
        {"127.0.0.1:-1", "port"},
        {"127.0.0.1:80x", "port"},
        {"127.0.0.1:", "port"},
        {"127.0.0.1:000080000", "port"},
        {"", "no host"},
        {":8080", "no host"},
        {"host\r\nX: y", "control"},
        {"ho st:80", "blank"},
        {"::1:80", "IPv6"},
        {"[::1", "IPv6"},
        {"[::1]x", "IPv6"},
    };
    for (const auto& c : cases) {
        const std::string problem = ASR::ProxyAddressProblem(c.host);
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "") << c.host;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.host << ": " << problem;
        }
    }
}

}  // namespace
