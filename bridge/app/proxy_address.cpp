/*
 * Checks the proxy's ipHost text and rewrites it into a normalized base. It refuses blanks,
 * control characters, credentials, unbracketed IPv6 and bad ports, and prints the port again in
 * plain decimal. Each refusal returns an empty base with a reason.
 */
#include "app/proxy_address.h"

namespace ASR {

namespace {

ProxyAddress Refused(std::string why) { return ProxyAddress{std::string(), std::move(why)}; }

}  // namespace

ProxyAddress ReadProxyAddress(const std::string& ipHost) {
    for (const char ch : ipHost) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return Refused("a blank or control character in the address");
    }
    // Only the text before the first slash is host and port; the path is kept verbatim, so a colon
    // or '@' after the slash is not checked.
    const size_t slash = ipHost.find('/');
    const std::string authority = ipHost.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : ipHost.substr(slash);
    if (authority.find('@') != std::string::npos)
        return Refused("credentials in the address (user:password@ is not supported and not sent)");
    size_t colon = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            return Refused("an unclosed or empty [IPv6] host");
        // A bracketed host may be followed only by ":port"; "[::1]" alone leaves colon at npos and
        // keeps the address as given.
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return Refused("text after the [IPv6] host");
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos)
            return Refused("an IPv6 host without [brackets]");
        if (authority.substr(0, colon).empty()) return Refused("no host");
    }
    if (colon == std::string::npos) return ProxyAddress{authority + path, std::string()};
    const std::string digits = authority.substr(colon + 1);
    unsigned long port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return Refused("a port outside 1-65535");
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // The check runs after each digit, so a long run cannot overflow: "042205" reaches 42205
        // and is printed without the zero.
        if (port > 65535) return Refused("a port outside 1-65535");
    }
    // An empty port, as in "host:", also ends here with 0.
    if (port == 0) return Refused("a port outside 1-65535");
    return ProxyAddress{authority.substr(0, colon + 1) + std::to_string(port) + path,
                        std::string()};
}

}  // namespace ASR
