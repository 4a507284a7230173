// The values the bridge's threads share: the client's two pipes, the running and serial
// flags and the waveIn device count. (The session registry is the sessions' own:
// session/session_registry.h.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pipe.h"

namespace ASR {

// The client's pipes: "receivePipe" (messages to the client) and "sendPipe" (commands from
// it). Set by the start-up before the threads that use them start; closed, never replaced,
// by the first close-all. Empty until set: writes and reads then fail.
std::shared_ptr<platform::PipeEnd> MessagePipe();
std::shared_ptr<platform::PipeEnd> CommandPipe();
void SetMessagePipe(std::shared_ptr<platform::PipeEnd> pipe);
void SetCommandPipe(std::shared_ptr<platform::PipeEnd> pipe);

// Results reach the client only while set: set at start-up, cleared by the first close-all.
extern std::atomic<bool> g_bRunning;
// Set once the serial speaker-id port is open; results then carry the speaker's name.
extern std::atomic<bool> g_bSerialOpen;
// The number of waveIn recording devices, counted once at start-up.
extern std::atomic<int32_t> g_nWaveInCount;
// Set before close-all takes its lock: the message pipe's writes then fail, so a thread
// stuck writing to a client that stopped reading lets close-all join it.
extern std::atomic<bool> g_bCloseAllBegun;

// Sets g_bCloseAllBegun and fails the message pipe's writes (the one blocked included).
void BeginCloseAll();

}  // namespace ASR
