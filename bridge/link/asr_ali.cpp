#include "link/asr_ali.h"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "app/exit.h"
#include "app/log_source.h"
#include "app/proxy_address.h"
#include "app/text.h"
#include "link/link_registry.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogAsrAli, severity)

namespace ASR {

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;
using Hdl = websocketpp::connection_hdl;

// Audio the write queue may hold before chunks are dropped: what the ring absorbs.
constexpr size_t kBacklogFrames = 1500;  // 30 s of 20 ms frames

// Held while a link's client is set up: links are built one at a time, whichever session
// threads open them.
std::mutex& LinkCreateLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Bytes of one client frame carrying n payload bytes: header, extended length, mask.
size_t FrameBytes(size_t n) { return 2 + (n > 125 ? (n > 65535 ? 8 : 2) : 0) + 4 + n; }

}  // namespace

// Where a link is in its life. Open leaves kIdle, Close returns to it; every other move is
// made by the event thread or by the goodbye (which the process's ending may say too).
enum class LinkState : uint8_t {
    kIdle,        // not opened (or closed again)
    kConnecting,  // opened: the connection is being made
    kConnected,   // the open handler ran: 1100 and the authentication went out
    kReady,       // the proxy said 2100: audio flows
    kClosing,     // our goodbye began: nothing more goes out
    kClosed,      // the connection ended after our goodbye
    kLost,        // the connection ended while ready, not by us: a send reports -6
    kEnded,       // it ended (or never started) before the proxy was ready: audio is dropped
};

namespace {

bool IsClosing(LinkState s) { return s == LinkState::kClosing || s == LinkState::kClosed; }
bool IsLive(LinkState s) {
    return s == LinkState::kConnecting || s == LinkState::kConnected || s == LinkState::kReady ||
           s == LinkState::kClosing;
}

}  // namespace

struct ASRAli::Core final : RegisteredLink {
    Client client;
    Hdl hdl;
    std::atomic<ASRAli*> owner{nullptr};  // null once the link is gone
    std::atomic<std::thread::id> loopThread{};
    std::mutex lock;  // the state's moves and the goodbye's deadline; cv waits on it
    std::condition_variable cv;
    std::atomic<LinkState> state{LinkState::kIdle};
    std::chrono::steady_clock::time_point closeDeadline;
    // The write queue, in bytes: handed over and not yet given to the library; queued in the
    // library; and the batch the library is writing (it writes one batch at a time and takes
    // the whole queue into the next one when a write completes, so a shrinking queue means the
    // batch before has been written and this many bytes are being written now).
    std::atomic<size_t> posted{0};
    std::atomic<size_t> buffered{0};
    std::atomic<size_t> inflight{0};
    std::chrono::steady_clock::time_point inflightSince;  // event thread only
    std::unique_ptr<boost::asio::steady_timer> reapTimer;
    // One failure, one report: the first failure of the link reaches the client, later ones
    // (the next sends, a debug mode's every frame) are counted for one later log line.
    std::atomic<bool> failureReported{false};
    std::atomic<bool> endingScheduled{false};  // a failed send has set the process's end
    std::atomic<uint64_t> repeats{0};

    // True for the link's first failure; a later one is counted.
    bool FirstFailure() {
        if (!failureReported.exchange(true)) return true;
        ++repeats;
        return false;
    }
    void LogRepeats() override {
        if (const uint64_t n = repeats.exchange(0))
            LOG(WARNING) << "websocket: " << n << " later failures of this link not reported again";
    }

    LinkState State() const { return state.load(); }
    void Listed() override { Set(LinkState::kConnecting); }
    // Moves from `from` to `to`; false (and nothing changes) when the link is elsewhere.
    bool Move(LinkState from, LinkState to) {
        std::lock_guard<std::mutex> g(lock);
        if (state != from) return false;
        state = to;
        return true;
    }
    void Set(LinkState to) {
        {
            std::lock_guard<std::mutex> g(lock);
            state = to;
        }
        cv.notify_all();
    }
    // The connection is over (or never began).
    void MarkEnded() {
        {
            std::lock_guard<std::mutex> g(lock);
            switch (state.load()) {
            case LinkState::kConnecting:
            case LinkState::kConnected: state = LinkState::kEnded; break;
            case LinkState::kReady: state = LinkState::kLost; break;
            case LinkState::kClosing: state = LinkState::kClosed; break;
            default: break;
            }
        }
        cv.notify_all();
        if (owner.load() == nullptr && reapTimer) reapTimer->cancel();
    }
    bool OnLoopThread() const { return loopThread.load() == std::this_thread::get_id(); }
    // The first call says goodbye (on the event thread) and fixes the deadline.
    void StartBye(std::chrono::steady_clock::time_point deadline) override {
        bool live = false;
        {
            std::lock_guard<std::mutex> g(lock);
            const LinkState s = state;
            if (s == LinkState::kIdle || IsClosing(s)) return;
            closeDeadline = deadline;
            live = IsLive(s);
            state = live ? LinkState::kClosing : LinkState::kClosed;
        }
        if (!live) return;  // over already: no one to say goodbye to
        if (OnLoopThread()) {
            Bye();
        } else {
            Post([this] { Bye(); });
        }
    }
    void Bye();
    // Waits for the end of the connection until the goodbye's deadline; never on the event
    // thread, whose loop would be the one to end it.
    void WaitEnded() override {
        if (OnLoopThread()) return;
        std::unique_lock<std::mutex> g(lock);
        cv.wait_until(g, closeDeadline, [this] { return !IsLive(state); });
    }
    bool OnEventThread(const std::thread& t) const {
        return t.get_id() == std::this_thread::get_id();
    }
    // On the event thread, after `added` bytes were queued (0 for a mere look).
    void UpdateQueue(const Client::connection_ptr& con, size_t added) {
        if (!con) return;
        const size_t before = buffered + added;
        const size_t now = con->get_buffered_amount();
        const auto t = std::chrono::steady_clock::now();
        if (now < before) {
            inflight = before - now;
            inflightSince = t;
        } else if (added == 0 && now == 0 && t - inflightSince > std::chrono::seconds(1)) {
            // An empty queue cannot tell whether that batch has been written; after a second
            // it counts as written, so a proxy that reads again is sent to again.
            inflight = 0;
        }
        buffered = now;
    }
    size_t Queued() const { return posted + buffered + inflight; }
    Client::connection_ptr Connection() {
        websocketpp::lib::error_code ec;
        return client.get_con_from_hdl(hdl, ec);
    }
    // Sends a text message and then `next` (text or, for audio, binary), back to back; on the
    // event thread. The first error stops it.
    websocketpp::lib::error_code SendPair(const std::string& first, const std::string& next,
                                          websocketpp::frame::opcode::value nextKind) {
        websocketpp::lib::error_code ec;
        Client::connection_ptr con = client.get_con_from_hdl(hdl, ec);
        if (!ec && con) ec = con->send(first, websocketpp::frame::opcode::text);
        if (!ec && con) ec = con->send(next, nextKind);
        return ec;
    }

    // Audio for the event thread: one hand-over task drains whatever piled up meanwhile, so
    // a backlog costs one wake-up, not one per frame.
    std::mutex audioLock;
    std::vector<std::pair<std::string, size_t>> audio;  // chunk, its cost in posted
    bool drainPosted = false;
    void QueueAudio(std::string chunk, size_t cost) {
        std::lock_guard<std::mutex> g(audioLock);
        audio.emplace_back(std::move(chunk), cost);
        if (drainPosted) return;
        drainPosted = true;
        Post([this] { DrainAudio(); });
    }
    void DrainAudio();
    // Tasks hold the core by plain pointer: a task never outlives the loop that owns it, and
    // one that holds the core itself would keep it alive for good when the loop never runs.
    template <typename F>
    void Post(F f) {
        client.get_io_service().post(std::move(f));
    }
};

void ASRAli::Core::DrainAudio() {
    std::vector<std::pair<std::string, size_t>> batch;
    {
        std::lock_guard<std::mutex> g(audioLock);
        batch.swap(audio);
        drainPosted = false;
    }
    const std::string& header = HeadTypeMessage(HeadType::kAudio);
    websocketpp::lib::error_code ec;
    Client::connection_ptr con = client.get_con_from_hdl(hdl, ec);
    for (const auto& [chunk, cost] : batch) {
        const LinkState s = State();
        // After the goodbye nothing more goes to the proxy; a connection lost meanwhile fails
        // the send below.
        if (s != LinkState::kReady && s != LinkState::kLost) {
            posted -= cost;
            continue;
        }
        if (!ec && con) ec = con->send(header, websocketpp::frame::opcode::text);
        if (!ec && con) ec = con->send(chunk, websocketpp::frame::opcode::binary);
        posted -= cost;
        if (!ec) UpdateQueue(con, FrameBytes(header.size()) + FrameBytes(chunk.size()));
        // Each chunk fails on its own, as a send from the recognition thread would.
        if (ec) {
            if (ASRAli* self = owner.load()) self->SendFailed("websocket send: " + ec.message());
        }
    }
}

void ASRAli::Core::Bye() {
    websocketpp::lib::error_code ec;
    Client::connection_ptr con = client.get_con_from_hdl(hdl, ec);
    // Still in the opening handshake: the goodbye goes out when it opens (the open handler
    // sees the link closing), or the failing handshake ends it. Closing or closed already:
    // the handshake under way ends it.
    if (!ec && con && con->get_state() == websocketpp::session::state::connecting) return;
    if (!ec && con && con->get_state() != websocketpp::session::state::open) return;
    if (!ec && con)
        ec = con->send(HeadTypeMessage(HeadType::kGoodbye), websocketpp::frame::opcode::text);
    if (!ec && con) con->close(kGoodbyeCloseCode, "", ec);
    if (ec) {
        LOG(ERROR) << "websocket " << ec.message();
        MarkEnded();
    }
}

void ASRAli::SayGoodbyeToEveryLink() { ASR::SayGoodbyeToEveryLink(); }

ASRAli::ASRAli(ProxyLinkSettings settings)
    : m_settings(std::move(settings)), m_core(std::make_shared<Core>()) {
    std::lock_guard<std::mutex> create(LinkCreateLock());
    Core* core = m_core.get();
    core->owner = this;
    Client& c = core->client;
    c.clear_access_channels(websocketpp::log::alevel::all);
    c.set_access_channels(websocketpp::log::alevel::fail);
    c.clear_error_channels(websocketpp::log::elevel::all);
    c.set_error_channels(websocketpp::log::elevel::fatal);
    c.init_asio();
    // A larger message than a result can be is refused (the connection fails with 1009, which
    // the close handler reports) instead of costing its size many times over in memory.
    c.set_max_message_size(kMaxProxyMessage);
    // Frames are small and due every 20 ms: with Nagle's wait, a frame sent while the one
    // before is unacknowledged is held until the proxy's delayed acknowledgement (up to 40 ms,
    // whenever the proxy has just sent a reply or result).
    c.set_tcp_pre_init_handler([core](Hdl hdl) {
        websocketpp::lib::error_code ec;
        Client::connection_ptr con = core->client.get_con_from_hdl(hdl, ec);
        boost::system::error_code noDelay;
        if (con) con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), noDelay);
        if (ec || noDelay) LOG(WARNING) << "websocket: frames may wait for acknowledgements";
    });
    // Handlers run on the event thread; each asks whether its link still exists.
    c.set_open_handler([core](Hdl) {
        try {
            // Goodbye said while the handshake ran: it goes out now, in place of the hello.
            if (core->State() == LinkState::kClosing) {
                core->Bye();
                return;
            }
            if (ASRAli* self = core->owner.load()) self->OnOpen();
        } catch (...) {
            LOG(ERROR) << "websocket open handler failed";
        }
    });
    c.set_message_handler([core](Hdl, Client::message_ptr msg) {
        try {
            // After a result the link may be gone: nothing here touches it then.
            if (ASRAli* self = core->owner.load()) self->OnMessage(msg->get_payload());
        } catch (...) {
            LOG(ERROR) << "websocket message handler failed";
        }
    });
    c.set_fail_handler([core](Hdl hdl) {
        try {
            websocketpp::lib::error_code ec;
            Client::connection_ptr con = core->client.get_con_from_hdl(hdl, ec);
            if (con) {
                ConsoleWrite("Fail handler\n" + std::to_string(int(con->get_state())) + "\n" +
                             std::to_string(con->get_local_close_code()) + "\n" +
                             Utf8ToAnsi(ShortForLog(con->get_local_close_reason())) + "\n" +
                             std::to_string(con->get_remote_close_code()) + "\n" +
                             Utf8ToAnsi(ShortForLog(con->get_remote_close_reason())) + "\n" +
                             std::to_string(con->get_ec().value()) + " - " +
                             con->get_ec().message() + "\n");
            }
            if (ASRAli* self = core->owner.load()) self->OnFail();
        } catch (...) {
            LOG(ERROR) << "websocket fail handler failed";
        }
        core->MarkEnded();
    });
    c.set_close_handler([core](Hdl hdl) {
        try {
            websocketpp::lib::error_code ec;
            Client::connection_ptr con = core->client.get_con_from_hdl(hdl, ec);
            if (con && con->get_local_close_code() == websocketpp::close::status::message_too_big) {
                LOG(ERROR) << LogText(GBK("服务器返回未识别的内容。")) << "--a message over "
                           << kMaxProxyMessage << " bytes";
            }
            if (ASRAli* self = core->owner.load()) self->OnClose();
        } catch (...) {
            LOG(ERROR) << "websocket close handler failed";
        }
        core->MarkEnded();
    });
    LOG(INFO) << LogText(GBK("ASRAli构造函数调用成功"));
}

ASRAli::~ASRAli() {
    // The holder has ended whatever calls SendAudio before it lets the link go.
    Core* core = m_core.get();
    RemoveLink(m_core);
    if (!m_EventThread.joinable()) {
        core->owner = nullptr;
        return;
    }
    if (!core->OnEventThread(m_EventThread)) {
        core->owner = nullptr;
        core->client.stop();
        m_EventThread.join();
        core->MarkEnded();
        return;
    }
    // Destroyed inside one of its own handlers: the loop finishes the close handshake by
    // itself (or is stopped after kCloseWaitMs) once this handler has returned; the core lives
    // on in the thread, and the thread is joined by the joiner.
    core->owner = nullptr;
    Client::connection_ptr con = core->Connection();
    if (con && con->get_state() != websocketpp::session::state::closed) {
        websocketpp::lib::error_code ec;
        core->client.close(core->hdl, websocketpp::close::status::going_away, "", ec);
        core->reapTimer = std::make_unique<boost::asio::steady_timer>(
            core->client.get_io_service(), std::chrono::milliseconds(kCloseWaitMs));
        core->reapTimer->async_wait([core](const boost::system::error_code& e) {
            if (!e) core->client.stop();
        });
    }
    HandOffThread(std::move(m_EventThread));
}

std::string ASRAli::UrlForLog(const std::string& url) { return HideCredentials(url); }

int32_t ASRAli::Open(const std::string& micName, LinkEvents* events) {
    std::lock_guard<std::mutex> link(m_LinkLock);
    if (m_core->State() != LinkState::kIdle) return -1;
    m_strMicName = micName;
    m_events = events;
    const std::string url = ProxyUrl(m_settings.host);
    LOG(INFO) << "connect websocket url " << ShortForLog(LogText(UrlForLog(url)));
    // Counts as opened from here, so a connection that fails at once is reported like one that
    // fails later.
    if (!AddLinkUnlessEnding(m_core)) {
        LOG(INFO) << "the process is ending: no link opened";
        m_core->Set(LinkState::kConnecting);
        m_core->MarkEnded();
        return 1;
    }
    std::string failure = ReadProxyAddress(m_settings.host).problem;
    if (failure.empty()) {
        try {
            failure = Connect(url);
        } catch (const std::exception& e) {
            ConsoleWrite(Utf8ToAnsi(ShortForLog(e.what())) + "\n");
            failure = e.what();
        }
    }
    if (failure.empty()) {
        std::shared_ptr<Core> core = m_core;
        try {
            m_EventThread = std::thread([core] {
                core->loopThread = std::this_thread::get_id();
                core->client.run();
                LOG(INFO) << "Websocket Quit";
            });
        } catch (const std::system_error& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        m_core->MarkEnded();
        // As any other failure of the link: logged with its reason, -6 to the client.
        LOG(ERROR) << LogText(GBK("连接代理平台失败,")) << ShortForLog(failure) << " ("
                   << ShortForLog(LogText(HideCredentials(m_settings.host))) << ")";
        ReportFailure();
    }
    LOG(INFO) << "ASROpen success ";
    return 1;
}

std::string ASRAli::Connect(const std::string& url) {
    websocketpp::lib::error_code ec;
    Client::connection_ptr con = m_core->client.get_connection(url, ec);
    if (ec || !con) return ec ? ec.message() : std::string("no connection");
    m_core->hdl = con->get_handle();
    m_core->client.connect(con);
    return std::string();
}

void ASRAli::OnOpen() {
    // Under the link lock: the name read here and a rename are never interleaved.
    std::lock_guard<std::mutex> link(m_LinkLock);
    const AuthMessage auth = MakeAuthMessage(m_settings, m_strMicName);
    LOG(INFO) << LogText(GBK("websocket 认证信息\t")) << auth.logText;
    const websocketpp::lib::error_code ec = m_core->SendPair(
        HeadTypeMessage(HeadType::kHello), auth.text, websocketpp::frame::opcode::text);
    m_core->Move(LinkState::kConnecting, LinkState::kConnected);
    // The proxy would wait for an authentication that never comes: the client is told.
    if (ec) ReportSendFailure(ec.message());
}

void ASRAli::OnMessage(const std::string& payload) {
    const ProxyReply reply = ClassifyReply(payload);
    switch (reply.kind) {
    case ProxyReply::Kind::kReady: m_core->Move(LinkState::kConnected, LinkState::kReady); return;
    case ProxyReply::Kind::kResult:
        // The receiver may close and destroy this link: nothing of it is used afterwards.
        if (LinkEvents* events = m_events) {
            events->LinkResult(reply.resultJson, static_cast<int32_t>(payload.size()));
        }
        return;
    case ProxyReply::Kind::kIgnored: return;
    case ProxyReply::Kind::kUnrecognised: break;
    }
    const std::string gbk = Utf8ToAnsi(ShortForLog(payload));
    ConsoleWrite(gbk + "\n");
    LOG(ERROR) << LogText(GBK("服务器返回未识别的内容。") + "--" + gbk);
    Report(kErrServerConnection);
}

void ASRAli::OnFail() {
    const LinkState s = m_core->State();
    if (s != LinkState::kIdle && !IsClosing(s)) {
        LOG(ERROR) << LogText(GBK("websocket客户端与服务器连接错误"));
        ReportFailure();
    }
}

void ASRAli::OnClose() {
    const LinkState s = m_core->State();
    if (s != LinkState::kIdle && !IsClosing(s)) {
        LOG(ERROR) << LogText(GBK("websocket客户端与服务器异常断开"));
        ReportFailure();
    }
    LOG(WARNING) << LogText(GBK("websocket 断开连接"));
}

void ASRAli::Report(const ClientError& error) {
    if (LinkEvents* events = m_events) events->LinkError(error);
}

void ASRAli::ReportFailure() {
    if (m_core->FirstFailure()) Report(kErrServerConnection);
}

int32_t ASRAli::SetMicName(const std::string& name) {
    std::lock_guard<std::mutex> link(m_LinkLock);
    LOG(INFO) << LogText(GBK("更新麦克风名称，") + GBK("从")) << "\""
              << ShortForLog(LogText(m_strMicName)) << "\"" << LogText(GBK("更新为")) << "\""
              << ShortForLog(LogText(name)) << "\"";
    m_strMicName = name;
    // Before the connection opened the authentication carries the new name; after it ended
    // there is no one to tell.
    const LinkState s = m_core->State();
    if (s == LinkState::kConnected || s == LinkState::kReady) {
        m_core->Post([core = m_core.get(), text = MicNameMessage(name)] {
            const websocketpp::lib::error_code ec = core->SendPair(
                HeadTypeMessage(HeadType::kMicName), text, websocketpp::frame::opcode::text);
            if (!ec) return;
            if (ASRAli* self = core->owner.load()) {
                self->ReportSendFailure(ec.message());
            } else {
                LOG(ERROR) << "websocket " << ec.message();
            }
        });
    }
    LOG(INFO) << LogText(GBK("更新麦克风名称结束。"));
    return 1;
}

void ASRAli::ReportSendFailure(const std::string& what) {
    LOG(ERROR) << "websocket " << what;
    const LinkState s = m_core->State();
    if (s != LinkState::kIdle && !IsClosing(s)) ReportFailure();
}

void ASRAli::SendFailed(const std::string& what) {
    // The first failed send sets the process's end; every later one is only counted.
    if (m_core->endingScheduled.exchange(true)) {
        ++m_core->repeats;
        return;
    }
    LOG(ERROR) << what;
    ConsoleWrite(what + "\n");
    // Reported unless the connection's end was (this line is no repeat to count).
    if (!m_core->failureReported.exchange(true)) Report(kErrServerConnection);
    // The recording goes on meanwhile: the caller may be the channel's recognition thread.
    ExitUnlessDebugInBackground(5000);
}

int32_t ASRAli::SendAudio(const void* data, uint32_t len) {
    std::lock_guard<std::mutex> link(m_LinkLock);
    if (m_core->State() == LinkState::kIdle) return -1;
    if (data == nullptr || len == 0 || len > 0x7fffffff) return 1;
    const char* bytes = static_cast<const char*>(data);
    std::shared_ptr<Core> core = m_core;
    const size_t headerCost = FrameBytes(HeadTypeMessage(HeadType::kAudio).size());
    for (size_t at = 0; at < len; at += kAudioChunkBytes) {
        const size_t n = std::min(kAudioChunkBytes, len - at);
        const LinkState s = core->State();
        if (s == LinkState::kLost) {
            SendFailed("websocket send: the connection is closed");
            continue;
        }
        // Not ready yet, or said goodbye: dropped without a word.
        if (s != LinkState::kReady) continue;
        const size_t cost = FrameBytes(n) + headerCost;
        // Once dropping, audio goes out again only after half the backlog has been written,
        // so one stretch of a slow proxy is one report.
        const size_t limit = kBacklogFrames * cost;
        if (core->Queued() > limit || (m_bOverflowing && core->Queued() > limit / 2)) {
            if (!m_bOverflowing) {
                m_bOverflowing = true;
                Report(kErrBufferDropped);
            }
            // Learn when the proxy reads again.
            core->Post([core = core.get()] { core->UpdateQueue(core->Connection(), 0); });
            continue;
        }
        m_bOverflowing = false;
        core->posted += cost;
        core->QueueAudio(std::string(bytes + at, n), cost);
    }
    return 1;
}

int32_t ASRAli::Close() {
    std::shared_ptr<Core> core = m_core;
    const bool ownThread = core->OnEventThread(m_EventThread);
    bool wasOpened = false;
    {
        std::lock_guard<std::mutex> link(m_LinkLock);
        wasOpened = core->State() != LinkState::kIdle;
        if (!wasOpened) {
            core->client.stop();
        } else {
            // Unless a close of many links or the process's ending has said goodbye already.
            core->StartBye(std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(kCloseWaitMs));
        }
    }
    if (!ownThread) {
        if (wasOpened) core->WaitEnded();
        core->client.stop();
        if (m_EventThread.joinable()) m_EventThread.join();
        core->MarkEnded();
        RemoveLink(core);
    }
    core->LogRepeats();
    if (!wasOpened) return -1;
    LOG(INFO) << LogText(GBK("阿里closeNIs 调用成功")) << 0;
    core->Set(LinkState::kIdle);
    return 0;
}

void ASRAli::StartClose(std::chrono::steady_clock::time_point deadline) {
    m_core->StartBye(deadline);
}

bool ASRAli::WaitForHandedOffThreads(std::chrono::milliseconds timeout) {
    return ASR::WaitForHandedOffThreads(timeout);
}

}  // namespace ASR
