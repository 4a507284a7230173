#pragma once
// A scripted HTTP/1.1 server for tests: listens on 127.0.0.1, port 0 (the system picks
// one), serves each connection on its own thread and replays, per request path, the
// exact reply bytes a test scripted. Every request is recorded.
//
//   testsupport::HttpServer server;                       // started; server.Port()
//   server.On("/pkg.zip", Reply::Ok("body", {{"Content-MD5", "..."}}));
//   server.On("/old", Reply::Redirect(302, "/pkg.zip"));
//   server.On("/raw", Reply::Raw("HTTP/1.1 200 OK\nContent-Length: 2\n\nhi"));
//   ... download server.Url("/old?x=1") ...
//   server.Requests()[0].path == "/old", .query == "x=1"
//
// Paths without a script get "404 Not Found". A path is the request target before "?".
// A request body is read by its Content-Length and recorded; a client that sends
// "Expect: 100-continue" gets "100 Continue" first.
// Stop() (also run by the destructor) closes every connection and joins every thread,
// also while a drip is paused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the server sends for one request: head, then body, then `generated` pattern
// bytes (GeneratedBody) streamed without holding them in memory.
struct Reply {
    std::string head;        // status line, header lines and the blank line, verbatim
    std::string body;        // verbatim after the head
    uint64_t generated = 0;  // then this many bytes of GeneratedBody
    size_t dripPiece = 0;    // >0: body + generated go out in pieces of this many bytes,
                             //     each after HttpServer::DripPause()
    bool close = false;      // close the connection after the reply

    // >0: body + generated go out no faster than this, as over a network (for benchmarks).
    uint64_t bytesPerSecond = 0;

    // "HTTP/1.1 <code> <reason>" with the headers, Content-Length and the body (CRLF).
    static Reply Status(int code, const std::string& reason, const std::string& body = "",
                        const HeaderList& headers = {});
    static Reply Ok(const std::string& body, const HeaderList& headers = {}) {
        return Status(200, "OK", body, headers);
    }
    // A redirect to location with an empty body.
    static Reply Redirect(int code, const std::string& location);
    // These exact bytes, then the connection closes (so a body may end with the close).
    static Reply Raw(const std::string& bytes);
    // 200 with Content-Length size and a generated body of that size.
    static Reply Large(uint64_t size, const HeaderList& headers = {});
    // Chunked transfer coding of chunks (empty chunks are skipped), then the last chunk,
    // the trailer lines (each "Name: value\r\n") and the final CRLF.
    static std::string Chunked(const std::vector<std::string>& chunks,
                               const std::string& trailers = "");
    // The same reply, sent in pieces of `piece` bytes paced by HttpServer::DripPause().
    Reply Dripping(size_t piece) const {
        Reply r = *this;
        r.dripPiece = piece;
        return r;
    }
    // The same reply, its body sent at a steady bytesPerSecond.
    Reply Paced(uint64_t bytesPerSecond) const {
        Reply r = *this;
        r.bytesPerSecond = bytesPerSecond;
        return r;
    }
};

// Byte i of every generated body (a pattern with period 251).
inline char GeneratedByte(uint64_t i) { return static_cast<char>(i % 251); }
std::string GeneratedBody(size_t size);

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;   // after "?", without it
    HeaderList headers;  // in order, names as sent
    std::string body;    // Content-Length bytes after the head (after "100 Continue" when asked)
    // Value of the first header of that name (any letter case), "" when absent.
    std::string Header(const std::string& name) const;
};

class HttpServer {
public:
    enum class Mode { Http, Https };

    // Listens at once. Https serves TLS with a self-signed certificate for 127.0.0.1
    // made at start-up (not trusted by anyone: clients must refuse it).
    explicit HttpServer(Mode mode = Mode::Http);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t Port() const { return m_port; }
    // PEM text of the Https certificate ("" for Http): a client that trusts it (e.g.
    // FileDownloader::SetCaFile) can talk to this server.
    std::string CertificatePem() const;
    // "http://127.0.0.1:<port>" + target (https for Mode::Https).
    std::string Url(const std::string& target) const;
    std::wstring WUrl(const std::string& target) const;

    // Scripts the reply for path (replacing an earlier one).
    void On(const std::string& path, const Reply& reply);

    // Pause before each drip piece; may be changed while a drip runs (a long pause
    // is a stall). Default 10 ms.
    void SetDripPause(std::chrono::microseconds pause);
    std::chrono::microseconds DripPause() const { return m_dripPause.load(); }

    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    // Waits until at least n requests came in; false after timeout.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout);

    void Stop();

private:
    struct Tls;
    struct Connection;

    void AcceptLoop();
    void Serve(Connection* conn);
    bool ReadBody(Connection* conn, Request& req, std::string& pending);
    bool SendReply(Connection* conn, const Reply& reply);
    bool WaitDrip();
    // Sleeps until deadline() (asked again on every wake, so it may move); false once the
    // server stops.
    bool WaitUntil(const std::function<std::chrono::steady_clock::time_point()>& deadline);

    Mode m_mode;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::unique_ptr<Tls> m_tls;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::chrono::microseconds> m_dripPause{std::chrono::milliseconds(10)};

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Reply> m_replies;
    std::vector<Request> m_requests;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::thread m_acceptThread;
};

}  // namespace testsupport
