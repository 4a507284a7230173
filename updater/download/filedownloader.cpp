#include "updater/download/filedownloader.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "updater/string_convert.h"

namespace {

constexpr long kReadBufferSize = 256 * 1024;

void LowerAscii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool IsEmptyLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The file sink of SimpleSaveAsFile: created or truncated, flushed after every write so
// that a full disk shows up as a failed write, not as success.
class DownloadFile final : public ICurlWriter {
public:
    explicit DownloadFile(const std::wstring& path) {
        m_file = std::fopen(platform::NativePath(path).c_str(), "wb");
        if (!m_file) throw std::runtime_error("Create save file FAILED!");
        // Every write goes straight to the file anyway (see Write): skip the extra copy.
        std::setvbuf(m_file, nullptr, _IONBF, 0);
    }
    ~DownloadFile() { std::fclose(m_file); }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    size_t Write(const char* data, size_t size, size_t count) override {
        const size_t written = std::fwrite(data, size, count, m_file);
        if (std::fflush(m_file) != 0) return 0;
        return written;
    }

private:
    FILE* m_file;
};

}  // namespace

// ---- HttpResponse ----

void HttpResponse::Parse(const std::string& block) {
    m_raw = block;
    m_version.clear();
    m_statusCode.clear();
    m_reason.clear();
    m_headers.clear();

    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < block.size()) {
        const size_t start = block.find_first_not_of("\r\n", pos);
        if (start == std::string::npos) break;
        const size_t end = block.find_first_of("\r\n", start);
        lines.push_back(
            block.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? block.size() : end;
    }
    if (lines.empty()) return;

    const std::string& status = lines[0];
    const size_t sp = status.find(' ');
    m_version = status.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : status.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    m_statusCode = rest.substr(0, sp2);
    m_reason = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);

    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t sep = lines[i].find(": ");
        std::string name = lines[i].substr(0, sep);
        std::string value = sep == std::string::npos ? std::string() : lines[i].substr(sep + 2);
        LowerAscii(name);
        m_headers[name] = value;
    }
}

std::string HttpResponse::GetHeader(std::string name) const {
    LowerAscii(name);
    auto it = m_headers.find(name);
    return it == m_headers.end() ? std::string() : it->second;
}

// ---- free functions ----

std::wstring CurlErrorText(int code) {
    return AnsiToWide(curl_easy_strerror(static_cast<CURLcode>(code)));
}

std::wstring DownloadFailureText(int code, const HttpResponse& last) {
    if (code == CURLE_ABORTED_BY_CALLBACK && !last.GetStatusCode().empty())
        return AnsiToWide(last.GetStatusCode() + " " + last.GetReason());
    return CurlErrorText(code);
}

// ---- FileDownloader ----

FileDownloader::FileDownloader(std::wstring url) : m_curl(curl_easy_init()), m_url(url) {
    assert(m_curl);
}

FileDownloader::~FileDownloader() {
    if (m_curl) curl_easy_cleanup(m_curl);
}

std::wstring FileDownloader::GetUrl() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_url.ToString();
}

std::wstring FileDownloader::GetFileName() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_url.GetFileName();
}

void FileDownloader::Cancel() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_keepGoing = false;
}

namespace {
// An exception thrown by a callback must not unwind through libcurl's C frames: it is
// kept, the transfer aborted, and the exception rethrown once libcurl has returned.
thread_local std::exception_ptr t_callbackError;
}  // namespace

int FileDownloader::DownloadTo(ICurlWriter* sink, HttpResponse* last) {
    if (!m_curl) return CURLE_FAILED_INIT;

    m_responses.clear();
    m_headerBuffer.clear();
    m_sink = sink;
    m_errorStatus = false;
    m_bodyWanted = false;
    t_callbackError = nullptr;

    const std::string url = WideToAnsi(GetUrl());
    const bool https = url.compare(0, 6, "https:") == 0;

    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    if (m_followLocation) {
        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L);
    }
    curl_easy_setopt(m_curl, CURLOPT_USERAGENT, "OrvexUpdate");
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &FileDownloader::WriteCallback);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &FileDownloader::HeaderCallback);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &FileDownloader::XferInfoCallback);
    // Larger reads from the connection: fewer callbacks and file writes per package.
    curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, kReadBufferSize);
    // This program has several threads: no signals for name resolution time-outs.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer that stalls ends with CURLE_OPERATION_TIMEDOUT instead of hanging.
    curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, kStallFloor);
    curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, m_stallSeconds);
    // Only HTTP(S); a package asked for over https must not be fetched over plain http.
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    if (!m_caFile.empty()) curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_caFile.c_str());
    m_errorDetail[0] = '\0';
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorDetail);

    int result = curl_easy_perform(m_curl);
    m_sink = nullptr;
    NoteReplyFault(result);

    char* effective = nullptr;
    if (curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_url.Parse(AnsiToWide(effective));
    }

    if (t_callbackError) {
        std::exception_ptr error = t_callbackError;
        t_callbackError = nullptr;
        std::rethrow_exception(error);
    }
    // An error status stops the transfer from the header callback; whatever libcurl made
    // of that, the transfer failed because of the status.
    if (m_errorStatus) result = CURLE_ABORTED_BY_CALLBACK;
    // A completed transfer without any reply block received nothing we understood.
    if (result == CURLE_OK && m_responses.empty()) result = CURLE_WEIRD_SERVER_REPLY;

    if (last && !m_responses.empty()) *last = m_responses.back();
    return result;
}

int FileDownloader::SimpleSaveAsFile(std::wstring path, HttpResponse* last) {
    try {
        DownloadFile file(path);
        return DownloadTo(&file, last);
    } catch (const std::exception&) {
        return CURLE_FAILED_INIT;
    }
}

std::wstring FileDownloader::FailureText(int code, const HttpResponse& last) const {
    if (!m_replyFault.empty() && code == m_replyFaultCode) return m_replyFault;
    return DownloadFailureText(code, last);
}

void FileDownloader::NoteReplyFault(int result) {
    m_replyFault.clear();
    m_replyFaultCode = result;
    const std::string detail = m_errorDetail;
    char* ip = nullptr;
    const bool connected =
        curl_easy_getinfo(m_curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && ip[0] != '\0';
    // libcurl refuses a header line over its limit as a failed allocation and a whole header
    // block over its limit as a receive error; it reads a reply without a status line as
    // HTTP/0.9, which it does not take.
    if ((result == CURLE_OUT_OF_MEMORY && connected) ||
        (result == CURLE_RECV_ERROR && detail.find("Too large response headers") == 0))
        m_replyFault = L"Reply header too large";
    else if (result == CURLE_UNSUPPORTED_PROTOCOL && detail.find("HTTP/0.9") != std::string::npos)
        m_replyFault = L"Reply is not HTTP";
    else if (result == CURLE_OPERATION_TIMEDOUT && detail.find("Operation too slow") == 0)
        m_replyFault =
            platform::WFormat(L"Transfer stalled: less than %ld bytes a second for %ld s",
                              kStallFloor, m_stallSeconds);
}

size_t FileDownloader::HeaderCallback(char* buffer, size_t size, size_t count, void* userdata) {
    try {
        return static_cast<FileDownloader*>(userdata)->OnHeader(buffer, size, count);
    } catch (...) {
        t_callbackError = std::current_exception();
        return 0;
    }
}

int FileDownloader::XferInfoCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow,
                                     curl_off_t ultotal, curl_off_t ulnow) {
    try {
        return static_cast<FileDownloader*>(clientp)->OnProgress(dltotal, dlnow, ultotal, ulnow);
    } catch (...) {
        t_callbackError = std::current_exception();
        return 1;
    }
}

size_t FileDownloader::WriteCallback(char* data, size_t size, size_t count, void* userdata) {
    try {
        return static_cast<FileDownloader*>(userdata)->OnWrite(data, size, count);
    } catch (...) {
        t_callbackError = std::current_exception();
        return 0;
    }
}

size_t FileDownloader::OnHeader(const char* data, size_t size, size_t count) {
    const size_t n = size * count;
    const std::string text(data, strnlen(data, n));

    if (m_headerBuffer.empty()) {
        if (IsEmptyLine(text)) return n;  // a stray line end between blocks
        m_bodyWanted = false;             // a new block: its body is not yet known to be wanted
    }
    m_headerBuffer += text;
    if (!IsEmptyLine(text)) return n;

    std::string block;
    block.swap(m_headerBuffer);
    // Trailers of a chunked body also end with an empty line; they are no reply.
    if (block.compare(0, 5, "HTTP/") != 0) return n;

    HttpResponse response(block);
    const std::string code = response.GetStatusCode();
    const char first = code.empty() ? '\0' : code[0];
    if (first == '1')
        return n;  // interim reply (100 Continue, 103 Early Hints): the real one follows

    m_responses.push_back(response);
    if (first == '3') return n;  // a redirect that libcurl follows, or a final 304
    if (first == '2') {
        m_bodyWanted = true;
        if (m_onResponse) m_onResponse(response);
        return n;
    }
    // 4xx, 5xx or a malformed status: stop now, before any of its body is taken.
    m_errorStatus = true;
    m_keepGoing = false;
    return 0;
}

int FileDownloader::OnProgress(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow) {
    if (m_onProgress) m_onProgress(dltotal, dlnow, ultotal, ulnow);
    return m_keepGoing ? 0 : 1;
}

size_t FileDownloader::OnWrite(const char* data, size_t size, size_t count) {
    // Only the body of a 2xx reply is the download.
    if (!m_bodyWanted) return size * count;
    if (!m_sink) return 0;
    return m_sink->Write(data, size, count) * size;
}
