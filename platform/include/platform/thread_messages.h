// Thread message queues in the manner of PostThreadMessage/PeekMessage: a recording device
// posts its notices to a thread id, and that thread collects them one at a time.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// A new thread id with its queue, made before the thread runs so that a device opened for it
// at once loses nothing. Ids are never 0 and never reused.
uint32_t CreateThreadQueue();
// Makes `id` the calling thread's id; its queue goes when the thread ends.
void AttachThreadQueue(uint32_t id);
// The calling thread's id; a thread without one gets a fresh queue.
uint32_t CurrentThreadId();
// Drops a queue whose thread will never attach it (or has ended). Harmless for unknown ids.
void DestroyThreadQueue(uint32_t id);

// Appends a message to the queue of `threadId`. False when no such queue exists (the thread has
// ended or never had one): the message is dropped, as Windows does.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Takes the oldest message of the calling thread's queue without waiting. False when empty.
bool PeekThreadMessage(ThreadMessage* out);
// Waits until the calling thread's queue holds a message (left in it), at most `timeout`
// (MsgWaitForMultipleObjects with QS_POSTMESSAGE). False when none came.
bool WaitThreadMessage(std::chrono::milliseconds timeout);

}  // namespace platform
