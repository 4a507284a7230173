// What the proxy link says to the recognition proxy and how it reads the answers, apart from
// any connection: every text message is the bridge's styled JSON.
//
//   bridge -> proxy: {"headtype":1100}, then the authentication (asrmode, audioType, author,
//     bit, channels, courtId, enableFlowPunctuation, micName, samplerate); after the proxy's
//     ready, {"headtype":1300} followed by one binary frame per 20 ms of audio (Opus or PCM);
//     on a rename {"headtype":1500} then {"micName":...}; on close {"headtype":1200}, then a
//     close frame 1001 with no reason.
//   proxy -> bridge: {"code":2100} ready; {"code":2300,...} a result (passed on without
//     "code"); 2400 and 2500 ignored; anything else unrecognised.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ASR {

// The header that announces each of the bridge's messages.
enum class HeadType : int32_t {
    kHello = 1100,    // first message; the authentication follows
    kGoodbye = 1200,  // the bridge closes; the close frame follows
    kAudio = 1300,    // one binary audio frame follows
    kMicName = 1500,  // the {"micName":...} message follows
};

// The proxy's "code".
enum class ProxyCode : int32_t {
    kReady = 2100,     // audio may flow
    kResult = 2300,    // a recognition result
    kCode2400 = 2400,  // the proxy's own; nothing the bridge acts on
    kCode2500 = 2500,  // the proxy's own; nothing the bridge acts on
};

// The close frame that follows the goodbye: "going away", no reason.
inline constexpr uint16_t kGoodbyeCloseCode = 1001;
// Audio goes out in chunks of at most one 20 ms frame of 16 kHz 16-bit mono.
inline constexpr size_t kAudioChunkBytes = 640;
// The largest message a link takes from the proxy: a result is a few KB.
inline constexpr size_t kMaxProxyMessage = 1 << 20;

// What the authentication carries besides the microphone's name: the settings of the process,
// handed to the link by whoever creates it.
struct ProxyLinkSettings {
    std::string host;                    // "host" or "host:port" (the start document's "ipHost")
    bool opus = true;                    // audio compression on: "opus", else "pcm"
    Json::Value author;                  // the start document's "author", relayed unexamined
    std::string courtId;                 // GBK: the court code of the settings
    bool enableFlowPunctuation = false;  // the start document's
};

// ws://<host>/proxy/websocket, the host read as app/proxy_address.h reads it (an address that
// cannot be used is put in as given, for the log line that says so).
std::string ProxyUrl(const std::string& host);

// The styled text of {"headtype": type}, built once per type.
const std::string& HeadTypeMessage(HeadType type);

struct AuthMessage {
    std::string text;     // what is sent
    std::string logText;  // the same without "author": no credential reaches a log
};
// `micName` is GBK; it goes out in UTF-8, as the court code does.
AuthMessage MakeAuthMessage(const ProxyLinkSettings& settings, const std::string& micName);

// {"micName": name}, the name (GBK) in UTF-8: what follows a 1500.
std::string MicNameMessage(const std::string& micName);

// A message from the proxy, classified. A payload that is no JSON object, or whose "code" is
// missing, null, a string, an array, an object or out of range, is unrecognised; a number or
// a boolean counts as jsoncpp converts it (2100.7 is 2100).
struct ProxyReply {
    enum class Kind { kReady, kResult, kIgnored, kUnrecognised };
    Kind kind = Kind::kUnrecognised;
    std::string resultJson;  // kResult: the object without "code", styled
};
ProxyReply ClassifyReply(const std::string& payload);

}  // namespace ASR
