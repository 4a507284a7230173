// What a channel recognizer holds to reach the recognition proxy (ASRAli is the one the
// bridge uses), and what a link tells its recognizer back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "client/error.h"

namespace ASR {

// Calls come on the link's own thread.
class LinkEvents {
public:
    // A recognition result: the proxy's message without "code" (styled JSON, UTF-8) and the
    // byte length of the message as received. The receiver may close and destroy the link.
    virtual void LinkResult(const std::string& resultJson, int32_t payloadLength) = 0;
    // An error for the client.
    virtual void LinkError(const ClientError& error) = 0;

protected:
    ~LinkEvents() = default;
};

class AsrLink {
public:
    virtual ~AsrLink() = default;
    // Starts the connection for the microphone `micName` (GBK); `events` hears of results and
    // errors from now on. 1, or -1 when already opened.
    virtual int32_t Open(const std::string& micName, LinkEvents* events) = 0;
    // Audio for the proxy, cut into frames. -1 when not opened, else 1.
    virtual int32_t SendAudio(const void* data, uint32_t len) = 0;
    // The microphone's new name, for the proxy. 1.
    virtual int32_t SetMicName(const std::string& name) = 0;
    // Starts the goodbye now; the later Close waits for it only until `deadline`.
    virtual void StartClose(std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the connection. 0 when opened, else -1.
    virtual int32_t Close() = 0;
};

}  // namespace ASR
