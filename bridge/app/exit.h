// Ending the process from any thread. The bridge never runs static destructors on its way
// out (other threads still use the process-wide objects): it flushes what must reach the
// disk (glog, open recordings) and calls _exit. Tests replace the last step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ASR {

// Marks the process as ending, runs the farewell, then the registered flushes, flushes glog and
// standard output, then _exit(code). With a test hook installed the hook runs in place of _exit
// and ExitProcess returns.
void ExitProcess(int code);

// Whether an ending has begun (ExitProcess was entered): nothing new is started from then on,
// e.g. no further link to the proxy. Never cleared, except by ResetExitForTest.
bool ProcessEnding();

// The bridge's one way to end itself after a fatal failure: the first caller ends the
// process with `code`; a caller that comes later (another thread failing at the same time)
// waits for good instead of carrying on in a process that is ending.
void ExitProcessOnce(int code);

// Runs first when the process ends, outside every lock of this module: the proxy links say
// goodbye (bounded by their own deadline) while the recordings still take audio. One slot;
// an empty function clears it.
void SetExitFarewell(std::function<void()> farewell);

// Flushes run by ExitProcess before the process ends, e.g. an open recording's encoder; they
// run in the order they were added.
// RemoveExitFlush returns once the flush can no longer run; do not call it while holding a
// lock that the flush takes.
using ExitFlushId = uint64_t;
ExitFlushId AddExitFlush(std::function<void()> flush);
// The same unless the process is ending (false, nothing added): what is started from then on
// would be cut off, since the flushes may have run already.
bool AddExitFlushUnlessEnding(std::function<void()> flush, ExitFlushId* id);
// When the running ending began its flushes: flushes that wait share one deadline from there.
std::chrono::steady_clock::time_point ExitFlushesBegan();
void RemoveExitFlush(ExitFlushId id);

// Test seam: `hook` receives the code instead of _exit ending the process; an empty hook
// restores _exit. ResetExitForTest releases the callers that ExitProcessOnce holds, clears
// ProcessEnding and lets the next ExitProcessOnce end the process again.
using ExitHook = std::function<void(int code)>;
void SetExitHook(ExitHook hook);
void ResetExitForTest();

}  // namespace ASR
