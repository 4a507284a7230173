/*
 * Resolves a session handle to its live session: non-positive handles resolve to none, an
 * installed test lookup answers next, and otherwise the registry's live sessions answer.
 */
#include "session/session_control.h"

#include "app/hook_slot.h"
#include "session/asr_process.h"
#include "session/session_registry.h"

namespace ASR {

namespace {

HookSlot<SessionLookup>& Lookup() {
    static auto* slot = new HookSlot<SessionLookup>;
    return *slot;
}

}  // namespace

std::shared_ptr<SessionControl> FindSession(SessionHandle handle) {
    if (handle <= 0) return nullptr;
    if (std::shared_ptr<const SessionLookup> lookup = Lookup().Get()) return (*lookup)(handle);
    return FindProcess(handle);
}

void SetSessionLookup(SessionLookup lookup) { Lookup().Set(std::move(lookup)); }

}  // namespace ASR
