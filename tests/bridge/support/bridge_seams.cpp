/*
 * Installs the test hooks. ExitRecorder's exit hook records each code and wakes waiters.
 * FakeClock's now and sleep hooks make a sleep return at once after advancing a virtual time
 * point, and record how long each sleep asked for. Both destructors remove their hooks, so each
 * object must outlive any thread that still exits or sleeps.
 */
#include "bridge_seams.h"

#include "app/exit.h"

namespace bridgetest {

ExitRecorder::ExitRecorder() {
    ASR::SetExitHook([this](int code) {
        std::lock_guard<std::mutex> g(m_lock);
        m_codes.push_back(code);
        m_changed.notify_all();
    });
}

ExitRecorder::~ExitRecorder() {
    ASR::SetExitHook(nullptr);
    ASR::ResetExitForTest();
}

std::vector<int> ExitRecorder::Codes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_codes;
}

// The predicate form counts exits recorded before the call and ignores spurious wakeups. The
// timeout runs in real time, not on the fake clock.
bool ExitRecorder::WaitForExits(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, timeout, [&] { return m_codes.size() >= count; });
}

FakeClock::FakeClock() : m_now(ASR::SteadyClock::now()) {
    ASR::SetNowHook([this] { return Now(); });
    ASR::SetSleepHook([this](std::chrono::milliseconds d) {
        std::function<void(size_t)> onSleep;
        size_t index;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_now += d;
            m_sleeps.push_back(d);
            index = m_sleeps.size() - 1;
            onSleep = m_onSleep;
        }
        // The callback was copied under the lock and runs after the lock is released, so it may
        // call Sleeps, Now or OnSleep without deadlocking. Its index is zero-based, so index 1 is
        // the second sleep.
        if (onSleep) onSleep(index);
    });
}

FakeClock::~FakeClock() {
    ASR::SetSleepHook(nullptr);
    ASR::SetNowHook(nullptr);
}

ASR::SteadyClock::time_point FakeClock::Now() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_now;
}

void FakeClock::Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(m_lock);
    m_now += d;
}

std::vector<std::chrono::milliseconds> FakeClock::Sleeps() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sleeps;
}

std::chrono::milliseconds FakeClock::TotalSlept() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::chrono::milliseconds total{0};
    for (auto d : m_sleeps) total += d;
    return total;
}

void FakeClock::OnSleep(std::function<void(size_t)> f) {
    std::lock_guard<std::mutex> g(m_lock);
    m_onSleep = std::move(f);
}

}  // namespace bridgetest
