// Handles for objects behind an exported C interface. A handle is a number the registry hands
// out once: it is never 0 or negative and never given again for the registry's life, so a stale
// or made-up handle is refused instead of reaching another object (or a freed one). Callers hold
// a shared_ptr while they work, so an object being removed stays alive until they return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

template <typename T>
class HandleRegistry {
public:
    // Registers `obj` and returns its new handle.
    int64_t Add(std::shared_ptr<T> obj) {
        std::lock_guard<std::mutex> g(m_lock);
        const int64_t h = ++m_last;
        m_live.emplace(h, std::move(obj));
        return h;
    }
    // The live object of `h`, or null. Never inserts.
    std::shared_ptr<T> Find(int64_t h) const {
        if (h <= 0) return nullptr;
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_live.find(h);
        return it == m_live.end() ? nullptr : it->second;
    }
    // Takes `h` out of the registry and returns its object (null when `h` was not live).
    std::shared_ptr<T> Remove(int64_t h) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_live.find(h);
        if (it == m_live.end()) return nullptr;
        std::shared_ptr<T> obj = std::move(it->second);
        m_live.erase(it);
        return obj;
    }
    // The live objects in handle order (oldest first), held so they outlive a concurrent Remove.
    std::vector<std::pair<int64_t, std::shared_ptr<T>>> Snapshot() const {
        std::lock_guard<std::mutex> g(m_lock);
        return {m_live.begin(), m_live.end()};
    }
    size_t Size() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_live.size();
    }

private:
    mutable std::mutex m_lock;
    int64_t m_last = 0;
    std::map<int64_t, std::shared_ptr<T>> m_live;
};

}  // namespace platform
