#include "link/link_registry.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "app/exit.h"
#include "app/log_source.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogAsrAli, severity)

namespace ASR {

namespace {

// Joins threads that cannot be joined by their owner: an event thread whose link was
// destroyed from inside one of its own handlers. Lives for the whole process, and so does its
// own worker thread: never joined on purpose, the process ends through _exit.
class Joiner {
public:
    static Joiner& Instance() {
        static Joiner* joiner = new Joiner;
        return *joiner;
    }
    // Waits until every thread handed over so far has been joined.
    bool WaitIdle(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_idle.wait_for(lock, timeout, [this] { return m_pending == 0; });
    }
    void Add(std::thread t) {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_pending;
        m_threads.push_back(std::move(t));
        if (!m_worker.joinable()) m_worker = std::thread([this] { Run(); });
        m_cv.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_cv.wait(lock, [this] { return !m_threads.empty(); });
            std::thread t = std::move(m_threads.front());
            m_threads.pop_front();
            lock.unlock();
            t.join();
            lock.lock();
            if (--m_pending == 0) m_idle.notify_all();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::condition_variable m_idle;
    size_t m_pending = 0;
    std::deque<std::thread> m_threads;
    std::thread m_worker;
};

// The links whose event loop runs, for the process's farewell.
struct LinkList {
    std::mutex lock;
    std::set<std::shared_ptr<RegisteredLink>> links;
};
LinkList& Links() {
    static auto* links = new LinkList;
    return *links;
}

}  // namespace

// The ending is marked before the farewell lists the links, so a link either is on its list or
// sees the ending here.
bool AddLinkUnlessEnding(const std::shared_ptr<RegisteredLink>& link) {
    static std::once_flag farewell;
    std::call_once(farewell, [] { SetExitFarewell(&SayGoodbyeToEveryLink); });
    std::lock_guard<std::mutex> g(Links().lock);
    if (ProcessEnding()) return false;
    link->Listed();
    Links().links.insert(link);
    return true;
}

void RemoveLink(const std::shared_ptr<RegisteredLink>& link) {
    std::lock_guard<std::mutex> g(Links().lock);
    Links().links.erase(link);
}

void SayGoodbyeToEveryLink() {
    std::vector<std::shared_ptr<RegisteredLink>> links;
    {
        std::lock_guard<std::mutex> g(Links().lock);
        links.assign(Links().links.begin(), Links().links.end());
    }
    if (links.empty()) return;
    LOG(INFO) << "ending: goodbye on " << links.size() << " proxy links";
    const auto deadline = std::chrono::steady_clock::now() + kLinkCloseWait;
    for (const auto& link : links) link->StartBye(deadline);
    for (const auto& link : links) link->WaitEnded();
    for (const auto& link : links) link->LogRepeats();
}

void HandOffThread(std::thread thread) { Joiner::Instance().Add(std::move(thread)); }

bool WaitForHandedOffThreads(std::chrono::milliseconds timeout) {
    return Joiner::Instance().WaitIdle(timeout);
}

}  // namespace ASR
