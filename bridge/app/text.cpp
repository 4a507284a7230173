#include "app/text.h"

#include <algorithm>
#include <mutex>

namespace ASR {

std::string NativePath(std::string_view gbkPath) {
    return platform::WithForwardSlashes(platform::AnsiToUtf8(gbkPath));
}

std::string HideCredentials(std::string_view hostOrUrl) {
    const size_t scheme = hostOrUrl.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t end = std::min(hostOrUrl.find('/', start), hostOrUrl.size());
    const size_t at = hostOrUrl.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(hostOrUrl);
    return std::string(hostOrUrl.substr(0, start)) + "***" +
           std::string(hostOrUrl.substr(start + at));
}

std::string ShortForLog(std::string_view utf8, size_t keep) {
    if (utf8.size() <= keep) return std::string(utf8);
    size_t cut = keep;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return std::string(utf8.substr(0, cut)) + "... (" + std::to_string(utf8.size()) + " bytes)";
}

bool IsUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool SurvivesGbk(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) return false;
    return platform::AnsiToUtf8(platform::Utf8ToAnsi(utf8)) == utf8;
}

void ConsoleWrite(std::string_view gbkText) {
    static std::mutex lock;
    const std::string line = platform::AnsiToUtf8(gbkText);
    std::lock_guard<std::mutex> g(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ASR
