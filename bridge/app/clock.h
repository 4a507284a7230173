// Sleeping and the steady clock, behind one seam: five-second exits, retries once a second
// and time-outs are tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ASR {

using SteadyClock = std::chrono::steady_clock;

// Sleeps `ms` milliseconds (none for 0 or less), or calls the test hook.
void SleepMs(int64_t ms);
// Now on the steady clock, or the test hook's time.
SteadyClock::time_point SteadyNow();

// Test seams; empty hooks restore the real sleep and clock.
using SleepHook = std::function<void(std::chrono::milliseconds)>;
using NowHook = std::function<SteadyClock::time_point()>;
void SetSleepHook(SleepHook hook);
void SetNowHook(NowHook hook);

}  // namespace ASR
