// One replaceable, process-wide value read by many threads: a seam's hook (sleep, clock, exit),
// a lookup or a set of actions the program installs at start-up. A reader takes a shared copy
// and calls it outside the lock, so a hook may be replaced (or a test's removed) while another
// thread is inside it.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace ASR {

template <typename T>
class HookSlot {
public:
    // An empty value (a null function or pointer) empties the slot.
    void Set(T value) {
        std::shared_ptr<const T> next;
        if (Holds(value)) next = std::make_shared<const T>(std::move(value));
        std::lock_guard<std::mutex> g(m_lock);
        m_value.swap(next);  // the old value goes outside the lock
    }
    // Null when empty.
    std::shared_ptr<const T> Get() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_value;
    }

private:
    static bool Holds(const T& value) {
        if constexpr (std::is_constructible_v<bool, const T&>) {
            return static_cast<bool>(value);
        } else {
            return true;
        }
    }

    mutable std::mutex m_lock;
    std::shared_ptr<const T> m_value;
};

}  // namespace ASR
