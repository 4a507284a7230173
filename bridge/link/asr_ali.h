// The proxy websocket link: one websocket connection to the recognition proxy,
// ws://<ipHost>/proxy/websocket, speaking the protocol of asr_ali_protocol.h for the channel
// recognizer that holds it.
//
// Threads: the session's thread (construction, Open, Close), the recognition thread
// (SendAudio), the command thread (SetMicName) and the link's event thread, which runs every
// handler and so the recognizer's result and error events. Every websocket operation runs on
// the event thread: the other threads hand theirs over, so a 1300 header and its frame, or a
// 1500 and its name, always go out back to back. There is no reconnection.
//
// A link may be closed and destroyed from inside its own result event (close-all on its event
// thread): Close then only starts the close handshake, and the destructor leaves the event
// loop to finish it (bounded by the library's close time-out) and hands the thread to a
// joiner; nothing of the destroyed object is touched afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/asr_ali_protocol.h"
#include "link/asr_link.h"
#include "link/link_registry.h"

namespace ASR {

class ASRAli final : public AsrLink {
public:
    explicit ASRAli(ProxyLinkSettings settings);
    ~ASRAli() override;
    ASRAli(const ASRAli&) = delete;
    ASRAli& operator=(const ASRAli&) = delete;

    // Starts the connection; 1, or -1 when already opened. An address the link cannot use
    // (app/proxy_address.h, or one the library refuses) is logged with its reason and reported
    // as error -6 at once; a connection that fails later shows through the fail handler. Once
    // the process's ending has begun, no connection is started.
    int32_t Open(const std::string& micName, LinkEvents* events) override;
    // Stores the name; on a live connection also sends 1500 and the new name. 1.
    int32_t SetMicName(const std::string& name) override;
    // Opened: says goodbye (1200 and the close frame 1001) unless StartClose did, waits for the
    // close handshake until the close deadline, stops the event loop; 0. Not opened: stops the
    // loop; -1. A link still in its opening handshake says goodbye as soon as it opens (in place
    // of its hello), within the same deadline; past it the handshake is given up.
    int32_t Close() override;
    // Says goodbye without waiting; the later Close waits for the handshake only until
    // `deadline` (without StartClose: kCloseWaitMs from Close). Audio handed over afterwards
    // is dropped. Closing many links: start each, then close each, so they share one deadline.
    void StartClose(std::chrono::steady_clock::time_point deadline) override;
    // Cuts data into 640-byte chunks; once ready each goes out as 1300 + one binary frame, before
    // that it is dropped. -1 when not opened, else 1. When more than 30 s of audio wait unsent
    // (a proxy that stopped reading), chunks are dropped and error -2 is reported once per such
    // stretch. A send on a connection that ended reports -6 (unless the link's failure was
    // reported already: one report per link, repeats are counted for one later log line) and
    // ends the process 5 s later from another thread (outside debug mode).
    int32_t SendAudio(const void* data, uint32_t len) override;

    // The process's ending: every link that is still open says goodbye, and the handshakes are
    // waited for against one deadline of kCloseWaitMs; nothing is stopped or released.
    static void SayGoodbyeToEveryLink();

    // For the close handshakes of one ending.
    static constexpr int kCloseWaitMs = static_cast<int>(kLinkCloseWait.count());

    // The URL of `host` as it may be logged: credentials before an "@" masked.
    static std::string UrlForLog(const std::string& url);

    // Waits until the event threads of links destroyed inside their own handlers have ended
    // (they finish the close handshake first); false after the timeout. For orderly test ends.
    static bool WaitForHandedOffThreads(std::chrono::milliseconds timeout);

    // The connection's state, shared with the event thread and the process's list of links.
    struct Core;

private:
    // Starts connecting; "" or why the library refused the URL.
    std::string Connect(const std::string& url);
    void OnOpen();
    void OnMessage(const std::string& payload);
    void OnFail();
    void OnClose();
    void SendFailed(const std::string& what);
    // A text message (authentication, rename) the library would not send: logged and -6 to
    // the client, as the link's other failures; the link goes on.
    void ReportSendFailure(const std::string& what);
    void Report(const ClientError& error);
    // A failure of the link: -6 for the first, later ones are counted (Core::FirstFailure).
    void ReportFailure();

    const ProxyLinkSettings m_settings;
    std::mutex m_LinkLock;  // Open, SendAudio, Close, the name and its sends
    std::string m_strMicName;
    LinkEvents* m_events = nullptr;  // set by Open, before the event thread starts
    std::shared_ptr<Core> m_core;    // client, connection, state, queue
    std::thread m_EventThread;
    bool m_bOverflowing = false;  // dropping audio for a full write queue (under m_LinkLock)
};

}  // namespace ASR
