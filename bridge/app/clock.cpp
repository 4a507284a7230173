#include "app/clock.h"

#include <memory>
#include <mutex>
#include <thread>

namespace ASR {

namespace {

struct ClockHooks {
    std::mutex lock;
    std::shared_ptr<const SleepHook> sleep;
    std::shared_ptr<const NowHook> now;
};

ClockHooks& Hooks() {
    static ClockHooks* hooks = new ClockHooks;
    return *hooks;
}

}  // namespace

void SleepMs(int64_t ms) {
    ClockHooks& h = Hooks();
    std::shared_ptr<const SleepHook> hook;
    {
        std::lock_guard<std::mutex> g(h.lock);
        hook = h.sleep;
    }
    const std::chrono::milliseconds d(ms > 0 ? ms : 0);
    if (hook) {
        (*hook)(d);
        return;
    }
    if (ms > 0) std::this_thread::sleep_for(d);
}

SteadyClock::time_point SteadyNow() {
    ClockHooks& h = Hooks();
    std::shared_ptr<const NowHook> hook;
    {
        std::lock_guard<std::mutex> g(h.lock);
        hook = h.now;
    }
    return hook ? (*hook)() : SteadyClock::now();
}

void SetSleepHook(SleepHook hook) {
    ClockHooks& h = Hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.sleep = hook ? std::make_shared<const SleepHook>(std::move(hook)) : nullptr;
}

void SetNowHook(NowHook hook) {
    ClockHooks& h = Hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.now = hook ? std::make_shared<const NowHook>(std::move(hook)) : nullptr;
}

}  // namespace ASR
