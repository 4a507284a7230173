#pragma once
// One HTTP(S) GET through libcurl into a sink, with every reply header block parsed.
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/download/url.h"

// One parsed reply header block. Header names are stored with ASCII letters lowered;
// a repeated name keeps its last value.
class HttpResponse {
public:
    HttpResponse() = default;
    explicit HttpResponse(const std::string& block) { Parse(block); }

    void Parse(const std::string& block);

    const std::string& GetRaw() const { return m_raw; }
    const std::string& GetVersion() const { return m_version; }
    std::string GetStatusCode() const { return m_statusCode; }
    std::string GetReason() const { return m_reason; }
    std::string GetHeader(std::string name) const;
    const std::map<std::string, std::string>& GetHeaders() const { return m_headers; }
    bool IsSuccess() const { return !m_statusCode.empty() && m_statusCode[0] == '2'; }

private:
    std::string m_raw;
    std::string m_version;
    std::string m_statusCode;
    std::string m_reason;
    std::map<std::string, std::string> m_headers;
};

// Sink of the body bytes; returns the number of items taken (fewer fails the transfer).
class ICurlWriter {
public:
    virtual size_t Write(const char* data, size_t size, size_t count) = 0;

protected:
    ~ICurlWriter() = default;
};

// libcurl's text for a result code.
std::wstring CurlErrorText(int code);

// The text a client shows for a failed transfer: for 42 the last reply's status code and
// reason ("404 Not Found"), for any other code CurlErrorText.
std::wstring DownloadFailureText(int code, const HttpResponse& last);

class FileDownloader {
public:
    using ResponseCallback = std::function<void(const HttpResponse&)>;
    using ProgressCallback =
        std::function<void(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow)>;

    // A transfer that receives less than kStallFloor bytes a second for the whole stall time
    // ends with CURLE_OPERATION_TIMEDOUT: a trickle of a few bytes a second is no progress, and
    // would otherwise hold the caller for ever.
    static constexpr long kDefaultStallSeconds = 60;
    static constexpr long kStallFloor = 1024;

    explicit FileDownloader(std::wstring url);
    ~FileDownloader();
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    void SetResponseCallback(ResponseCallback callback) { m_onResponse = std::move(callback); }
    void SetProgressCallback(ProgressCallback callback) { m_onProgress = std::move(callback); }
    void SetStallTimeout(long seconds) { m_stallSeconds = seconds; }
    // Trust the certificates in this PEM file in place of the system's (tests).
    void SetCaFile(std::string path) { m_caFile = std::move(path); }

    // The URL as text: the requested one before a transfer, the effective one after it.
    std::wstring GetUrl();
    // Last segment of the URL's path ("" when the path is empty or ends with "/").
    std::wstring GetFileName();
    // Stops the transfer at its next progress call; may be called from any thread.
    void Cancel();

    // One transfer into sink; libcurl's result code (0 success). last receives the final
    // reply header block when there was one.
    int DownloadTo(ICurlWriter* sink, HttpResponse* last);
    // DownloadTo a file created (or truncated) at path; 2 when it cannot be created.
    int SimpleSaveAsFile(std::wstring path, HttpResponse* last);

    const std::vector<HttpResponse>& GetResponses() const { return m_responses; }

    // The text for the result `code` of the last transfer: DownloadFailureText, except where
    // libcurl's own text would mislead: a reply header too large for libcurl ("Out of
    // memory"), a reply that is not HTTP at all ("Unsupported protocol") and a stalled
    // transfer ("Timeout was reached").
    std::wstring FailureText(int code, const HttpResponse& last) const;

private:
    static size_t HeaderCallback(char* buffer, size_t size, size_t count, void* userdata);
    static int XferInfoCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* userdata);

    size_t OnHeader(const char* data, size_t size, size_t count);
    int OnProgress(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
    size_t OnWrite(const char* data, size_t size, size_t count);
    void NoteReplyFault(int result);

    CURL* m_curl;
    std::recursive_mutex m_mutex;
    bool m_followLocation = true;
    std::atomic<bool> m_keepGoing{true};
    std::string m_headerBuffer;
    std::vector<HttpResponse> m_responses;
    ResponseCallback m_onResponse;
    ProgressCallback m_onProgress;
    Url m_url;

    // State of the transfer in progress.
    ICurlWriter* m_sink = nullptr;
    bool m_errorStatus = false;  // an error status block arrived
    bool m_bodyWanted = false;   // the reply now being received is a 2xx one
    long m_stallSeconds = kDefaultStallSeconds;
    char m_errorDetail[CURL_ERROR_SIZE] = {};  // libcurl's detail for the last failure
    std::wstring m_replyFault;                 // what was wrong with the reply, if known
    int m_replyFaultCode = 0;                  // the result that it explains
    std::string m_caFile;
};
