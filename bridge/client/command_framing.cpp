/*
 * Feed takes the command pipe's bytes one at a time and reports when a "$" has closed a command,
 * which TakeText then hands over and clears. Past the byte limit it drops the command and discards
 * everything through the next "$". ParseCommand turns the text into a ClientCommand, reading
 * "data" only for a rename.
 */
#include "client/command_framing.h"

#include "app/json_text.h"

namespace ASR {

CommandFramer::Event CommandFramer::Feed(char byte) {
    if (m_discarding) {
        if (byte == '$') m_discarding = false;
        return Event::None;
    }
    if (byte == '$') return Event::Command;
    // The "$" test comes first, so exactly m_max bytes still make a command: with a limit of 3,
    // "abc$" passes and "abcd" fails on the "d".
    if (m_received == m_max) {
        m_text.clear();
        m_text.shrink_to_fit();
        m_received = 0;
        m_sawNul = false;
        m_discarding = true;
        return Event::TooLong;
    }
    ++m_received;
    // Bytes after a NUL count toward the limit but are not kept.
    if (byte == '\0') m_sawNul = true;
    if (!m_sawNul) m_text += byte;
    return Event::None;
}

std::string CommandFramer::TakeText() {
    std::string text;
    text.swap(m_text);
    m_received = 0;
    m_sawNul = false;
    return text;
}

namespace {

bool ReadInt(const Json::Value& parent, const char* key, int32_t& out, std::string& why) {
    if (JsonToInt32(Member(parent, key), out)) return true;
    why = key;
    return false;
}

bool ReadText(const Json::Value& parent, const char* key, std::string& out, std::string& why) {
    if (JsonToText(Member(parent, key), out)) return true;
    why = key;
    return false;
}

}  // namespace

CommandParse ParseCommand(const std::string& text, ClientCommand& out, std::string& why) {
    Json::Value root;
    if (!ParseJson(text, root)) return CommandParse::NotJson;
    if (!root.isObject()) {
        why = "the command is not an object";
        return CommandParse::WrongType;
    }
    // Reset first so fields of an earlier command never carry over.
    out = ClientCommand();
    int32_t type = 0;
    if (!ReadInt(root, "commnadType", type, why)) return CommandParse::WrongType;
    out.type = static_cast<CommandType>(type);
    if (out.type != CommandType::RenameMic) return CommandParse::Ok;
    const Json::Value& data = Member(root, "data");
    if (!data.isNull() && !data.isObject()) {
        why = "data";
        return CommandParse::WrongType;
    }
    if (!ReadText(data, "deviceName", out.deviceName, why) ||
        !ReadInt(data, "micType", out.micType, why) ||
        !ReadText(data, "newMicName", out.newMicName, why)) {
        return CommandParse::WrongType;
    }
    return CommandParse::Ok;
}

}  // namespace ASR
