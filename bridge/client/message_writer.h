// Every message to the client goes out through one writer thread, so no thread that posts one
// (a recognition thread with its 50 volumes a second, a link's network thread with a result)
// ever waits for a client that has stopped reading. The queue is bounded: when the client
// falls behind, the oldest volume messages go first; results and errors are kept up to a
// memory bound, past which they are dropped too. Drops are counted in the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace ASR {

enum class ClientMessage { Volume, Error, Result };

// Queues `message` (UTF-8 JSON text, without the "$\n" framing) for the message pipe as it is
// now; returns at once. `written`, when given, runs on the writer thread with whether the
// write succeeded; it never runs for a message dropped because the client fell behind (that
// is no sign of a client gone, and the log counts it).
void PostToClient(ClientMessage kind, std::string message,
                  std::function<void(bool written)> written = {});

// Waits until every message posted so far has been written or has failed; false after
// `timeout`. The process's ending waits a moment this way, so a last error still arrives.
bool WaitForClientQueue(std::chrono::milliseconds timeout);

// What a stalled client costs at most: volume messages queued, bytes of results and errors.
inline constexpr size_t kMaxQueuedVolumes = 1024;
inline constexpr size_t kMaxQueuedBytes = 8u << 20;

}  // namespace ASR
