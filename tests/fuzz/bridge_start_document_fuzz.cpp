// The bridge's start document from any text, read as the start-up reads it.
// Properties: reading and taking the document never throws or crashes; a usable document's
// text members are the GBK form of its strings; the bridge's writer puts out text that reads
// back to an equal document, and writing that again gives the same bytes; setting a member
// on the text changes that member only; the text logged for the document has no "author".
#include <fuzzer/FuzzedDataProvider.h>
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/json_text.h"
#include "app/start_param.h"
#include "app/text.h"
#include "client/error.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    std::string error;
    const bool readable = ASR::ReadStartDocument(text, root, &error);
    FUZZ_CHECK(readable || !error.empty());
    FUZZ_CHECK(root.isNull() || root.isObject() || !readable);

    ASR::StartParam& param = ASR::StartParam::Instance();
    param.Reset();
    if (readable && param.Parse(root, &error)) {
        std::string ip;
        if (ASR::JsonToText(ASR::Member(root, "ipHost"), ip))
            FUZZ_CHECK(param.ipHost == ASR::ToGbk(ip));
        std::string audio;
        if (ASR::JsonToText(ASR::Member(root, "audioPath"), audio)) {
            FUZZ_CHECK(param.audioPath == ASR::ToGbk(audio));
            FUZZ_CHECK(ASR::AnsiToUtf8(param.audioPath) == audio);
        }
    }

    const std::string styled = ASR::StyledJson(root);
    FUZZ_CHECK(!styled.empty() && styled.back() == '\n');
    Json::Value back;
    FUZZ_CHECK(ASR::ParseJson(styled, back));
    FUZZ_CHECK(back == root);
    FUZZ_CHECK(ASR::StyledJson(back) == styled);

    const std::string logged = ASR::StartDocumentForLog(root);
    if (root.isObject()) {
        Json::Value fromLog;
        FUZZ_CHECK(ASR::ParseJson(logged, fromLog));
        FUZZ_CHECK(!fromLog.isMember("author"));
        FUZZ_CHECK(fromLog.size() == root.size() - (root.isMember("author") ? 1 : 0));
    }

    const std::string set = ASR::SetJsonField(text, "msgType", "success$");
    Json::Value parsed;
    if (ASR::ParseJson(text, parsed) && parsed.isObject()) {
        Json::Value after;
        FUZZ_CHECK(ASR::ParseJson(set, after));
        FUZZ_CHECK(after["msgType"] == "success$");
        parsed["msgType"] = "success$";
        FUZZ_CHECK(after == parsed);
    } else {
        FUZZ_CHECK(set == text);
    }
    return 0;
}
