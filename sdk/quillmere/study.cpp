/*
 * Implements Study's registration call over libcurl. putInfo checks its arguments and builds the
 * JSON body by escaping each text with Quoted. It then posts the body on the easy handle made by
 * the constructor, discards the reply body and turns the outcome into a status string.
 */
#include "quillmere/study.h"

#include <curl/curl.h>

#include <cstdio>

namespace {

// JSON string text of raw bytes: quotes, backslashes and control bytes escaped, every other
// byte as it is.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Accepts every reply byte unread; without it libcurl would write the body to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

Study::Study() : m_curl(curl_easy_init()) {}

Study::~Study() {
    if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

std::string Study::putInfo(std::string word, std::string appId, std::string host, std::string ip,
                           int port) {
    if (word.empty() || appId.empty() || ip.empty() || port < 1 || port > 65535) return "-7";
    CURL* curl = static_cast<CURL*>(m_curl);
    // A failed curl_easy_init leaves m_curl null, and every call then reports network failure.
    if (!curl) return "-1";
    const std::string url = "http://" + ip + ":" + std::to_string(port) + "/study/putInfo";
    const std::string body = "{\"appId\":" + Quoted(appId) + ",\"host\":" + Quoted(host) +
                             ",\"word\":" + Quoted(word) + "}";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // The reset clears options left by an earlier call but keeps the handle's open connections.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return "-1";
    return status >= 200 && status < 300 ? "0" : "-2";
}
