// The one reading of the proxy's address ("ipHost") that the links and the hot-word upload
// share: what each address becomes, and why the others cannot be used.
#include "app/proxy_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyAddress, ReadingTable) {
    const struct {
        const char* ipHost;
        const char* base;     // what goes after the scheme, when usable
        const char* problem;  // else a word of the reason
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080", ""},
        {"proxy.court.local", "proxy.court.local", ""},
        {"[::1]:443", "[::1]:443", ""},
        {"[fe80::1]", "[fe80::1]", ""},
        {"host:1", "host:1", ""},
        {"host:65535", "host:65535", ""},
        {"host:8080/prefix", "host:8080/prefix", ""},
        // Leading zeros: a decimal port, as libcurl and the websocket library read it.
        {"127.0.0.1:042205", "127.0.0.1:42205", ""},
        {"127.0.0.1:0000080", "127.0.0.1:80", ""},
        {"[::1]:08080/p", "[::1]:8080/p", ""},
        {"user:password@127.0.0.1:8080", "", "credentials"},
        {"alice@host:8080", "", "credentials"},
        {"127.0.0.1:99999", "", "port"},
        {"127.0.0.1:65536", "", "port"},
        {"127.0.0.1:0", "", "port"},
        {"127.0.0.1:000", "", "port"},
        {"127.0.0.1:-1", "", "port"},
        {"127.0.0.1:+80", "", "port"},
        {"127.0.0.1:80x", "", "port"},
        {"127.0.0.1:", "", "port"},
        {"127.0.0.1:000080000", "", "port"},
        {"127.0.0.1:99999999999999999999999", "", "port"},
        {"", "", "no host"},
        {":8080", "", "no host"},
        {"host\r\nX: y", "", "control"},
        {"ho st:80", "", "blank"},
        {"127.0.0.1:80 ", "", "blank"},
        {"::1:80", "", "IPv6"},
        {"[::1", "", "IPv6"},
        {"[::1]x", "", "IPv6"},
    };
    for (const auto& c : cases) {
        const ASR::ProxyAddress address = ASR::ReadProxyAddress(c.ipHost);
        EXPECT_EQ(address.base, c.base) << c.ipHost;
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(address.problem, "") << c.ipHost;
        } else {
            EXPECT_NE(address.problem.find(c.problem), std::string::npos)
                << c.ipHost << ": " << address.problem;
        }
    }
}

}  // namespace
