/*
 * Builds the JSON messages the bridge sends its client and hands them on: SendToClient writes
 * framed text straight to the message pipe, while ReportError and ReportVolume build styled
 * objects with string-valued fields and post them to the queued message writer. The SetJsonField
 * helpers edit one member of an existing JSON text. The exit helpers end the process after a delay
 * unless the INI's debug switch is set.
 */
#include "client/error.h"

#include <json/value.h>

#include <system_error>
#include <thread>

#include "app/clock.h"
#include "app/exit.h"
#include "app/ini_helper.h"
#include "app/json_text.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "client/message_writer.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogError, severity)

namespace ASR {

bool SendToClient(const std::string& message) {
    std::shared_ptr<platform::PipeEnd> pipe = MessagePipe();
    if (!pipe) return false;
    std::string framed;
    // Two extra bytes for the "$\n" terminator, so the appends never reallocate.
    framed.reserve(message.size() + 2);
    framed += message;
    framed += "$\n";
    return pipe->Write(framed);
}

std::string SetJsonField(const std::string& json, const std::string& key,
                         const std::string& value) {
    Json::Value root;
    // Unparsable text or a JSON array comes back unchanged instead of being replaced.
    if (!ParseJson(json, root) || !root.isObject()) return json;
    root[key] = value;
    return StyledJson(root);
}

std::string SetJsonFieldUtf8(const std::string& json, const std::string& key,
                             const std::string& value) {
    return SetJsonField(json, key, AnsiToUtf8(value));
}

void ReportError(const char* gbkMessage, int32_t code) {
    // Values become UTF-8 before the text is written: a GBK character whose second byte is
    // "\\" would otherwise be escaped in half and come out broken.
    Json::Value root(Json::objectValue);
    root["msgType"] = "error";
    // Numbers are sent as strings: code -5 becomes "-5".
    root["errorCode"] = std::to_string(code);
    root["errorMsg"] = AnsiToUtf8(gbkMessage ? gbkMessage : "");
    const std::string text = StyledJson(root);
    LOG(ERROR) << "Error :" << text;
    PostToClient(ClientMessage::Error, text);
}

void ReportError(const ClientError& error) {
    // The UTF-8 constant becomes GBK here and goes back to UTF-8 inside the overload above.
    ReportError(ToGbk(error.utf8Text).c_str(), error.code);
}

void ReportVolume(int32_t volume, const char* gbkMicName) {
    Json::Value root(Json::objectValue);
    root["msgType"] = "volume";
    root["value"] = std::to_string(volume);
    root["micName"] = AnsiToUtf8(gbkMicName ? gbkMicName : "");
    PostToClient(ClientMessage::Volume, StyledJson(root));
}

void ExitUnlessDebug(uint32_t ms) {
    if (IniHelper::Instance().m_bDebug) return;
    SleepMs(ms);
    ExitProcessOnce(1);
}

void ExitUnlessDebugInBackground(uint32_t ms) {
    if (IniHelper::Instance().m_bDebug) return;
    try {
        // Detached: it ends the process; nothing is left to join it.
        std::thread([ms] { ExitUnlessDebug(ms); }).detach();
    } catch (const std::system_error& e) {
        LOG(ERROR) << "no thread for the ending (" << e.what() << "): ending now";
        // Without a thread, the caller sleeps and exits itself, so it blocks instead of going on.
        ExitUnlessDebug(ms);
    }
}

}  // namespace ASR
