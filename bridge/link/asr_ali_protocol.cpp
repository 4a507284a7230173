/*
 * Builds the bridge's outgoing proxy messages as styled JSON and sorts the proxy's replies by
 * their numeric code. The four header texts are built once each and reused. The authentication
 * comes from one Json object: it is styled in full for sending, then trimmed and styled again for
 * the log.
 */
#include "link/asr_ali_protocol.h"

#include "app/json_text.h"
#include "app/proxy_address.h"
#include "app/text.h"

namespace ASR {

namespace {

std::string Styled(HeadType type) {
    Json::Value v(Json::objectValue);
    v["headtype"] = static_cast<int32_t>(type);
    return StyledJson(v);
}

}  // namespace

// Example: if the host reads without a problem, its base part is used; if it has a problem, the
// raw host goes in, so the log line still shows what was given.
std::string ProxyUrl(const std::string& host) {
    const ProxyAddress address = ReadProxyAddress(host);
    return "ws://" + (address.problem.empty() ? address.base : host) + "/proxy/websocket";
}

// Function-local statics are built on first call, once per type; a value outside the four listed
// returns the audio text.
const std::string& HeadTypeMessage(HeadType type) {
    static const std::string hello = Styled(HeadType::kHello);
    static const std::string goodbye = Styled(HeadType::kGoodbye);
    static const std::string audio = Styled(HeadType::kAudio);
    static const std::string micName = Styled(HeadType::kMicName);
    switch (type) {
    case HeadType::kHello: return hello;
    case HeadType::kGoodbye: return goodbye;
    case HeadType::kMicName: return micName;
    case HeadType::kAudio: break;
    }
    return audio;
}

AuthMessage MakeAuthMessage(const ProxyLinkSettings& settings, const std::string& micName) {
    Json::Value auth(Json::objectValue);
    auth["asrmode"] = 30;
    auth["audioType"] = settings.opus ? "opus" : "pcm";
    auth["author"] = settings.author;
    auth["bit"] = 16;
    auth["channels"] = 1;
    auth["courtId"] = AnsiToUtf8(settings.courtId);
    auth["enableFlowPunctuation"] = settings.enableFlowPunctuation;
    auth["micName"] = AnsiToUtf8(micName);
    auth["samplerate"] = 16000;
    AuthMessage message;
    message.text = StyledJson(auth);
    // The sent text is already styled, so removing the author and shortening the name affect only
    // the log copy.
    auth.removeMember("author");
    // The name may be any length; the logged copy keeps its beginning.
    auth["micName"] = ShortForLog(AnsiToUtf8(micName));
    message.logText = StyledJson(auth);
    return message;
}

std::string MicNameMessage(const std::string& micName) {
    Json::Value v(Json::objectValue);
    v["micName"] = AnsiToUtf8(micName);
    return StyledJson(v);
}

ProxyReply ClassifyReply(const std::string& payload) {
    ProxyReply reply;
    Json::Value root;
    if (!ParseJson(payload, root)) return reply;
    const Json::Value& codeValue = Member(root, "code");
    int32_t code = 0;
    if (!root.isObject() || !(codeValue.isNumeric() || codeValue.isBool()) ||
        !JsonToInt32(codeValue, code)) {
        return reply;
    }
    // Codes outside the four listed match no case, so the kind stays unrecognised.
    switch (static_cast<ProxyCode>(code)) {
    case ProxyCode::kReady: reply.kind = ProxyReply::Kind::kReady; break;
    case ProxyCode::kResult:
        reply.kind = ProxyReply::Kind::kResult;
        // The result is passed on without its code, styled afresh.
        root.removeMember("code");
        reply.resultJson = StyledJson(root);
        break;
    case ProxyCode::kCode2400:
    case ProxyCode::kCode2500: reply.kind = ProxyReply::Kind::kIgnored; break;
    }
    return reply;
}

}  // namespace ASR
