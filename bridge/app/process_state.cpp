/*
 * Holds the bridge's process-wide flags as atomics and keeps the client's message and command
 * pipes in two hook slots, read and replaced only through these accessors; beginning close-all
 * raises its flag first and then cancels writes on the message pipe.
 */
#include "app/process_state.h"

#include "app/hook_slot.h"

namespace ASR {

std::atomic<bool> g_bRunning{false};
std::atomic<bool> g_bSerialOpen{false};
std::atomic<int32_t> g_nWaveInCount{0};
std::atomic<bool> g_bCloseAllBegun{false};

namespace {

HookSlot<std::shared_ptr<platform::PipeEnd>>& MessageSlot() {
    // Allocated and never deleted, so the slot stays usable while static objects are destroyed and
    // other threads may still read it.
    static auto* slot = new HookSlot<std::shared_ptr<platform::PipeEnd>>;
    return *slot;
}

HookSlot<std::shared_ptr<platform::PipeEnd>>& CommandSlot() {
    static auto* slot = new HookSlot<std::shared_ptr<platform::PipeEnd>>;
    return *slot;
}

std::shared_ptr<platform::PipeEnd> Held(
    const std::shared_ptr<const std::shared_ptr<platform::PipeEnd>>& pipe) {
    return pipe ? *pipe : nullptr;
}

}  // namespace

std::shared_ptr<platform::PipeEnd> MessagePipe() { return Held(MessageSlot().Get()); }

std::shared_ptr<platform::PipeEnd> CommandPipe() { return Held(CommandSlot().Get()); }

void SetMessagePipe(std::shared_ptr<platform::PipeEnd> pipe) { MessageSlot().Set(std::move(pipe)); }

void SetCommandPipe(std::shared_ptr<platform::PipeEnd> pipe) { CommandSlot().Set(std::move(pipe)); }

void BeginCloseAll() {
    g_bCloseAllBegun = true;
    if (auto pipe = MessagePipe()) pipe->CancelWrites();
}

}  // namespace ASR
