// The start document: the JSON text the client passes as the bridge's only argument. Filled
// once at start-up, before any other thread exists; read by every thread without a lock.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ASR {

// The start document's "micType": where the sessions' audio comes from. Another number is kept
// as it came (no start-up opens anything for it).
enum class MicType : int32_t {
    Asio = 1,     // one input of the multichannel card per session
    WaveIn = 2,   // one waveIn recording device per session
    Pandora = 3,  // one beam of the microphone array per session
    Iflytek = 4,  // one transcription session that only keeps its connection
};

class StartParam {
public:
    static StartParam& Instance();

    // Takes the parsed document: `document` = root (unchanged, UTF-8, "author" included), then
    // every member by the conversion rules of the JSON library (text: string, boolean as
    // "true"/"false", null or missing as empty; micType: integer, boolean, real truncated
    // toward zero; flags: any non-zero/non-empty value, so the string "false" is true).
    // Text members become GBK. Returns false, with `*error` naming the member (never a
    // value), when the document is unusable: a member whose type does not convert, "pipeName"
    // or "author" present but not an object, a path that GBK cannot hold. Members before the
    // faulty one are set.
    bool Parse(Json::Value root, std::string* error = nullptr);

    // Back to the state before Parse (tests).
    void Reset();

    Json::Value document;
    std::string sendPipe;       // "pipeName"."sendPipe": commands from the client
    std::string receivePipe;    // "pipeName"."receivePipe": messages to the client
    std::string app_id;         // "author"."app_id"
    std::string micConfigPath;  // "micConfigPath": the main INI file
    std::string audioPath;      // "audioPath": the recordings folder
    std::string ipHost;         // "ipHost": the proxy's host[:port]
    MicType micType{};
    bool enableFlowPunctuation = false;
    bool isSimpleSingleMic = false;

private:
    StartParam() = default;
};

// Reads the start document text as the start-up does: the reader's success is not consulted,
// so a truncated document keeps what was read before the error and a text that is no JSON
// gives a null root. A root that is neither an object nor null (valid JSON of another type)
// is unusable: false, with `*error` set.
bool ReadStartDocument(std::string_view text, Json::Value& root, std::string* error = nullptr);

// The document as it may be logged: the styled text of `root` without its "author" member
// (only the type is given for a root that is no object).
std::string StartDocumentForLog(const Json::Value& root);

}  // namespace ASR
