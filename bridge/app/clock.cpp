/*
 * Routes SleepMs and SteadyNow through two HookSlots that tests fill; with a slot empty the real
 * sleep or steady clock is used.
 */
#include "app/clock.h"

#include <memory>
#include <thread>

#include "app/hook_slot.h"

namespace ASR {

namespace {

struct ClockHooks {
    HookSlot<SleepHook> sleep;
    HookSlot<NowHook> now;
};

ClockHooks& Hooks() {
    // Allocated and never deleted, so the hooks stay usable while static destructors run.
    static ClockHooks* hooks = new ClockHooks;
    return *hooks;
}

}  // namespace

void SleepMs(int64_t ms) {
    // A negative ms is clamped before a hook sees it: SleepMs(-5) hands the hook 0 ms.
    const std::chrono::milliseconds d(ms > 0 ? ms : 0);
    if (std::shared_ptr<const SleepHook> hook = Hooks().sleep.Get()) {
        (*hook)(d);
        return;
    }
    if (ms > 0) std::this_thread::sleep_for(d);
}

SteadyClock::time_point SteadyNow() {
    std::shared_ptr<const NowHook> hook = Hooks().now.Get();
    return hook ? (*hook)() : SteadyClock::now();
}

void SetSleepHook(SleepHook hook) { Hooks().sleep.Set(std::move(hook)); }

void SetNowHook(NowHook hook) { Hooks().now.Set(std::move(hook)); }

}  // namespace ASR
