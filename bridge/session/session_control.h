// What a rename (command 3) and the serial speaker-id reader (speaker ids) ask of a
// recognition session, and how they reach one: by handle, through the live-session lookup,
// never by a pointer that close-all may be freeing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ASR {

// Session handle: > 0 a live session; 0 a failed open; < 0 a microphone-type-4 pseudo-handle
// (-1 for microphone 2, -2 for microphone 3, ...), which names a microphone but no session.
using SessionHandle = int64_t;

// The speaker id option: value points to a uint16_t, size 2.
inline constexpr int32_t kOptSpeakerId = 100;

class SessionControl {
public:
    virtual ~SessionControl() = default;
    // Ends the session: 1, or -1 when it was not started. After Stop, SetOpt and SetMicName
    // change nothing (a session serialises the three).
    virtual int32_t Stop() = 0;
    // kOptSpeakerId goes to the first channel; 1, or -1 when not started.
    virtual int32_t SetOpt(int32_t option, const void* value, int32_t size) = 0;
    // Channel 1 (mono or left) or 2 (right) takes `name` (GBK); 1.
    virtual int32_t SetMicName(int32_t channel, const std::string& name) = 0;
};

// The live session of `handle`, held by the caller while it works (a close that runs
// meanwhile stops it but cannot free it); null for 0, pseudo-handles and handles that are not
// (or no longer) open.
std::shared_ptr<SessionControl> FindSession(SessionHandle handle);

// The session registry answers unless a test installs a lookup of its own; an empty lookup
// gives the answering back to the registry.
using SessionLookup = std::function<std::shared_ptr<SessionControl>(SessionHandle)>;
void SetSessionLookup(SessionLookup lookup);

}  // namespace ASR
