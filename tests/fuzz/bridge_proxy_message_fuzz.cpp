// Any message the proxy may send (text or binary, JSON or not) is classified by the link's
// protocol: nothing escapes, and a message is ready, a result, ignored or unrecognised only
// when its "code" says so; a result is passed on as a JSON object without "code". An
// unrecognised message is logged as one short line: no control byte, bounded length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/json_text.h"
#include "app/text.h"
#include "fuzz_check.h"
#include "link/asr_ali_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const ASR::ProxyReply reply = ASR::ClassifyReply(payload);
    using Kind = ASR::ProxyReply::Kind;

    Json::Value root;
    int32_t code = 0;
    const bool parsed = ASR::ParseJson(payload, root);
    const Json::Value& codeValue = ASR::Member(root, "code");
    const bool known = parsed && root.isObject() && (codeValue.isNumeric() || codeValue.isBool()) &&
                       ASR::JsonToInt32(codeValue, code);
    switch (reply.kind) {
    case Kind::kReady: FUZZ_CHECK(known && code == 2100); break;
    case Kind::kIgnored: FUZZ_CHECK(known && (code == 2400 || code == 2500)); break;
    case Kind::kUnrecognised:
        FUZZ_CHECK(!known || (code != 2100 && code != 2300 && code != 2400 && code != 2500));
        break;
    case Kind::kResult: {
        FUZZ_CHECK(known && code == 2300);
        Json::Value result;
        FUZZ_CHECK(ASR::ParseJson(reply.resultJson, result) && result.isObject() &&
                   !result.isMember("code"));
        FUZZ_CHECK(result.size() + 1 == root.size());
        break;
    }
    }
    if (reply.kind != Kind::kResult) FUZZ_CHECK(reply.resultJson.empty());

    const std::string line = ASR::ShortForLog(payload);
    for (const char ch : line) {
        const unsigned char c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    for (size_t i = 0; i + 1 < line.size(); ++i) {  // nor a C1 control (U+0080..U+009F)
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const unsigned char next = static_cast<unsigned char>(line[i + 1]);
        FUZZ_CHECK(!(c == 0xC2 && next >= 0x80 && next <= 0x9F));
    }
    FUZZ_CHECK(line.size() <= ASR::kOutsideTextKeep + 32);
    return 0;
}
