/*
 * ExitState, made once and never freed, holds the flush table, the farewell and hook slots and the
 * once-only flags. ExitProcess runs the farewell, then the flushes in id order under flushLock,
 * then the glog and stdio flushes, then _exit or the hook. ExitProcessOnce gates it with onceLock.
 */
#include "app/exit.h"

#include <glog/logging.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "app/hook_slot.h"

namespace ASR {

namespace {

struct ExitState {
    std::mutex flushLock;  // held while flushes run, so a removed flush never runs afterwards
    std::map<ExitFlushId, std::function<void()>> flushes;
    // Ids start at 1 and only grow, so the map's order is the order of adding.
    ExitFlushId lastId = 0;

    HookSlot<ExitHook> hook;
    HookSlot<std::function<void()>> farewell;

    std::mutex onceLock;
    std::condition_variable onceReleased;
    bool exiting = false;
    // Waiters compare it with the value they saw, so a reset releases them even if exiting is set
    // again at once.
    uint64_t generation = 0;
    std::atomic<bool> ending{false};
    std::chrono::steady_clock::time_point flushesBegan;  // under flushLock
};

// Never destroyed: threads may end the process while static destructors run.
ExitState& State() {
    static ExitState* state = new ExitState;
    return *state;
}

}  // namespace

void ExitProcess(int code) {
    ExitState& s = State();
    // Set before flushLock is taken: an AddExitFlushUnlessEnding that got the lock first added a
    // flush that runs below; any later one sees ending and refuses.
    s.ending = true;
    // No lock is held here, so the farewell may add or remove flushes.
    if (std::shared_ptr<const std::function<void()>> farewell = s.farewell.Get()) (*farewell)();
    {
        std::lock_guard<std::mutex> g(s.flushLock);
        s.flushesBegan = std::chrono::steady_clock::now();
        // RemoveExitFlush blocks on flushLock until these finish; a flush that adds or removes
        // flushes would deadlock on this non-recursive mutex.
        for (auto& [id, flush] : s.flushes) flush();
    }
    // After the flushes, so what they log reaches the files.
    google::FlushLogFiles(google::GLOG_INFO);
    std::fflush(nullptr);
    if (std::shared_ptr<const ExitHook> hook = s.hook.Get()) {
        (*hook)(code);
        return;
    }
    _exit(code);
}

bool ProcessEnding() { return State().ending.load(); }

void ExitProcessOnce(int code) {
    ExitState& s = State();
    {
        std::unique_lock<std::mutex> g(s.onceLock);
        if (s.exiting) {
            const uint64_t generation = s.generation;
            // Only ResetExitForTest changes the generation.
            s.onceReleased.wait(g, [&] { return s.generation != generation; });
            return;
        }
        // onceLock is released before ExitProcess, so an exit hook may call ResetExitForTest,
        // which takes it.
        s.exiting = true;
    }
    ExitProcess(code);
}

namespace {

ExitFlushId AddLocked(ExitState& s, std::function<void()> flush) {
    const ExitFlushId id = ++s.lastId;
    s.flushes.emplace(id, std::move(flush));
    return id;
}

}  // namespace

ExitFlushId AddExitFlush(std::function<void()> flush) {
    ExitState& s = State();
    std::lock_guard<std::mutex> g(s.flushLock);
    return AddLocked(s, std::move(flush));
}

bool AddExitFlushUnlessEnding(std::function<void()> flush, ExitFlushId* id) {
    ExitState& s = State();
    std::lock_guard<std::mutex> g(s.flushLock);
    // Under the lock the flushes take: not ending here, they have not begun and will run it.
    if (s.ending) return false;
    *id = AddLocked(s, std::move(flush));
    return true;
}

std::chrono::steady_clock::time_point ExitFlushesBegan() {
    // Read by the flushes themselves, which run under the lock.
    return State().flushesBegan;
}

void RemoveExitFlush(ExitFlushId id) {
    ExitState& s = State();
    std::lock_guard<std::mutex> g(s.flushLock);
    // Erasing an unknown or already removed id does nothing.
    s.flushes.erase(id);
}

void SetExitFarewell(std::function<void()> farewell) { State().farewell.Set(std::move(farewell)); }

void SetExitHook(ExitHook hook) { State().hook.Set(std::move(hook)); }

void ResetExitForTest() {
    ExitState& s = State();
    std::lock_guard<std::mutex> g(s.onceLock);
    s.exiting = false;
    // AddExitFlushUnlessEnding accepts again; registered flushes stay.
    s.ending = false;
    ++s.generation;
    s.onceReleased.notify_all();
}

}  // namespace ASR
