/*
 * An HTTP/1.1 test server on a loopback port chosen by the kernel, over plain TCP or over TLS with
 * a fresh self-signed certificate. The constructor starts AcceptLoop, which gives each connection
 * its own thread running Serve. Serve parses each request head and body, records the Request, and
 * replies with the Reply registered for the path (or a 404). It keeps the connection open for the
 * next request until the reply asks to close or an error occurs. m_mutex guards the replies,
 * requests and connections, m_cv wakes request waiters and paced senders, and m_stopping lets Stop
 * shut every socket and join every thread.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/fd.h"
#include "platform/text.h"

namespace testsupport {

namespace {

// Lowercases ASCII letters only, independent of locale, for comparing header names and values.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One period-aligned block of the generated pattern, shared read-only by all senders.
const std::string& PatternBlock() {
    // Built once, on first use; initialising a function-local static is thread-safe, so concurrent
    // senders share one block of 251 × 4096 bytes.
    static const std::string block = [] {
        std::string b(251 * 4096, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = GeneratedByte(i);
        return b;
    }();
    return block;
}

}  // namespace

// ---- Reply builders ----

Reply Reply::Status(int code, const std::string& reason, const std::string& body,
                    const HeaderList& headers) {
    Reply r;
    // An empty reason leaves out the space after the code.
    r.head = "HTTP/1.1 " + std::to_string(code) + (reason.empty() ? "" : " " + reason) + "\r\n";
    for (const auto& h : headers) r.head += h.first + ": " + h.second + "\r\n";
    // Content-Length is always added last, from the body's size, after the caller's headers.
    r.head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r.body = body;
    return r;
}

Reply Reply::Redirect(int code, const std::string& location) {
    // Any code other than 301 gets the reason "Found".
    return Status(code, code == 301 ? "Moved Permanently" : "Found", "", {{"Location", location}});
}

// The bytes are sent as they are, with no body, and the connection is closed afterwards.
Reply Reply::Raw(const std::string& bytes) {
    Reply r;
    r.head = bytes;
    r.close = true;
    return r;
}

// Built with an empty body, then its final "Content-Length: 0" line (the one Status added last, so
// rfind finds it) is swapped for the real size; the bytes themselves come from the pattern at send
// time.
Reply Reply::Large(uint64_t size, const HeaderList& headers) {
    Reply r = Status(200, "OK", "", headers);
    const std::string zero = "Content-Length: 0\r\n";
    r.head.replace(r.head.rfind(zero), zero.size(),
                   "Content-Length: " + std::to_string(size) + "\r\n");
    r.generated = size;
    return r;
}

// Empty chunks are skipped, because a zero-size chunk would end the body early; for example
// {"hello"} gives "5\r\nhello\r\n0\r\n\r\n".
std::string Reply::Chunked(const std::vector<std::string>& chunks, const std::string& trailers) {
    std::string out;
    for (const auto& c : chunks) {
        if (c.empty()) continue;
        char len[32];
        snprintf(len, sizeof len, "%zx\r\n", c.size());
        out += len + c + "\r\n";
    }
    return out + "0\r\n" + trailers + "\r\n";
}

// The same bytes SendReply generates, so a test can compare what it received.
std::string GeneratedBody(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = GeneratedByte(i);
    return s;
}

// Returns the first header with a case-insensitive name match; an empty result cannot tell a
// missing header from an empty value.
std::string Request::Header(const std::string& name) const {
    const std::string want = Lower(name);
    for (const auto& h : headers)
        if (Lower(h.first) == want) return h.second;
    return "";
}

// ---- TLS ----

struct HttpServer::Tls {
    SSL_CTX* ctx = nullptr;
    std::string certPem;
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
std::string UseSelfSignedCertificate(SSL_CTX* ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("test server: key generation failed");
    // 2 is the zero-based version number of an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now until a day after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // The SSL_CTX_use_* calls take their own references, so the certificate and key can still be
    // freed below.
    const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 &&
                    SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    std::string pem;
    // The PEM text given to clients that must trust the certificate; it is empty if the memory BIO
    // cannot be created.
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<size_t>(len));
        BIO_free(bio);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    // Throws only after both objects have been freed.
    if (!ok) throw std::runtime_error("test server: certificate set-up failed");
    return pem;
}

}  // namespace

// ---- connections ----

struct HttpServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::thread thread;

    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Bytes read, 0 at end, <0 on error.
    ssize_t Read(char* buf, size_t n) {
        if (ssl) {
            int r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return platform::ReadSome(fd, buf, n);
    }
    // Loops over partial writes until all n bytes are sent; false on the first failed write.
    bool WriteAll(const char* data, size_t n) {
        if (!ssl) return platform::WriteAll(fd, data, n);
        while (n > 0) {
            const int w = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
};

HttpServer::HttpServer(Mode mode) : m_mode(mode) {
    // A client that hangs up mid-reply must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    if (mode == Mode::Https) {
        m_tls = std::make_unique<Tls>();
        m_tls->ctx = SSL_CTX_new(TLS_server_method());
        if (!m_tls->ctx) throw std::runtime_error("test server: SSL_CTX_new failed");
        m_tls->certPem = UseSelfSignedCertificate(m_tls->ctx);
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw std::runtime_error("test server: socket failed");
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back into m_port.
    addr.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("test server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, once m_port is known and the socket is listening.
    m_acceptThread = std::thread(&HttpServer::AcceptLoop, this);
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url(const std::string& target) const {
    return std::string(m_mode == Mode::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(m_port) + target;
}

// Empty for a plain-HTTP server.
std::string HttpServer::CertificatePem() const { return m_tls ? m_tls->certPem : std::string(); }

std::wstring HttpServer::WUrl(const std::string& target) const {
    return platform::Utf8ToWide(Url(target));
}

// Replaces any reply already set for the same path; the path does not include the query.
void HttpServer::On(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[path] = reply;
}

// Stored under the mutex before notify_all, so a waiter cannot miss the change between its check
// and its wait; WaitDrip re-reads the pause on waking.
void HttpServer::SetDripPause(std::chrono::microseconds pause) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dripPause.store(pause);
    }
    m_cv.notify_all();
}

std::vector<Request> HttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t HttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// False when the timeout passes or the server stops before n requests have arrived.
bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= n || m_stopping; }) &&
           m_requests.size() >= n;
}

void HttpServer::Stop() {
    // Only the first call goes on; the destructor's call after an explicit Stop returns here.
    if (m_stopping.exchange(true)) return;
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
    ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptThread.joinable()) m_acceptThread.join();
    ::close(m_listenFd);
    m_listenFd = -1;
    std::vector<std::unique_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shutting each socket wakes the Serve threads blocked in reads; they are joined outside
        // the lock, since Serve takes m_mutex.
        for (auto& c : m_connections) ::shutdown(c->fd, SHUT_RDWR);
        conns.swap(m_connections);
    }
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
}

void HttpServer::AcceptLoop() {
    while (!m_stopping) {
        // Blocks until a client connects or Stop shuts the listening socket.
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down by Stop
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked again under the lock, so no connection is added after Stop has swapped the list
        // out.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection* raw = conn.get();
        m_connections.push_back(std::move(conn));
        // The thread is started under the lock, and raw stays valid because m_connections, or
        // Stop's copy of it, owns the Connection until it is joined.
        raw->thread = std::thread(&HttpServer::Serve, this, raw);
    }
}

void HttpServer::Serve(Connection* conn) {
    if (m_tls) {
        conn->ssl = SSL_new(m_tls->ctx);
        SSL_set_fd(conn->ssl, conn->fd);
        if (SSL_accept(conn->ssl) != 1) {  // e.g. the client refused our certificate
            ERR_clear_error();
            return;
        }
    }
    std::string pending;
    char buf[16384];
    while (!m_stopping) {
        // One request head, ended by an empty line (CRLF or bare LF).
        size_t end = std::string::npos, endLen = 0;
        for (;;) {
            // Uses whichever terminator comes first, CRLF CRLF or LF LF.
            size_t crlf = pending.find("\r\n\r\n"), lf = pending.find("\n\n");
            if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
                end = crlf, endLen = 4;
            } else if (lf != std::string::npos) {
                end = lf, endLen = 2;
            }
            if (end != std::string::npos) break;
            ssize_t r = conn->Read(buf, sizeof buf);
            // End of file or an error before a whole head has arrived ends the connection without
            // a reply.
            if (r <= 0) return;
            pending.append(buf, static_cast<size_t>(r));
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + endLen);

        Request req;
        std::vector<std::string> lines;
        // Splits the head into lines at LF and strips a trailing CR; at least one line is always
        // pushed, so lines.front() below exists.
        for (size_t pos = 0; pos <= head.size();) {
            size_t nl = head.find('\n', pos);
            std::string line =
                head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        const std::string& first = lines.front();
        size_t sp1 = first.find(' '),
               sp2 = first.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
        req.method = first.substr(0, sp1);
        if (sp1 != std::string::npos)
            req.target =
                first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (size_t i = 1; i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            if (colon == std::string::npos) continue;
            std::string value = lines[i].substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // Header names keep their case; leading blanks are removed from values, trailing ones
            // are kept.
            req.headers.emplace_back(lines[i].substr(0, colon), value);
        }

        // A body that cannot be read drops the connection without a reply.
        if (!ReadBody(conn, req, pending)) return;

        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(req);
            auto it = m_replies.find(req.path);
            // Looked up by path alone, under the lock, so On may change replies while requests are
            // served.
            reply = it != m_replies.end() ? it->second
                                          : Reply::Status(404, "Not Found", "no such path");
        }
        // Wakes WaitForRequests after the request is recorded and the lock is released.
        m_cv.notify_all();
        if (!SendReply(conn, reply) || reply.close) break;
    }
    // Sends the TLS close_notify, then half-closes, so the client sees the end after the last
    // reply.
    if (conn->ssl) SSL_shutdown(conn->ssl);
    ::shutdown(conn->fd, SHUT_WR);
}

// Only Content-Length decides the body; without it the body is empty. A value that does not start
// with a digit, or one above 1 GiB, fails.
bool HttpServer::ReadBody(Connection* conn, Request& req, std::string& pending) {
    const std::string length = req.Header("Content-Length");
    size_t size = 0;
    if (!length.empty()) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
        if (end == length.c_str() || n > (1ull << 30)) return false;
        size = static_cast<size_t>(n);
    }
    // 100 Continue is sent only when the body has not already arrived with the head.
    if (size > pending.size() && Lower(req.Header("Expect")) == "100-continue") {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!conn->WriteAll(kContinue, sizeof kContinue - 1)) return false;
    }
    char buf[16384];
    while (pending.size() < size) {
        ssize_t r = conn->Read(buf, sizeof buf);
        if (r <= 0) return false;
        pending.append(buf, static_cast<size_t>(r));
    }
    // Bytes past the body stay in pending, where Serve finds the next request.
    req.body = pending.substr(0, size);
    pending.erase(0, size);
    return true;
}

// The deadline is re-read each time the wait wakes, so a SetDripPause call also changes the pause
// for a sender already waiting.
bool HttpServer::WaitDrip() {
    const auto start = std::chrono::steady_clock::now();
    return WaitUntil([&] { return start + m_dripPause.load(); });
}

// Returns false as soon as the server is stopping; early wake-ups loop and check the deadline
// again.
bool HttpServer::WaitUntil(const std::function<std::chrono::steady_clock::time_point()>& deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stopping) return false;
        const auto due = deadline();
        if (std::chrono::steady_clock::now() >= due) return true;
        m_cv.wait_until(lock, due);
    }
}

bool HttpServer::SendReply(Connection* conn, const Reply& reply) {
    if (!conn->WriteAll(reply.head.data(), reply.head.size())) return false;
    // The literal body is sent first, then `generated` pattern bytes.
    const uint64_t total = reply.body.size() + reply.generated;
    const std::string& block = PatternBlock();
    // A paced body keeps to a schedule from its first byte, in pieces small enough that the
    // receiver sees a steady stream rather than bursts.
    constexpr uint64_t kPacedPiece = 64 << 10;
    const auto start = std::chrono::steady_clock::now();
    uint64_t pos = 0;
    while (pos < total) {
        uint64_t want = total - pos;
        // A drip reply waits the drip pause before each piece and sends at most dripPiece bytes
        // per piece.
        if (reply.dripPiece > 0) {
            if (!WaitDrip()) return false;
            want = std::min<uint64_t>(want, reply.dripPiece);
        }
        if (reply.bytesPerSecond > 0) {
            // The time at which byte pos is due; for example at 1,000,000 bytes per second, byte
            // 500,000 is due 0.5 s after start.
            const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(
                                         static_cast<double>(pos) * 1e9 / reply.bytesPerSecond));
            if (!WaitUntil([due] { return due; })) return false;
            want = std::min<uint64_t>(want, kPacedPiece);
        }
        while (want > 0) {
            const char* data;
            size_t n;
            if (pos < reply.body.size()) {
                data = reply.body.data() + pos;
                n = static_cast<size_t>(std::min<uint64_t>(want, reply.body.size() - pos));
            } else {
                const uint64_t g = pos - reply.body.size();
                // Generated byte g is taken from the block at offset g modulo 251; as the block is
                // 251 × 4096 bytes, each write can send at least 1,027,846 bytes.
                const size_t offset = static_cast<size_t>(g % 251);
                data = block.data() + offset;
                n = static_cast<size_t>(std::min<uint64_t>(want, block.size() - offset));
            }
            // m_stopping is checked before every write, so Stop cuts off a long body partway
            // through.
            if (m_stopping || !conn->WriteAll(data, n)) return false;
            pos += n;
            want -= n;
        }
    }
    return true;
}

}  // namespace testsupport
