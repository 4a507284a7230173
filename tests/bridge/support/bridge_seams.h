// Test seams of the bridge: the process exit and the sleep/clock, replaced while a fixture
// lives and restored after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "app/clock.h"

namespace bridgetest {

// Records exits instead of ending the process. On destruction releases callers that
// ExitProcessOnce holds and restores the real exit.
class ExitRecorder {
public:
    ExitRecorder();
    ~ExitRecorder();
    ExitRecorder(const ExitRecorder&) = delete;
    ExitRecorder& operator=(const ExitRecorder&) = delete;

    std::vector<int> Codes() const;
    // Waits up to `timeout` (real time) for `count` exits; true when they came.
    bool WaitForExits(size_t count, std::chrono::milliseconds timeout);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_codes;
};

// A steady clock that only sleeps move: SleepMs returns at once and advances it. Each sleep
// is recorded; `onSleep` (when set) runs after the clock moved, e.g. to change the world on
// the n-th retry.
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    ASR::SteadyClock::time_point Now() const;
    void Advance(std::chrono::milliseconds d);
    std::vector<std::chrono::milliseconds> Sleeps() const;
    std::chrono::milliseconds TotalSlept() const;

    void OnSleep(std::function<void(size_t sleepIndex)> f);

private:
    mutable std::mutex m_lock;
    ASR::SteadyClock::time_point m_now;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::function<void(size_t)> m_onSleep;
};

}  // namespace bridgetest
