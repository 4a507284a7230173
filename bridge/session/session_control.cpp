#include "session/session_control.h"

#include <mutex>

namespace ASR {

namespace {

struct LookupSlot {
    std::mutex lock;
    std::shared_ptr<const SessionLookup> lookup;
};

LookupSlot& Slot() {
    static LookupSlot* slot = new LookupSlot;
    return *slot;
}

}  // namespace

std::shared_ptr<SessionControl> FindSession(SessionHandle handle) {
    if (handle <= 0) return nullptr;
    std::shared_ptr<const SessionLookup> lookup;
    {
        std::lock_guard<std::mutex> g(Slot().lock);
        lookup = Slot().lookup;
    }
    return lookup ? (*lookup)(handle) : nullptr;
}

void SetSessionLookup(SessionLookup lookup) {
    std::lock_guard<std::mutex> g(Slot().lock);
    Slot().lookup = lookup ? std::make_shared<const SessionLookup>(std::move(lookup)) : nullptr;
}

}  // namespace ASR
