#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "platform/text.h"
#include "temp_dir.h"
#include "updater/update_logger.h"

using testsupport::TempDir;
using updatertest::LogCapture;

namespace {

// The messages of the file's lines, in file order (header and CR LF removed).
std::vector<std::wstring> FileMessages(const std::string& path) {
    std::string bytes = testsupport::ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::wstring text = platform::Utf16LeToWide(bytes.substr(2));
    std::vector<std::wstring> messages;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        size_t bracket = line.find(L"]  ");
        messages.push_back(bracket == std::wstring::npos ? line : line.substr(bracket + 3));
        start = end + 2;
    }
    return messages;
}

// A sink that holds the writer until released, so that entries pile up behind it.
class Gate {
public:
    LogSink Sink() {
        return [this](std::shared_ptr<const LoggerLogInfo>) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_cond.notify_all();
            m_cond.wait(lock, [this] { return m_open; });
        };
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_entered = false;
    bool m_open = false;
};

}  // namespace

// Entries queued just before the stop, some while the writer is held inside a batch, are
// all written, in order.
TEST(UpdateLoggerConcurrency, StopWritesEverythingStillQueued) {
    TempDir dir;
    std::string path = dir / "update.log";
    constexpr int kCount = 10000;
    {
        auto logger = std::make_shared<UpdateLogger>();
        ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(path)));
        Gate gate;
        logger->AddSink(L"gate", gate.Sink());
        logger->LogInfo(L"%d", 0);
        gate.WaitEntered();  // the writer is now inside the batch holding entry 0
        for (int i = 1; i < kCount / 2; ++i) logger->LogInfo(L"%d", i);
        // Release the writer only once the stop has begun.
        std::thread opener([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.Open();
        });
        for (int i = kCount / 2; i < kCount; ++i) logger->LogInfo(L"%d", i);
        logger.reset();
        opener.join();
    }
    std::vector<std::wstring> messages = FileMessages(path);
    ASSERT_EQ(messages.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(messages[i], std::to_wstring(i)) << i;
}

TEST(UpdateLoggerConcurrency, ProducersLoseNothingAndKeepTheirOwnOrder) {
    TempDir dir;
    std::string path = dir / "update.log";
    constexpr int kThreads = 6;
    constexpr int kPerThread = 3000;
    auto logger = std::make_shared<UpdateLogger>();
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(path)));
    LogCapture capture(logger);
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) logger->Log(LOG_TYPE_INFO, L"%d %d", t, i);
        });
    }
    go = true;
    for (std::thread& p : producers) p.join();
    ASSERT_TRUE(capture.WaitFor(kThreads * kPerThread));

    // Sink and file saw the same entries in the same order.
    std::vector<LoggerLogInfo> entries = capture.Entries();
    std::vector<std::wstring> messages = FileMessages(path);
    ASSERT_EQ(messages.size(), entries.size());
    std::map<int, int> next;
    std::map<int, uint32_t> threadIds;
    for (size_t k = 0; k < entries.size(); ++k) {
        ASSERT_EQ(messages[k], entries[k].text);
        int t = -1, i = -1;
        ASSERT_EQ(swscanf(entries[k].text.c_str(), L"%d %d", &t, &i), 2);
        ASSERT_EQ(i, next[t]) << "producer " << t;
        ++next[t];
        // Each producer's entries carry that producer's own thread id.
        auto [it, fresh] = threadIds.emplace(t, entries[k].threadId);
        ASSERT_EQ(it->second, entries[k].threadId);
        (void)fresh;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
    EXPECT_EQ(threadIds.size(), static_cast<size_t>(kThreads));
}

// A removed sink is never called again, even while other threads keep logging; replacing
// the log file meanwhile loses no line.
TEST(UpdateLoggerConcurrency, SinksAndFilesChangeWhileLogging) {
    TempDir dir;
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    logger->AddSink(L"watched", [&](std::shared_ptr<const LoggerLogInfo>) {
        if (removed.load()) ++lateCalls;
    });
    std::vector<std::string> paths{dir / "log0.log"};
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(paths.back())));
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::thread producer([&] {
        while (!stop.load()) {
            logger->LogInfo(L"busy %d", logged.load());
            ++logged;
        }
    });
    for (int i = 1; i < 5; ++i) {
        paths.push_back(dir / ("log" + std::to_string(i) + ".log"));
        ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(paths.back())));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    logger->RemoveSink(L"watched");
    removed = true;
    while (logged.load() < 200) std::this_thread::yield();
    stop = true;
    producer.join();
    ASSERT_TRUE(capture.WaitFor(static_cast<size_t>(logged.load())));
    EXPECT_EQ(lateCalls.load(), 0);

    // Every entry sits in exactly one of the files, complete.
    size_t inFiles = 0;
    for (const std::string& p : paths) inFiles += FileMessages(p).size();
    EXPECT_EQ(inFiles, capture.Entries().size());
}
