#include "app/start_param.h"

#include "app/json_text.h"
#include "app/text.h"

namespace ASR {

namespace {

bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// A text member, as GBK; `path` members must survive GBK unchanged.
bool TextMember(const Json::Value& value, const char* name, bool path, std::string& out,
                std::string* error) {
    std::string utf8;
    if (!JsonToText(value, utf8)) return Fail(error, std::string("\"") + name + "\" is no text");
    if (path && !SurvivesGbk(utf8))
        return Fail(error, std::string("\"") + name + "\" cannot be written in GBK");
    out = ToGbk(utf8);
    return true;
}

// "pipeName" and "author" may be missing or null; anything else but an object is unusable.
bool ObjectOrAbsent(const Json::Value& value, const char* name, std::string* error) {
    if (value.isNull() || value.isObject()) return true;
    return Fail(error, std::string("\"") + name + "\" is no object");
}

// Whether every text of `value`, member names included, is UTF-8: the document goes to the
// proxy and the hot-word service as it stands ("author" in every authentication), and a
// websocket text frame with anything else in it is refused, so every link would stay silent.
bool AllUtf8(const Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        return value.getString(&begin, &end) && IsUtf8(std::string_view(begin, end - begin));
    }
    if (value.isArray()) {
        for (const Json::Value& item : value)
            if (!AllUtf8(item)) return false;
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!IsUtf8(it.name()) || !AllUtf8(*it)) return false;
    }
    return true;
}

}  // namespace

StartParam& StartParam::Instance() {
    static StartParam* param = new StartParam;
    return *param;
}

void StartParam::Reset() {
    document = Json::Value();
    sendPipe.clear();
    receivePipe.clear();
    app_id.clear();
    micConfigPath.clear();
    audioPath.clear();
    ipHost.clear();
    micType = MicType{};
    enableFlowPunctuation = false;
    isSimpleSingleMic = false;
}

bool StartParam::Parse(Json::Value root, std::string* error) {
    document = std::move(root);
    const Json::Value& doc = document;
    if (!doc.isNull() && !doc.isObject()) return Fail(error, "the start document is no object");
    for (auto it = doc.begin(); doc.isObject() && it != doc.end(); ++it) {
        // The member's name only: its text may be a credential.
        if (!IsUtf8(it.name())) return Fail(error, "a member name is no UTF-8 text");
        if (!AllUtf8(*it)) {
            const std::string what = it.name() == "author" ? "the credentials" : it.name();
            return Fail(error, what + " hold text that is no UTF-8");
        }
    }
    const Json::Value& pipeName = Member(doc, "pipeName");
    const Json::Value& author = Member(doc, "author");
    if (!ObjectOrAbsent(pipeName, "pipeName", error)) return false;
    if (!TextMember(Member(pipeName, "sendPipe"), "pipeName.sendPipe", true, sendPipe, error))
        return false;
    if (!TextMember(Member(pipeName, "receivePipe"), "pipeName.receivePipe", true, receivePipe,
                    error))
        return false;
    if (!ObjectOrAbsent(author, "author", error)) return false;
    if (!TextMember(Member(author, "app_id"), "author.app_id", false, app_id, error)) return false;
    if (!TextMember(Member(doc, "micConfigPath"), "micConfigPath", true, micConfigPath, error))
        return false;
    if (!TextMember(Member(doc, "audioPath"), "audioPath", true, audioPath, error)) return false;
    if (!TextMember(Member(doc, "ipHost"), "ipHost", false, ipHost, error)) return false;
    int32_t type = 0;
    if (!JsonToInt32(Member(doc, "micType"), type))
        return Fail(error, "\"micType\" is no 32-bit integer");
    micType = static_cast<MicType>(type);
    enableFlowPunctuation = JsonToFlag(Member(doc, "enableFlowPunctuation"));
    isSimpleSingleMic = JsonToFlag(Member(doc, "isSimpleSingleMic"));
    return true;
}

bool ReadStartDocument(std::string_view text, Json::Value& root, std::string* error) {
    const bool parsed = ParseJson(text, root);
    if (root.isNull() || root.isObject()) return true;
    if (!parsed) {
        // Not JSON: the reader stopped inside something that is no object; defaults apply.
        root = Json::Value();
        return true;
    }
    return Fail(error, "the start document is no object");
}

std::string StartDocumentForLog(const Json::Value& root) {
    if (!root.isObject()) {
        if (root.isNull()) return "null\n";
        return "(no object)\n";
    }
    Json::Value copy = root;
    copy.removeMember("author");
    const Json::Value& host = Member(copy, "ipHost");
    if (host.isString()) copy["ipHost"] = HideCredentials(host.asString());
    return StyledJson(copy);
}

}  // namespace ASR
