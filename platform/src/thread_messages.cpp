/*
 * Gives each thread an id with its own message queue that any thread can post to. A process-wide
 * registry maps ids to shared queues under one mutex, and each queue has its own mutex and
 * condition variable. A thread gets its id lazily from CurrentThreadId or adopts one with
 * AttachThreadQueue, and a thread-local slot erases that queue when the thread ends. Posting
 * appends under the queue's lock and wakes waiters. The owner then either waits for a message or
 * peeks to take one.
 */
#include "platform/thread_messages.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace {

struct Queue {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<ThreadMessage> messages;
};

struct Registry {
    std::mutex lock;
    // Ids come from pre-incrementing this, so the first is 1 and 0 never names a queue.
    uint32_t last = 0;
    std::map<uint32_t, std::shared_ptr<Queue>> queues;
};

Registry& Queues() {
    static Registry* r = new Registry;  // threads may post while the process exits
    return *r;
}

std::shared_ptr<Queue> Find(uint32_t id) {
    Registry& r = Queues();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.queues.find(id);
    // Returning a shared_ptr copy keeps the queue alive for the caller even if DestroyThreadQueue
    // erases it from the map meanwhile.
    return it == r.queues.end() ? nullptr : it->second;
}

// The calling thread's id; its destructor removes the queue when the thread ends.
struct ThreadSlot {
    uint32_t id = 0;
    ~ThreadSlot() {
        if (id) DestroyThreadQueue(id);
    }
};
// An id of 0 means this thread has no queue yet.
thread_local ThreadSlot t_slot;

}  // namespace

uint32_t CreateThreadQueue() {
    Registry& r = Queues();
    std::lock_guard<std::mutex> g(r.lock);
    const uint32_t id = ++r.last;
    r.queues.emplace(id, std::make_shared<Queue>());
    return id;
}

void AttachThreadQueue(uint32_t id) {
    // Adopting a different id drops the queue this thread owned before; re-attaching the same id
    // keeps it.
    if (t_slot.id && t_slot.id != id) DestroyThreadQueue(t_slot.id);
    t_slot.id = id;
}

uint32_t CurrentThreadId() {
    if (!t_slot.id) t_slot.id = CreateThreadQueue();
    return t_slot.id;
}

void DestroyThreadQueue(uint32_t id) {
    Registry& r = Queues();
    std::lock_guard<std::mutex> g(r.lock);
    r.queues.erase(id);
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Queue> q = Find(threadId);
    // An id that was never created, or is already destroyed, is refused with false.
    if (!q) return false;
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->messages.push_back({message, wParam, lParam});
    }
    // Notifying after the lock is released lets a woken waiter take the lock without blocking on
    // the poster.
    q->posted.notify_all();
    return true;
}

bool PeekThreadMessage(ThreadMessage* out) {
    std::shared_ptr<Queue> q = Find(CurrentThreadId());
    if (!q) return false;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->messages.empty()) return false;
    // A null `out` still removes the front message, discarding it.
    if (out) *out = q->messages.front();
    q->messages.pop_front();
    return true;
}

bool WaitThreadMessage(std::chrono::milliseconds timeout) {
    std::shared_ptr<Queue> q = Find(CurrentThreadId());
    if (!q) return false;
    std::unique_lock<std::mutex> g(q->lock);
    // Returns true as soon as the queue is non-empty, without removing anything; false means the
    // timeout passed with the queue still empty.
    return q->posted.wait_for(g, timeout, [&] { return !q->messages.empty(); });
}

}  // namespace platform
