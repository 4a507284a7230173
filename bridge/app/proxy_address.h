// The recognition proxy's address, the start document's "ipHost": read one way for the proxy
// links (ws://) and the hot-word upload (http://), so both use and refuse the same addresses.
#pragma once

#include <string>

namespace ASR {

struct ProxyAddress {
    // "host" or "host:port" as it goes after the scheme, the port in plain decimal (a port
    // written with leading zeros, "042205", is 42205, as libcurl and the websocket library
    // read it), followed by the path given after the host ("" or "/prefix").
    std::string base;
    // Why the address cannot be used, or "" when it can: no host, credentials before an "@"
    // (the bridge has no way to send them and sends none), a blank or control character, an
    // IPv6 host without brackets, a port that is not 1-65535 in digits.
    std::string problem;
};

// `ipHost`: "host", "host:port" or "[v6]:port", optionally followed by "/path".
ProxyAddress ReadProxyAddress(const std::string& ipHost);

}  // namespace ASR
