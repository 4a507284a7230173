// Any message the proxy may send (text or binary, JSON or not) goes through the link's message
// handler: nothing escapes, and each message ends in exactly one of ready, a result for the
// callback, silence (2400, 2500) or one error -6 for the client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/json_text.h"
#include "fuzz_check.h"
#include "link/asr_ali.h"

namespace {

struct CountingReporter : ASR::AsrReporter {
    void Volume(int32_t, const std::string&) override {}
    void Error(const std::string&, int32_t code) override {
        FUZZ_CHECK(code == -6);
        ++errors;
    }
    int errors = 0;
};

int g_results = 0;
int OnResult(int64_t, int32_t, uint16_t, std::string, const char* json, int32_t length) {
    Json::Value v;
    FUZZ_CHECK(json != nullptr && length >= 0);
    FUZZ_CHECK(ASR::ParseJson(json, v) && v.isObject() && !v.isMember("code"));
    ++g_results;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CountingReporter* reporter = new CountingReporter;
    // An address the websocket library refuses to parse (an unclosed IPv6 bracket): opened,
    // with no connection, no name lookup and no event thread, so every report comes from the
    // message handled here.
    static ASR::ASRAli* link = [] {
        auto* l = new ASR::ASRAli("[", reporter);
        l->Open(1, 100, "fuzz", OnResult);
        return l;
    }();
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const int errorsBefore = reporter->errors;
    const int resultsBefore = g_results;
    link->HandleProxyMessage(payload);
    const int errors = reporter->errors - errorsBefore;
    const int results = g_results - resultsBefore;
    FUZZ_CHECK(errors + results <= 1);
    return 0;
}
