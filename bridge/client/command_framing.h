// The command pipe's byte stream cut into commands: each command is the bytes before a "$",
// up to its first NUL. Kept apart from the reader so the fuzz target drives it alone.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ASR {

class CommandFramer {
public:
    // A command is never longer than this; the client's are a few hundred bytes.
    static constexpr size_t kMaxCommandBytes = size_t(1) << 20;

    enum class Event {
        None,     // the byte was taken
        Command,  // a "$" ended a command: TakeText() holds it
        TooLong,  // the command outgrew kMaxCommandBytes: dropped, and so is everything up
                  // to and including the next "$" (its tail must not run as a command)
    };

    explicit CommandFramer(size_t maxCommandBytes = kMaxCommandBytes) : m_max(maxCommandBytes) {}

    Event Feed(char byte);
    // The command text of the last Command event (the framer starts afresh).
    std::string TakeText();

private:
    size_t m_max;
    std::string m_text;
    size_t m_received = 0;
    bool m_sawNul = false;
    bool m_discarding = false;
};

// "commnadType": what a command asks. Another number asks nothing.
enum class CommandType : int32_t {
    CloseAll = 0,
    UploadHotWords = 1,
    RestartWaveIn = 2,  // close all, then open the waveIn microphones anew
    RenameMic = 3,
};

struct ClientCommand {
    CommandType type = CommandType::CloseAll;
    std::string deviceName;
    int32_t micType = 0;
    std::string newMicName;
};

enum class CommandParse {
    Ok,
    NotJson,    // not a JSON text: dropped silently (the received text is logged already)
    WrongType,  // JSON, but not an object or a member of a type that does not convert
};

// Parses a command text with jsoncpp's reader; `why` names the offending member for
// WrongType. Members are read as jsoncpp converts them, after checking that they do.
CommandParse ParseCommand(const std::string& text, ClientCommand& out, std::string& why);

}  // namespace ASR
