#pragma once
// A recognition proxy for tests, benchmarks and the demo: a websocketpp server on
// 127.0.0.1 (port 0 by default: the system picks one) that serves any number of
// connections on one event thread, plays the proxy's side of the protocol by a script and
// records everything the bridge sends.
//
//   testsupport::TestProxy proxy;                  // listening; proxy.Host() is "127.0.0.1:<port>"
//   ... open a link to proxy.Host() ...
//   proxy.WaitFor([](const auto& s) { return s.size() == 1 && s[0].audioFrames >= 50; });
//   auto c = proxy.Connection(0);                  // a copy of what connection 0 recorded
//   c.messages[0].payload == "{\n   \"headtype\" : 1100\n}\n", c.messages[0].binary == false
//   proxy.SendResult(0, R"({"text":"你好"})");        // {"code":2300,"text":"你好"} to the bridge
//   proxy.Close(0, 1011, "bye");  proxy.Drop(0);  proxy.StopReading(0);
//
// The proxy side of the protocol, by ProxyScript:
// - after the bridge's authentication message (its second text message), the proxy sends
//   {"code":2100} ("ready") at once, after a delay, or never;
// - optional text messages right after ready (unknown codes and the like);
// - optional automatic results every N audio frames, and a close, drop or stop of
//   reading after N audio frames;
// - refusing the websocket handshake (HTTP 503).
// Connections are numbered 0, 1, ... in the order their handshake arrived (refused ones
// included). Every message the bridge sends is recorded with its frame type; each binary
// frame is decoded (Opus with libopus when the authentication said "audioType":"opus",
// else taken as 16-bit PCM) into the connection's audio.
//
// The same port answers the hot-word upload, an HTTP POST to "/proxy/hotword/addOrUpdate",
// with 200 and a small JSON body, and records the request body. Other HTTP requests get 404.
//
// Thread safety: every public member may be called from any thread except from inside an
// observer (which runs on the proxy's thread). Stop() (also run by the destructor) closes
// what is open and joins the thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ProxyScript {
    // Milliseconds from the authentication message to {"code":2100}; negative: never.
    int readyAfterMs = 0;
    // Text messages sent right after ready, in order, verbatim.
    std::vector<std::string> afterReady;
    // Answer the websocket handshake with 503: the connection never opens.
    bool refuse = false;
    // Every this many audio frames, a result {"code":2300,<resultMembers>} (0: none).
    int resultEveryFrames = 0;
    // The members of an automatic result, as JSON object text without the braces;
    // "%n" in it is replaced by the result's number (1, 2, ...) on that connection.
    std::string resultMembers = R"("text":"结果 %n")";
    // After this many audio frames (0: never): stop reading (the bridge's writes then pile
    // up; see StopReading), close it with closeCode, or drop its TCP connection.
    int stopReadingAfterFrames = 0;
    int closeAfterFrames = 0;
    uint16_t closeCode = 1000;
    int dropAfterFrames = 0;
    // Keep every message (false: only the counters, the decoded audio's last second and
    // the text messages other than the 1300 headers; for long runs).
    bool keepMessages = true;
    // Decode the audio (false: count the frames only, as a peer that costs next to nothing).
    bool decodeAudio = true;
    // Receive buffer of each accepted socket in bytes (0: the system's default); small
    // values make a proxy that stops reading fill up sooner.
    int receiveBufferBytes = 0;
};

struct ProxyMessage {
    bool binary = false;
    std::string payload;
    std::chrono::steady_clock::time_point received;
};

// What one connection recorded.
struct ProxyConnection {
    int id = 0;
    std::string resource;  // request target of the handshake, e.g. "/proxy/websocket"
    bool refused = false;
    bool open = false;   // the websocket is open now
    bool ended = false;  // closed, dropped or failed
    bool readySent = false;
    std::vector<ProxyMessage> messages;  // every message in arrival order (keepMessages)
    size_t textMessages = 0;
    size_t audioFrames = 0;  // binary frames
    size_t audioBytes = 0;
    size_t resultsSent = 0;
    std::string auth;                  // payload of the second text message ("" before it)
    std::string audioType;             // its "audioType"
    std::string micName;               // its "micName", then each rename's
    std::vector<std::string> renames;  // names from {"micName":...} after 1500
    std::vector<int> headtypes;        // "headtype" of every text message that has one
    std::vector<int16_t> audio;        // decoded audio, 16 kHz mono
    int decodeErrors = 0;
    int closeCode = -1;  // the bridge's close code (-1: no close frame came)
    std::string closeReason;
};

// The dominant frequency in Hz of a stretch of 16 kHz audio (a scan from 50 to 4000 Hz
// in 5 Hz steps); 0 for silence or fewer than 160 samples.
double DominantFrequency(const int16_t* samples, size_t count, int sampleRate = 16000);

struct HotwordRequest {
    std::string target;
    std::string contentType;
    std::string body;
};

class TestProxy {
public:
    // Listens at once on 127.0.0.1:port (0: any free port).
    explicit TestProxy(ProxyScript script = {}, uint16_t port = 0);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Script for connections that arrive from now on.
    void SetScript(const ProxyScript& script);

    // Actions on connection id (ignored when it is not open). Run on the proxy's thread
    // in call order.
    void SendText(int id, const std::string& text);
    void SendBinary(int id, const std::string& bytes);
    void SendReady(int id);                                  // {"code":2100}
    void SendResult(int id, const std::string& memberJson);  // {"code":2300, members...}
    void Close(int id, uint16_t code, const std::string& reason = "");
    void Drop(int id);  // the TCP connection ends without a close handshake
    // StopReading holds the proxy's event thread: no connection is read (or written) until
    // ResumeReading (any id) or Stop.
    void StopReading(int id);
    void ResumeReading(int id);

    size_t ConnectionCount() const;
    ProxyConnection Connection(int id) const;  // a copy; empty record for unknown ids
    std::vector<ProxyConnection> Connections() const;
    std::vector<HotwordRequest> HotwordRequests() const;

    // Waits until pred holds for the connections (checked after every event); false after
    // the timeout.
    bool WaitFor(const std::function<bool(const std::vector<ProxyConnection>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Called on the proxy's thread for every message received (after it is recorded), with
    // the connection id. Set before the bridge connects. Must not call back into the proxy.
    using Observer = std::function<void(int id, const ProxyMessage& message)>;
    void SetObserver(Observer observer);
    // Called on the proxy's thread on open (event "open"), ready sent ("ready"), result
    // sent ("result", text = the message), rename ("rename", text = the new name),
    // authentication ("auth", text = the message), close ("close", text = the code),
    // drop ("drop"), failure ("fail") and hot-word upload ("hotword", text = the body).
    using EventObserver =
        std::function<void(int id, const std::string& event, const std::string& text)>;
    void SetEventObserver(EventObserver observer);

    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port = 0;
};

}  // namespace testsupport
