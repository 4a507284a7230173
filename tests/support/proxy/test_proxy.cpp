#include "test_proxy.h"

#include <json/json.h>
#include <opus/opus.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <map>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace testsupport {

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

constexpr const char* kHotwordPath = "/proxy/hotword/addOrUpdate";
// The audio kept for a connection when keepMessages is off is trimmed down to this many samples;
// see OnBinary.
constexpr size_t kShortAudio = 16000;  // what a connection keeps without keepMessages

// Valid JSON that is not an object still fills out but returns false.
bool ParseObject(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return false;
    return out.isObject();
}

// A missing or non-string member gives "", so callers need not check its type.
std::string MemberText(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    return v.isString() ? v.asString() : std::string();
}

}  // namespace

// Returns 0 for a null pointer, fewer than 160 samples or a rate of zero or less. Otherwise it
// scans 50 to 4000 Hz in 5 Hz steps and returns the step with the highest Goertzel power, so a
// pure 440 Hz tone gives 440 and a 442 Hz tone gives 440 or 445.
double DominantFrequency(const int16_t* samples, size_t count, int sampleRate) {
    if (samples == nullptr || count < 160 || sampleRate <= 0) return 0;
    double energy = 0;
    for (size_t i = 0; i < count; ++i) energy += double(samples[i]) * samples[i];
    // A mean square below 4 is an RMS amplitude below 2.
    if (energy / count < 4.0) return 0;  // below one bit of amplitude: silence
    double best = 0;
    double bestPower = -1;
    // That is 791 frequencies, each a full pass over the samples, so the cost grows as count ×
    // 791.
    for (int f = 50; f <= 4000; f += 5) {
        // Goertzel: the power of one frequency without a whole transform.
        const double coeff = 2 * std::cos(2 * M_PI * f / sampleRate);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < count; ++i) {
            const double s0 = samples[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared magnitude of the frequency, taken from the last two filter states.
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        // The strict comparison lets a tie keep the lower frequency.
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

struct TestProxy::Impl {
    struct Conn {
        ProxyConnection rec;
        Hdl hdl;
        ProxyScript script;
        // Owned by the Conn and destroyed with it; created only when the authentication names
        // "opus".
        OpusDecoder* decoder = nullptr;
        // Set by a headtype 1500 message; the next object carrying micName is then taken as a
        // rename and clears it.
        bool expectName = false;
        std::unique_ptr<boost::asio::steady_timer> readyTimer;
        ~Conn() {
            if (decoder != nullptr) opus_decoder_destroy(decoder);
        }
    };

    Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable cv;
    ProxyScript script;
    // A connection's id is its index here. Entries are never removed, so ids stay stable and
    // records outlive their connections.
    std::vector<std::shared_ptr<Conn>> conns;  // by id
    // connection_hdl is a weak_ptr, so the map orders handles by owner rather than by value.
    std::map<Hdl, std::shared_ptr<Conn>, std::owner_less<Hdl>> byHdl;
    std::vector<HotwordRequest> hotwords;
    Observer observer;
    EventObserver eventObserver;
    bool stopped = false;

    std::shared_ptr<Conn> Find(Hdl hdl) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = byHdl.find(hdl);
        return it == byHdl.end() ? nullptr : it->second;
    }
    std::shared_ptr<Conn> ById(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        if (id < 0 || size_t(id) >= conns.size()) return nullptr;
        return conns[id];
    }

    // cv is notified even when no observer is set, so WaitFor and Stop wake on every event. The
    // observer is copied under the lock and called outside it, so it may call back into TestProxy
    // without deadlocking.
    void Event(int id, const std::string& event, const std::string& text = "") {
        EventObserver obs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            obs = eventObserver;
        }
        cv.notify_all();
        if (obs) obs(id, event, text);
    }

    void Send(const std::shared_ptr<Conn>& c, const std::string& payload,
              websocketpp::frame::opcode::value op) {
        websocketpp::lib::error_code ec;
        server.send(c->hdl, payload, op, ec);
    }

    // The open check and readySent are handled under the lock, so nothing is sent on a connection
    // that has already ended. The scripted afterReady texts follow the ready message in their
    // order.
    void SendReadyNow(const std::shared_ptr<Conn>& c) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!c->rec.open) return;
            c->rec.readySent = true;
        }
        Send(c, "{\"code\":2100}", websocketpp::frame::opcode::text);
        for (const std::string& t : c->script.afterReady) {
            Send(c, t, websocketpp::frame::opcode::text);
        }
        Event(c->rec.id, "ready");
    }

    // members is spliced in after the code: "\"text\":\"hi\"" gives {"code":2300,"text":"hi"}, and
    // an empty string gives {"code":2300}. resultsSent only counts results sent while the
    // connection was open.
    void SendResultNow(const std::shared_ptr<Conn>& c, const std::string& members) {
        std::string text = "{\"code\":2300";
        if (!members.empty()) text += "," + members;
        text += "}";
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!c->rec.open) return;
            ++c->rec.resultsSent;
        }
        Send(c, text, websocketpp::frame::opcode::text);
        Event(c->rec.id, "result", text);
    }

    // Errors, for example on a connection that is already closing, are dropped into ec.
    void CloseNow(const std::shared_ptr<Conn>& c, uint16_t code, const std::string& reason) {
        websocketpp::lib::error_code ec;
        server.close(c->hdl, code, reason, ec);
    }

    // Shuts down and closes the TCP socket under the WebSocket layer, so the peer gets no close
    // frame, only an abrupt end.
    void DropNow(const std::shared_ptr<Conn>& c) {
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = server.get_con_from_hdl(c->hdl, ec);
        if (ec || !con) return;
        boost::system::error_code ignored;
        con->get_raw_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        con->get_raw_socket().close(ignored);
        Event(c->rec.id, "drop");
    }

    // Stops reading by holding the event thread itself (the library's own pause can start a
    // second read when it resumes): no connection is served until ResumeReading or Stop.
    bool held = false;
    // Runs on the event thread and blocks it until Release or Stop. Setting held and notifying
    // lets waiters see that the hold has begun.
    void HoldThread() {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
        cv.wait(lock, [this] { return !held || stopped; });
        held = false;
    }
    // Called from the test's thread and not posted, because the event thread it has to wake is the
    // one being held.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        cv.notify_all();
    }

    // Runs before the handshake. Every connection, including a refused one, gets an id and a
    // record here. The script is copied now, so SetScript only changes connections validated
    // later.
    bool OnValidate(Hdl hdl) {
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
        if (ec) return false;
        auto c = std::make_shared<Conn>();
        c->hdl = hdl;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c->script = script;
            c->rec.id = int(conns.size());
            c->rec.resource = con->get_resource();
            c->rec.refused = script.refuse;
            // A refused connection counts as ended from the start, so Stop's wait does not wait on
            // it.
            c->rec.ended = script.refuse;
            conns.push_back(c);
            byHdl[hdl] = c;
        }
        if (c->script.refuse) {
            // Returning false with 503 rejects the handshake.
            con->set_status(websocketpp::http::status_code::service_unavailable);
            Event(c->rec.id, "refused");
            return false;
        }
        return true;
    }

    // Reads receiveBufferBytes under the lock because SetScript may change it from another thread,
    // and applies it to the socket before the handshake; zero or less leaves the system default.
    void OnSocketInit(Hdl, boost::asio::ip::tcp::socket& socket) {
        int size;
        {
            std::lock_guard<std::mutex> lock(mutex);
            size = script.receiveBufferBytes;
        }
        if (size > 0) {
            boost::system::error_code ec;
            socket.set_option(boost::asio::socket_base::receive_buffer_size(size), ec);
        }
    }

    void OnOpen(Hdl hdl) {
        auto c = Find(hdl);
        if (!c) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c->rec.open = true;
        }
        Event(c->rec.id, "open", c->rec.resource);
    }

    // Handles both a normal close and a failed connection, and cancels a pending ready timer.
    // closeCode is taken only when the peer sent a close frame; abnormal_close means none came,
    // and the earlier value is kept. The event text is the resulting closeCode.
    void OnEnd(Hdl hdl, bool failed) {
        auto c = Find(hdl);
        if (!c) return;
        std::string code;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c->rec.open = false;
            c->rec.ended = true;
            if (c->readyTimer) c->readyTimer->cancel();
            if (!failed) {
                websocketpp::lib::error_code ec;
                Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
                if (!ec && con) {
                    const auto remote = con->get_remote_close_code();
                    if (remote != websocketpp::close::status::abnormal_close) {
                        c->rec.closeCode = int(remote);
                        c->rec.closeReason = con->get_remote_close_reason();
                    }
                }
            }
            code = std::to_string(c->rec.closeCode);
        }
        Event(c->rec.id, failed ? "fail" : "close", code);
    }

    // The second text message on a connection is taken as authentication. Its audioType and
    // micName are recorded, and "opus" creates a 16 kHz mono decoder for OnBinary.
    void OnText(const std::shared_ptr<Conn>& c, const std::string& payload) {
        Json::Value v;
        const bool isObject = ParseObject(payload, v);
        bool isAuth = false;
        std::string renamed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ProxyConnection& r = c->rec;
            ++r.textMessages;
            // The headtype of every object message is recorded, whatever else the message is.
            if (isObject && v["headtype"].isInt()) r.headtypes.push_back(v["headtype"].asInt());
            if (r.textMessages == 2) {
                isAuth = true;
                r.auth = payload;
                if (isObject) {
                    r.audioType = MemberText(v, "audioType");
                    r.micName = MemberText(v, "micName");
                }
                if (r.audioType == "opus" && c->decoder == nullptr) {
                    int err = 0;
                    c->decoder = opus_decoder_create(16000, 1, &err);
                }
            } else if (c->expectName && isObject && v.isMember("micName")) {
                c->expectName = false;
                r.micName = MemberText(v, "micName");
                r.renames.push_back(r.micName);
                renamed = r.micName;
            }
            // Checked after the rename branch, so a 1500 message's own micName only counts as a
            // rename when an earlier 1500 had already armed expectName.
            if (isObject && v["headtype"].isInt() && v["headtype"].asInt() == 1500) {
                c->expectName = true;
            }
        }
        if (isAuth) {
            Event(c->rec.id, "auth", payload);
            // readyAfterMs: 0 sends the ready at once, a positive value sends it after that many
            // ms, and a negative value never sends it.
            const int after = c->script.readyAfterMs;
            if (after == 0) {
                SendReadyNow(c);
            } else if (after > 0) {
                // The timer runs on the server's io_service, so SendReadyNow runs on the event
                // thread. Cancelling it in OnEnd or Stop makes ec non-zero, and nothing is sent.
                c->readyTimer = std::make_unique<boost::asio::steady_timer>(
                    server.get_io_service(), std::chrono::milliseconds(after));
                std::weak_ptr<Conn> weak = c;
                c->readyTimer->async_wait([this, weak](const boost::system::error_code& ec) {
                    auto conn = weak.lock();
                    if (!ec && conn) SendReadyNow(conn);
                });
            }
        }
        if (!renamed.empty()) Event(c->rec.id, "rename", renamed);
    }

    // Counts every binary frame. Without decodeAudio it only counts; with an Opus decoder it
    // decodes; otherwise it takes the payload as raw 16-bit samples in host byte order, and an odd
    // trailing byte is dropped.
    void OnBinary(const std::shared_ptr<Conn>& c, const std::string& payload) {
        size_t frames;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ProxyConnection& r = c->rec;
            frames = ++r.audioFrames;
            r.audioBytes += payload.size();
            if (!c->script.decodeAudio) {
                // counted only
            } else if (c->decoder != nullptr) {
                // 5760 samples holds the longest Opus frame at the highest rate, so one frame
                // always fits.
                int16_t pcm[5760];
                const int n =
                    opus_decode(c->decoder, reinterpret_cast<const unsigned char*>(payload.data()),
                                opus_int32(payload.size()), pcm, 5760, 0);
                if (n < 0) {
                    ++r.decodeErrors;
                } else {
                    r.audio.insert(r.audio.end(), pcm, pcm + n);
                }
            } else {
                const size_t n = payload.size() / 2;
                const size_t at = r.audio.size();
                r.audio.resize(at + n);
                std::memcpy(r.audio.data() + at, payload.data(), n * 2);
            }
            // The audio is trimmed only once it holds more than 32000 samples, and then cut to the
            // last 16000. For example, at 32001 samples the first 16001 are erased. This keeps the
            // erase cost occasional.
            if (!c->script.keepMessages && r.audio.size() > 2 * kShortAudio) {
                r.audio.erase(r.audio.begin(), r.audio.end() - kShortAudio);
            }
        }
        // Refers to the per-connection copy, which nothing changes after OnValidate.
        const ProxyScript& s = c->script;
        // With resultEveryFrames 50, results go out at frames 50, 100 and so on. "%n" becomes
        // resultsSent + 1, so the third result says 3.
        if (s.resultEveryFrames > 0 && frames % size_t(s.resultEveryFrames) == 0) {
            std::string members = s.resultMembers;
            const std::string number = std::to_string(c->rec.resultsSent + 1);
            for (size_t at; (at = members.find("%n")) != std::string::npos;) {
                members.replace(at, 2, number);
            }
            SendResultNow(c, members);
        }
        // Each action fires once, at the exact frame count, in this order: result, hold, close,
        // drop. A hold blocks the event thread, so a close or drop on the same frame waits for
        // Release.
        if (s.stopReadingAfterFrames > 0 && frames == size_t(s.stopReadingAfterFrames)) {
            HoldThread();
        }
        if (s.closeAfterFrames > 0 && frames == size_t(s.closeAfterFrames)) {
            CloseNow(c, s.closeCode, "");
        }
        if (s.dropAfterFrames > 0 && frames == size_t(s.dropAfterFrames)) DropNow(c);
    }

    // The message is recorded before OnText or OnBinary runs. Without keepMessages, only text
    // messages that lack the exact text "\"headtype\" : 1300" are kept, and binary ones are not.
    void OnMessage(Hdl hdl, Server::message_ptr msg) {
        auto c = Find(hdl);
        if (!c) return;
        ProxyMessage m;
        m.binary = msg->get_opcode() == websocketpp::frame::opcode::binary;
        m.payload = msg->get_payload();
        m.received = std::chrono::steady_clock::now();
        {
            // Recorded before it is counted: a waiter that sees the count sees the message.
            std::lock_guard<std::mutex> lock(mutex);
            const bool control =
                !m.binary && m.payload.find("\"headtype\" : 1300") == std::string::npos;
            if (c->script.keepMessages || control) c->rec.messages.push_back(m);
        }
        if (m.binary) {
            OnBinary(c, m.payload);
        } else {
            OnText(c, m.payload);
        }
        Observer obs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            obs = observer;
        }
        cv.notify_all();
        // Called after OnText or OnBinary, so the observer sees counters that already include this
        // message.
        if (obs) obs(c->rec.id, m);
    }

    // Serves plain HTTP requests. A POST to the hotword path, compared without its query, is
    // recorded and answered with 200 and JSON; anything else gets 404. Its event uses id -1
    // because it belongs to no connection.
    void OnHttp(Hdl hdl) {
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
        if (ec) return;
        const std::string& target = con->get_resource();
        const std::string path = target.substr(0, target.find('?'));
        if (con->get_request().get_method() == "POST" && path == kHotwordPath) {
            HotwordRequest req{target, con->get_request_header("Content-Type"),
                               con->get_request_body()};
            {
                std::lock_guard<std::mutex> lock(mutex);
                hotwords.push_back(req);
            }
            con->set_status(websocketpp::http::status_code::ok);
            con->append_header("Content-Type", "application/json");
            con->set_body("{\"code\":200,\"msg\":\"ok\"}");
            Event(-1, "hotword", req.body);
        } else {
            con->set_status(websocketpp::http::status_code::not_found);
            con->set_body("not found");
        }
    }
};

// The handlers capture a raw Impl pointer. This holds because Stop joins the event thread before
// m_impl goes away. With port 0 the system picks a port, and m_port reads it back from the bound
// endpoint.
TestProxy::TestProxy(ProxyScript script, uint16_t port) : m_impl(new Impl) {
    Impl& d = *m_impl;
    d.script = std::move(script);
    d.server.clear_access_channels(websocketpp::log::alevel::all);
    d.server.clear_error_channels(websocketpp::log::elevel::all);
    d.server.init_asio();
    d.server.set_reuse_addr(true);
    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    Impl* p = m_impl.get();
    d.server.set_validate_handler([p](Hdl h) { return p->OnValidate(h); });
    d.server.set_socket_init_handler(
        [p](Hdl h, boost::asio::ip::tcp::socket& s) { p->OnSocketInit(h, s); });
    d.server.set_open_handler([p](Hdl h) { p->OnOpen(h); });
    d.server.set_close_handler([p](Hdl h) { p->OnEnd(h, false); });
    d.server.set_fail_handler([p](Hdl h) { p->OnEnd(h, true); });
    d.server.set_message_handler([p](Hdl h, Server::message_ptr m) { p->OnMessage(h, m); });
    d.server.set_http_handler([p](Hdl h) { p->OnHttp(h); });
    d.server.listen(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), port));
    boost::system::error_code ec;
    m_port = d.server.get_local_endpoint(ec).port();
    d.server.start_accept();
    d.thread = std::thread([p] { p->server.run(); });
}

TestProxy::~TestProxy() { Stop(); }

// Runs once, guarded by stopped. It must not be called on the event thread, since it joins that
// thread. It closes every open connection with 1001 on the event thread, waits up to one second
// for every record to end, then stops the server and joins the thread.
void TestProxy::Stop() {
    Impl& d = *m_impl;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.stopped) return;
        d.stopped = true;
    }
    // Wakes a HoldThread, which sees stopped and frees the event thread to run the posted closing
    // work.
    d.cv.notify_all();
    Impl* p = m_impl.get();
    d.server.get_io_service().post([p] {
        websocketpp::lib::error_code ec;
        p->server.stop_listening(ec);
        std::vector<std::shared_ptr<Impl::Conn>> open;
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            for (auto& c : p->conns) {
                // Cancelled so that no ready goes out while the connections are closing.
                if (c->readyTimer) c->readyTimer->cancel();
                if (c->rec.open) open.push_back(c);
            }
        }
        for (auto& c : open) p->CloseNow(c, websocketpp::close::status::going_away, "");
    });
    // A peer that answers the close frame lets the loop run out of work by itself; one
    // that does not is cut off after a second.
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.cv.wait_for(lock, std::chrono::seconds(1), [&] {
            for (auto& c : d.conns) {
                if (!c->rec.ended) return false;
            }
            return true;
        });
    }
    d.server.stop();
    if (d.thread.joinable()) d.thread.join();
}

// Affects only connections validated later and their socket setup; existing connections keep their
// copies.
void TestProxy::SetScript(const ProxyScript& script) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->script = script;
}

namespace {
// Runs f on the event thread, where the library's send and close calls for connections are made.
template <typename F>
void PostTo(websocketpp::server<websocketpp::config::asio>& server, F f) {
    server.get_io_service().post(std::move(f));
}
}  // namespace

// The id is looked up when the work runs; an unknown id is ignored without any report.
void TestProxy::SendText(int id, const std::string& text) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id, text] {
        if (auto c = p->ById(id)) p->Send(c, text, websocketpp::frame::opcode::text);
    });
}

void TestProxy::SendBinary(int id, const std::string& bytes) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id, bytes] {
        if (auto c = p->ById(id)) p->Send(c, bytes, websocketpp::frame::opcode::binary);
    });
}

void TestProxy::SendReady(int id) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id] {
        if (auto c = p->ById(id)) p->SendReadyNow(c);
    });
}

void TestProxy::SendResult(int id, const std::string& memberJson) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id, memberJson] {
        if (auto c = p->ById(id)) p->SendResultNow(c, memberJson);
    });
}

void TestProxy::Close(int id, uint16_t code, const std::string& reason) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id, code, reason] {
        if (auto c = p->ById(id)) p->CloseNow(c, code, reason);
    });
}

void TestProxy::Drop(int id) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id] {
        if (auto c = p->ById(id)) p->DropNow(c);
    });
}

// Holds the event thread itself, so reading stops on every connection; the id is only checked to
// exist.
void TestProxy::StopReading(int id) {
    Impl* p = m_impl.get();
    PostTo(p->server, [p, id] {
        if (p->ById(id)) p->HoldThread();
    });
}

// Ignores id and ends whatever hold is in place.
void TestProxy::ResumeReading(int id) {
    Impl* p = m_impl.get();
    (void)id;
    p->Release();
}

size_t TestProxy::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->conns.size();
}

// Returns a copy; an unknown id gives a default-constructed record.
ProxyConnection TestProxy::Connection(int id) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (id < 0 || size_t(id) >= m_impl->conns.size()) return {};
    return m_impl->conns[id]->rec;
}

std::vector<ProxyConnection> TestProxy::Connections() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<ProxyConnection> out;
    out.reserve(m_impl->conns.size());
    for (auto& c : m_impl->conns) out.push_back(c->rec);
    return out;
}

std::vector<HotwordRequest> TestProxy::HotwordRequests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->hotwords;
}

// The predicate runs on a fresh copy without the lock held. It is tested before the deadline
// check, so a zero timeout still tests once. Waits are capped at 10 ms, so it rechecks even
// without a notification.
bool TestProxy::WaitFor(const std::function<bool(const std::vector<ProxyConnection>&)>& pred,
                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(Connections())) return true;
        std::unique_lock<std::mutex> lock(m_impl->mutex);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m_impl->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
}

// Replaced under the lock; the new observer applies from the next message on.
void TestProxy::SetObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->observer = std::move(observer);
}

void TestProxy::SetEventObserver(EventObserver observer) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->eventObserver = std::move(observer);
}

}  // namespace testsupport
