#include "updater/update_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace {

// Longest message, in characters, that an entry keeps (the original's buffer of 1,000 wide
// characters including its terminator).
constexpr size_t kMaxTextLength = 999;
constexpr mode_t kLogFileMode = 0600;

uint32_t CurrentThreadId() {
    // gettid is a system call; a thread's id never changes.
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

}  // namespace

const wchar_t* LogTypeName(LogType type) {
    int32_t index = static_cast<int32_t>(type);
    if (index < 0 || index >= static_cast<int32_t>(std::size(LOG_TYPE_NAMES))) return L"Unknown";
    return LOG_TYPE_NAMES[index];
}

LoggerLogInfo::LoggerLogInfo()
    : threadId(CurrentThreadId()), localTime(std::chrono::system_clock::now()) {}

// An auto-reset event: Set wakes one Wait, or the next one when nobody waits.
class LoggerEvent {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_signalled = true;
        }
        m_cond.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_signalled; });
        m_signalled = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;
};

using Entry = std::shared_ptr<LoggerLogInfo>;

class UpdateLoggerImpl {
public:
    UpdateLoggerImpl() { m_thread = std::thread(&UpdateLoggerImpl::ThreadProc, this); }

    ~UpdateLoggerImpl() {
        m_running.store(false);
        m_event.Set();
        m_thread.join();
        if (m_file) std::fclose(m_file);
    }

    void Push(Entry entry) {
        bool wasEmpty;
        {
            std::lock_guard<std::recursive_mutex> lock(m_queueMutex);
            wasEmpty = m_queue.empty();
            m_queue.push_back(std::move(entry));
        }
        // A non-empty queue has already been signalled by the push that filled it, and the
        // writer takes the whole queue after that signal: one wake-up per batch is enough.
        if (wasEmpty) m_event.Set();
    }

    void AddSink(const std::wstring& name, LogSink sink) {
        std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
        m_sinks[name] = std::move(sink);
    }

    void RemoveSink(const std::wstring& name) {
        std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
        m_sinks.erase(name);
    }

    bool OpenLogFile(const std::wstring& path) {
        const int fd = ::open(platform::NativePath(path).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
        return fd >= 0 && UseLogFile(fd);
    }

    bool UseLogFile(int fd) {
        // Lines may hold paths, addresses and server replies: the file is the user's alone,
        // whatever the umask, and it is not handed to the processes the updater starts.
        ::fchmod(fd, kLogFileMode);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        FILE* file = ::fdopen(fd, "wb");
        if (!file) {
            ::close(fd);
            return false;
        }
        static const unsigned char kBom[] = {0xFF, 0xFE};
        std::fwrite(kBom, 1, sizeof kBom, file);
        std::fflush(file);
        std::lock_guard<std::recursive_mutex> lock(m_fileMutex);
        if (m_file) std::fclose(m_file);
        m_file = file;
        return true;
    }

private:
    void ThreadProc() {
        // A closed standard output (a reader that went away) must not end the process: the
        // write then fails with EPIPE and the signal stays blocked on this thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        std::vector<Entry> batch;
        while (m_running.load()) {
            m_event.Wait();
            WriteQueued(batch);
        }
        // The last lines before exit are often the error that matters: write everything that
        // was queued before the stop, including what arrived during the last batch.
        while (WriteQueued(batch)) {
        }
    }

    // Takes the whole queue in one swap and writes it; false when it was empty.
    bool WriteQueued(std::vector<Entry>& batch) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_queueMutex);
            batch.swap(m_queue);
        }
        if (batch.empty()) return false;
        for (Entry& entry : batch) {
            Write(entry);
            entry.reset();
        }
        batch.clear();
        // Flushed here, on this thread, so that a broken pipe is met where SIGPIPE is blocked
        // and the console shows the lines without waiting for a full buffer.
        std::fflush(stdout);
        return true;
    }

    void Write(const Entry& entry) {
        using namespace std::chrono;
        const LoggerLogInfo& info = *entry;
        std::time_t seconds = system_clock::to_time_t(info.localTime);
        auto millis = duration_cast<milliseconds>(info.localTime.time_since_epoch()) % 1000;
        if (millis.count() < 0) millis += milliseconds(1000);
        std::tm tm{};
        localtime_r(&seconds, &tm);
        std::wstring line =
            fmt::sprintf(L"%02hd-%02hd %02hd:%02hd:%02hd.%03hd  %d  [%s]  ",
                         static_cast<short>(tm.tm_mon + 1), static_cast<short>(tm.tm_mday),
                         static_cast<short>(tm.tm_hour), static_cast<short>(tm.tm_min),
                         static_cast<short>(tm.tm_sec), static_cast<short>(millis.count()),
                         static_cast<int32_t>(info.threadId), LogTypeName(info.type));
        line += info.text;

        // Standard output is a Linux console: UTF-8 and LF line ends.
        std::string console = platform::WideToUtf8(line);
        console += '\n';
        std::fwrite(console.data(), 1, console.size(), stdout);

        line += L"\r\n";
        std::string bytes = platform::WideToUtf16Le(line);
        {
            std::lock_guard<std::recursive_mutex> lock(m_fileMutex);
            if (m_file) {
                std::fwrite(bytes.data(), 1, bytes.size(), m_file);
                std::fflush(m_file);
            }
        }

        std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
        for (auto& [name, sink] : m_sinks) {
            if (sink) sink(entry);
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_running{true};
    LoggerEvent m_event;
    std::recursive_mutex m_queueMutex;
    std::vector<Entry> m_queue;  // oldest first; unbounded
    std::recursive_mutex m_fileMutex;
    FILE* m_file = nullptr;
    std::recursive_mutex m_sinkMutex;
    std::map<std::wstring, LogSink> m_sinks;
};

UpdateLogger::UpdateLogger() : m_impl(std::make_unique<UpdateLoggerImpl>()) {}

UpdateLogger::~UpdateLogger() = default;

void UpdateLogger::LogV(LogType type, std::wstring_view format, fmt::wprintf_args args) {
    auto entry = std::make_shared<LoggerLogInfo>();
    entry->type = type;
    try {
        entry->text =
            fmt::vsprintf(fmt::basic_string_view<wchar_t>(format.data(), format.size()), args);
    } catch (const fmt::format_error&) {
        // Callers expect logging to return normally; the format text still says what happened.
        entry->text.assign(format);
    }
    // The text ends where a C string would, and is cut to what the buffer holds.
    size_t end = entry->text.find(L'\0');
    if (end != std::wstring::npos) entry->text.resize(end);
    if (entry->text.size() > kMaxTextLength) entry->text.resize(kMaxTextLength);
    m_impl->Push(std::move(entry));
}

void UpdateLogger::AddSink(const std::wstring& name, LogSink sink) {
    m_impl->AddSink(name, std::move(sink));
}

void UpdateLogger::RemoveSink(const std::wstring& name) { m_impl->RemoveSink(name); }

bool UpdateLogger::OpenLogFile(const std::wstring& path) { return m_impl->OpenLogFile(path); }

bool UpdateLogger::UseLogFile(int fd) { return m_impl->UseLogFile(fd); }

std::shared_ptr<UpdateLogger> GetLogger() {
    static std::shared_ptr<UpdateLogger> logger = std::make_shared<UpdateLogger>();
    return logger;
}

std::wstring LogFilePath(const std::wstring& folder, const std::tm& localTime) {
    return folder + L"/" +
           fmt::sprintf(L"ovUpdate_%hd-%02hd-%02hd-%02hd-%02hd-%02hd.log",
                        static_cast<short>(localTime.tm_year + 1900),
                        static_cast<short>(localTime.tm_mon + 1),
                        static_cast<short>(localTime.tm_mday),
                        static_cast<short>(localTime.tm_hour), static_cast<short>(localTime.tm_min),
                        static_cast<short>(localTime.tm_sec));
}

std::wstring LogFilePath(const std::wstring& folder) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return LogFilePath(folder, tm);
}
