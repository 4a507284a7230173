#pragma once
// Records what a logger delivers to its sinks, so that tests can wait for entries written by
// the writer thread and look at them.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "updater/update_logger.h"

namespace updatertest {

class LogCapture {
public:
    explicit LogCapture(std::shared_ptr<UpdateLogger> logger, std::wstring name = L"~capture")
        : m_logger(std::move(logger)), m_name(std::move(name)) {
        m_logger->AddSink(m_name, [this](std::shared_ptr<const LoggerLogInfo> info) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(*info);
            m_cond.notify_all();
        });
    }
    ~LogCapture() { m_logger->RemoveSink(m_name); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Waits until at least `count` entries have arrived; false when they have not after a
    // long grace period (a hang guard, not a timing check).
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(30),
                               [&] { return m_entries.size() >= count; });
    }
    // Waits for an entry whose text contains `part`.
    bool WaitForText(const std::wstring& part) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const LoggerLogInfo& e : m_entries)
                if (e.text.find(part) != std::wstring::npos) return true;
            return false;
        });
    }
    std::vector<LoggerLogInfo> Entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    std::vector<std::wstring> Texts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> texts;
        for (const LoggerLogInfo& e : m_entries) texts.push_back(e.text);
        return texts;
    }

private:
    std::shared_ptr<UpdateLogger> m_logger;
    std::wstring m_name;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<LoggerLogInfo> m_entries;
};

}  // namespace updatertest
