#include "client/message_writer.h"

#include <glog/logging.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/exit.h"
#include "app/log_source.h"
#include "app/process_state.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogError, severity)

namespace ASR {

namespace {

// One write carries at most this much (a batch of messages that piled up meanwhile).
constexpr size_t kBatchBytes = 64u << 10;

struct Item {
    uint64_t seq = 0;
    std::shared_ptr<platform::PipeEnd> pipe;  // the message pipe when the message was posted
    std::string framed;
    std::function<void(bool)> written;
};

class Writer {
public:
    static Writer& Instance() {
        // Never destroyed: threads post until the process ends.
        static Writer* writer = new Writer;
        return *writer;
    }

    void Post(ClientMessage kind, std::string message, std::function<void(bool)> written) {
        Item item;
        item.pipe = MessagePipe();
        item.framed = std::move(message);
        item.framed += "$\n";
        item.written = std::move(written);
        size_t finished = 0;  // dropped: never written
        bool begin = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            item.seq = m_nextSeq++;
            ++m_pending;
            if (kind == ClientMessage::Volume) {
                if (m_volumes.size() >= kMaxQueuedVolumes) {
                    if (m_droppedVolumes++ == 0)
                        LOG(WARNING) << "the client is not reading: volume messages are dropped";
                    m_volumes.pop_front();  // the oldest goes; volumes carry no callback
                    ++finished;
                }
                m_volumes.push_back(std::move(item));
            } else if (m_keptBytes + item.framed.size() > kMaxQueuedBytes) {
                if (m_droppedKept++ == 0)
                    LOG(ERROR) << "the client is not reading: results and errors are dropped";
                ++finished;
            } else {
                m_keptBytes += item.framed.size();
                m_kept.push_back(std::move(item));
            }
            begin = !m_started;
            m_started = true;
        }
        if (begin) Begin();
        m_wake.notify_one();
        if (finished != 0) Done(finished);
    }

    bool WaitIdle(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_idle.wait_for(g, timeout, [this] { return m_pending == 0; });
    }

private:
    void Begin() {
        // Detached on purpose: it serves the writer, which is never destroyed, until the
        // process ends through _exit; nothing waits for it to end.
        std::thread([this] { Run(); }).detach();
        // The ending gives the queue a moment, so the last error reaches a reading client.
        AddExitFlush([this] { WaitIdle(std::chrono::milliseconds(500)); });
    }

    // The queue that holds the next message in posting order; under m_lock, not both empty.
    std::deque<Item>& Next() {
        if (m_volumes.empty() || (!m_kept.empty() && m_kept.front().seq < m_volumes.front().seq))
            return m_kept;
        return m_volumes;
    }

    void Done(size_t n) {
        std::lock_guard<std::mutex> g(m_lock);
        m_pending -= n;
        if (m_pending == 0) {
            if (m_droppedVolumes != 0 || m_droppedKept != 0) {
                LOG(WARNING) << "messages the client did not take in time were dropped: "
                             << m_droppedVolumes << " volume, " << m_droppedKept
                             << " results and errors";
            }
            m_droppedVolumes = 0;
            m_droppedKept = 0;
            m_idle.notify_all();
        }
    }

    void Run() {
        std::vector<Item> batch;
        std::string bytes;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_wake.wait(g, [this] { return !m_volumes.empty() || !m_kept.empty(); });
                // Messages for one pipe that piled up go out in one write.
                batch.clear();
                bytes.clear();
                while ((!m_volumes.empty() || !m_kept.empty()) && bytes.size() < kBatchBytes) {
                    std::deque<Item>& from = Next();
                    if (!batch.empty() && from.front().pipe != batch.front().pipe) break;
                    if (&from == &m_kept) m_keptBytes -= from.front().framed.size();
                    bytes += from.front().framed;
                    batch.push_back(std::move(from.front()));
                    from.pop_front();
                }
            }
            const bool ok = batch.front().pipe && batch.front().pipe->Write(bytes);
            for (Item& item : batch)
                if (item.written) item.written(ok);
            const size_t n = batch.size();
            batch.clear();  // the pipe goes before the count says idle
            Done(n);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Item> m_volumes;
    std::deque<Item> m_kept;  // results and errors
    size_t m_keptBytes = 0;
    uint64_t m_nextSeq = 0;
    size_t m_pending = 0;
    size_t m_droppedVolumes = 0;
    size_t m_droppedKept = 0;
    bool m_started = false;
};

}  // namespace

void PostToClient(ClientMessage kind, std::string message, std::function<void(bool)> written) {
    Writer::Instance().Post(kind, std::move(message), std::move(written));
}

bool WaitForClientQueue(std::chrono::milliseconds timeout) {
    return Writer::Instance().WaitIdle(timeout);
}

}  // namespace ASR
