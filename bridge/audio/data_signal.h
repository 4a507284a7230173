// Tells a reader that new data has arrived, so that it waits for data rather than polling: the
// writer notifies after each write, the reader notes the count before it looks and waits only
// when it found nothing, so no arrival between its look and its wait is missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ASR {

class DataSignal {
public:
    // Arrivals so far; take it before looking for data.
    uint64_t Seen() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_arrivals;
    }
    // Wakes every reader waiting.
    void Notify() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_arrivals;
        }
        m_wake.notify_all();
    }
    // Waits until an arrival after `seen`, or at most `timeout`.
    void WaitPast(uint64_t seen, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_lock);
        m_wake.wait_for(g, timeout, [&] { return m_arrivals != seen; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    uint64_t m_arrivals = 0;
};

}  // namespace ASR
