/*
 * Implements the bridge's text helpers: GBK paths turned into UTF-8, credentials masked before an
 * '@', outside text escaped and capped for logs, a strict UTF-8 check, a GBK round-trip test and a
 * console writer that takes a lock.
 */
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
    std::string out;
    out.reserve(std::min(utf8.size(), keep) + 32);
    size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        size_t n = 1;  // the input bytes this step takes: one character, or one escaped byte
        std::string piece;
        const bool c1 = c == 0xC2 && i + 1 < utf8.size() &&
                        static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
        if (c1) {  // U+0080..U+009F: controls too (0x9B starts a terminal sequence)
            n = 2;
            piece = platform::Format(
                "\\u00%02x", static_cast<unsigned>(static_cast<unsigned char>(utf8[i + 1])));
        } else if (c < 0x20 || c == 0x7F) {
            switch (c) {
            case '\n': piece = "\\n"; break;
            case '\r': piece = "\\r"; break;
            case '\t': piece = "\\t"; break;
            default: piece = platform::Format("\\x%02x", static_cast<unsigned>(c)); break;
            }
        } else {
            // A lead byte of C0 or above takes up to three continuation bytes, so a character is
            // copied whole; a stray byte passes alone.
            while (c >= 0xC0 && n < 4 && i + n < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80)
                ++n;
            piece.assign(utf8.substr(i, n));
        }
        // Stops before a piece would cross keep, so no escape or character is cut; the full length
        // is then appended.
        if (out.size() + piece.size() > keep) break;
        out += piece;
        i += n;
    }
    if (i < utf8.size()) out += "... (" + std::to_string(utf8.size()) + " bytes)";
    return out;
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
        // The second byte's range shuts out overlong forms (E0 needs A0 or more, F0 needs 90 or
        // more) and code points past U+10FFFF (F4 stops at 8F); the length check keeps reads
        // inside the text.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool SurvivesGbk(std::string_view utf8) {
    // The conversions stop at the first NUL, so text holding one would come back shorter.
    if (utf8.find('\0') != std::string_view::npos) return false;
    return platform::AnsiToUtf8(platform::Utf8ToAnsi(utf8)) == utf8;
}

void ConsoleWrite(std::string_view gbkText) {
    static std::mutex lock;
    const std::string line = platform::AnsiToUtf8(gbkText);
    // The conversion runs outside the lock; only the write and flush are serialized.
    std::lock_guard<std::mutex> g(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ASR
