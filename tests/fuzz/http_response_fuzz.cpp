// The reply header parser: HttpResponse on any block, and FileDownloader's header
// collection fed line by line as libcurl's header callback is. libcurl's easy functions are
// replaced by a scripted transfer (the program's own definitions take precedence over the
// shared library's), so the whole DownloadTo runs without a network.
// Input: the effective URL libcurl would report (first line), then the header bytes; after
// each empty line, some body bytes and a progress call.
// Properties: every block parses as an independent reading of the rules does (status line
// split at spaces, header lines at the first ": ", names lowered, the last of a name wins)
// and looks up in any letter case; only the last block may carry an error status, and then
// the transfer fails with 42; the sink gets nothing without a 2xx block; the URL afterwards
// is the effective one when that parses, else the requested one.
#include <curl/curl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/text.h"
#include "updater/download/filedownloader.h"
#include "updater/download/url.h"

namespace {

struct Script {
    std::string effectiveUrl;
    bool hasEffectiveUrl = false;
    std::string headers;
};

struct FakeCurl {
    const Script* script = nullptr;
    std::string url;
    curl_write_callback write = nullptr;
    void* writeData = nullptr;
    curl_write_callback header = nullptr;
    void* headerData = nullptr;
    curl_xferinfo_callback progress = nullptr;
    void* progressData = nullptr;
};

FakeCurl g_curl;
int g_handle;

struct Reading {
    std::string version, code, reason;
    std::map<std::string, std::string> headers;
};

Reading Read(const std::string& block) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : block) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    Reading r;
    if (lines.empty()) return r;
    const std::string& status = lines[0];
    size_t i = 0;
    while (i < status.size() && status[i] != ' ') r.version += status[i++];
    if (i < status.size()) ++i;
    while (i < status.size() && status[i] != ' ') r.code += status[i++];
    if (i < status.size()) r.reason = status.substr(i + 1);
    for (size_t l = 1; l < lines.size(); ++l) {
        std::string name, value;
        size_t j = 0;
        for (; j < lines[l].size(); ++j) {
            if (lines[l][j] == ':' && j + 1 < lines[l].size() && lines[l][j + 1] == ' ') {
                value = lines[l].substr(j + 2);
                break;
            }
            name += static_cast<char>(lines[l][j] >= 'A' && lines[l][j] <= 'Z' ? lines[l][j] + 32
                                                                               : lines[l][j]);
        }
        r.headers[name] = value;
    }
    return r;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

void CheckBlock(const HttpResponse& response) {
    const Reading r = Read(response.GetRaw());
    FUZZ_CHECK(response.GetVersion() == r.version);
    FUZZ_CHECK(response.GetStatusCode() == r.code);
    FUZZ_CHECK(response.GetReason() == r.reason);
    FUZZ_CHECK(response.GetHeaders() == r.headers);
    FUZZ_CHECK(response.IsSuccess() == (!r.code.empty() && r.code[0] == '2'));
    for (const auto& [name, value] : r.headers) {
        FUZZ_CHECK(response.GetHeader(name) == value);
        FUZZ_CHECK(response.GetHeader(Upper(name)) == value);
    }
}

class CountingSink final : public ICurlWriter {
public:
    size_t Write(const char*, size_t size, size_t count) override {
        bytes += size * count;
        return count;
    }
    size_t bytes = 0;
};

char StatusClass(const HttpResponse& r) {
    const std::string code = r.GetStatusCode();
    return code.empty() ? '\0' : code[0];
}

}  // namespace

// ---- the scripted libcurl ----
// libcurl declares these with an enum before the "...": its values are ints, which is what
// va_start needs in practice.
#pragma clang diagnostic ignored "-Wvarargs"
extern "C" {

CURL* curl_easy_init(void) {
    g_curl = FakeCurl{};
    return reinterpret_cast<CURL*>(&g_handle);
}

void curl_easy_cleanup(CURL*) {}

CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    switch (option) {
    case CURLOPT_URL: g_curl.url = va_arg(ap, const char*); break;
    case CURLOPT_WRITEFUNCTION: g_curl.write = va_arg(ap, curl_write_callback); break;
    case CURLOPT_WRITEDATA: g_curl.writeData = va_arg(ap, void*); break;
    case CURLOPT_HEADERFUNCTION: g_curl.header = va_arg(ap, curl_write_callback); break;
    case CURLOPT_HEADERDATA: g_curl.headerData = va_arg(ap, void*); break;
    case CURLOPT_XFERINFOFUNCTION: g_curl.progress = va_arg(ap, curl_xferinfo_callback); break;
    case CURLOPT_XFERINFODATA: g_curl.progressData = va_arg(ap, void*); break;
    default: break;
    }
    va_end(ap);
    return CURLE_OK;
}

CURLcode curl_easy_perform(CURL*) {
    FUZZ_CHECK(g_curl.script && g_curl.header && g_curl.write && g_curl.progress);
    const std::string& h = g_curl.script->headers;
    curl_off_t received = 0;
    size_t pos = 0;
    while (pos < h.size()) {
        size_t end = h.find('\n', pos);
        end = end == std::string::npos ? h.size() : end + 1;
        std::string line = h.substr(pos, end - pos);
        pos = end;
        if (g_curl.header(line.data(), 1, line.size(), g_curl.headerData) != line.size())
            return CURLE_WRITE_ERROR;
        if (line != "\r\n" && line != "\n") continue;
        char body[] = "body";
        if (g_curl.write(body, 1, 4, g_curl.writeData) != 4) return CURLE_WRITE_ERROR;
        received += 4;
        if (g_curl.progress(g_curl.progressData, 0, received, 0, 0) != 0)
            return CURLE_ABORTED_BY_CALLBACK;
    }
    return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL*, CURLINFO info, ...) {
    if (info != CURLINFO_EFFECTIVE_URL) return CURLE_UNKNOWN_OPTION;
    va_list ap;
    va_start(ap, info);
    char** out = va_arg(ap, char**);
    va_end(ap);
    static std::string url;
    url = g_curl.script->effectiveUrl;
    *out = g_curl.script->hasEffectiveUrl ? url.data() : nullptr;
    return CURLE_OK;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The whole input as one block.
    CheckBlock(HttpResponse(input));

    Script script;
    const size_t nl = input.find('\n');
    script.hasEffectiveUrl = nl != std::string::npos && nl > 0;
    if (script.hasEffectiveUrl) script.effectiveUrl = input.substr(0, nl);
    script.headers = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    const std::wstring requested = L"http://up.example.com/pkg.zip";
    FileDownloader downloader(requested);
    g_curl.script = &script;
    int callbacks = 0;
    downloader.SetResponseCallback([&](const HttpResponse& r) {
        FUZZ_CHECK(r.IsSuccess());
        ++callbacks;
    });
    CountingSink sink;
    HttpResponse last(std::string("HTTP/1.1 599 untouched\r\n\r\n"));
    const int result = downloader.DownloadTo(&sink, &last);
    FUZZ_CHECK(g_curl.url == platform::WideToAnsi(requested));

    const std::vector<HttpResponse>& responses = downloader.GetResponses();
    int successes = 0;
    for (size_t i = 0; i < responses.size(); ++i) {
        const HttpResponse& r = responses[i];
        FUZZ_CHECK(r.GetRaw().compare(0, 5, "HTTP/") == 0);
        CheckBlock(r);
        const char cls = StatusClass(r);
        if (cls == '2') ++successes;
        if (i + 1 < responses.size()) FUZZ_CHECK(cls == '2' || cls == '3');
    }
    FUZZ_CHECK(callbacks == successes);
    if (responses.empty()) {
        FUZZ_CHECK(result != CURLE_OK);
        FUZZ_CHECK(last.GetStatusCode() == "599");
    } else {
        FUZZ_CHECK(last.GetRaw() == responses.back().GetRaw());
        const char cls = StatusClass(responses.back());
        if (cls != '2' && cls != '3') FUZZ_CHECK(result == CURLE_ABORTED_BY_CALLBACK);
    }
    if (successes == 0) FUZZ_CHECK(sink.bytes == 0);

    const Url effective(platform::AnsiToWide(script.effectiveUrl));
    const std::wstring expectedUrl = script.hasEffectiveUrl && effective.IsValid()
                                         ? effective.ToString()
                                         : Url(requested).ToString();
    FUZZ_CHECK(downloader.GetUrl() == expectedUrl);
    g_curl.script = nullptr;
    return 0;
}
