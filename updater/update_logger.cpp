#include "updater/update_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace {

// Longest message, in characters, that an entry keeps (with a terminator it fills the
// formatting buffer of 1,000): one huge message must not hold up the queue, the log file and
// the view.
constexpr size_t kMaxTextLength = 999;
constexpr mode_t kLogFileMode = 0600;

uint32_t CurrentThreadId() {
    // gettid is a system call; a thread's id never changes.
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

// One queued call: what the caller captured, formatted into a line later by the writer. The
// queue's entries sit side by side and are reused, so that a steady stream of calls allocates
// nothing and writes few, neighbouring cache lines on the callers' threads: an ordinary
// message is kept in the entry itself, a longer one in a buffer the entry keeps.
struct alignas(64) QueuedEntry {
    static constexpr size_t kInlineChars = 50;

    std::chrono::system_clock::time_point time;
    uint32_t threadId = 0;
    LogType type = LOG_TYPE_DEBUG;
    uint32_t length = 0;
    wchar_t inlineText[kInlineChars];
    std::wstring longText;

    void SetText(std::wstring_view text) {
        length = static_cast<uint32_t>(text.size());
        if (text.size() <= kInlineChars)
            std::wmemcpy(inlineText, text.data(), text.size());
        else
            longText.assign(text);
    }
    std::wstring_view Text() const {
        return {length <= kInlineChars ? inlineText : longText.data(), length};
    }
};

// Asks for the lines of the entry the next call will fill, in the state a write needs. The
// writer last read them on another core: fetched during the next call's formatting rather than
// at its unlock, which waits for every store before it.
inline void PrefetchForWrite(const QueuedEntry* entry) {
    const char* bytes = reinterpret_cast<const char*>(entry);
    for (size_t offset = 0; offset < sizeof(QueuedEntry); offset += 64) {
#if defined(__x86_64__) || defined(__i386__)
        // Written out: compilers emit it only when told the processor has it, while x86
        // processors without it execute it as a no-op.
        asm volatile("prefetchw %0" : : "m"(bytes[offset]));
#else
        __builtin_prefetch(bytes + offset, 1);
#endif
    }
}

}  // namespace

const wchar_t* LogTypeName(LogType type) {
    int32_t index = static_cast<int32_t>(type);
    if (index < 0 || index >= static_cast<int32_t>(std::size(LOG_TYPE_NAMES))) return L"Unknown";
    return LOG_TYPE_NAMES[index];
}

LoggerLogInfo::LoggerLogInfo()
    : threadId(CurrentThreadId()), localTime(std::chrono::system_clock::now()) {}

class UpdateLoggerImpl {
public:
    UpdateLoggerImpl() { m_thread = std::thread(&UpdateLoggerImpl::ThreadProc, this); }

    ~UpdateLoggerImpl() {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_stopping = true;
        }
        m_queueCond.notify_one();
        m_thread.join();
        if (m_file) std::fclose(m_file);
    }

    // Never blocks on the writer and never drops an entry: a queue that outgrows its reused
    // entries takes new ones.
    void Push(LogType type, std::chrono::system_clock::time_point time, uint32_t threadId,
              std::wstring_view text) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            wasEmpty = m_queued == 0;
            if (m_queued == m_queue.size()) m_queue.emplace_back();
            QueuedEntry& entry = m_queue[m_queued++];
            entry.threadId = threadId;
            entry.time = time;
            entry.type = type;
            entry.SetText(text);
            if (m_queued < m_queue.size()) PrefetchForWrite(&m_queue[m_queued]);
        }
        // The writer takes the whole queue at once: only the push that ends an empty queue
        // has anything to wake.
        if (wasEmpty) m_queueCond.notify_one();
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

        // The last lines before exit are often the error that matters: the writer stops only
        // once the stop has begun and the queue is empty.
        std::vector<QueuedEntry> batch;
        while (true) {
            size_t count;
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                m_queueCond.wait(lock, [this] { return m_queued > 0 || m_stopping; });
                if (m_queued == 0) break;
                // The callers go on with the entries this thread has finished with.
                batch.swap(m_queue);
                count = m_queued;
                m_queued = 0;
            }
            for (size_t i = 0; i < count; ++i) Write(batch[i]);
            // Flushed here, on this thread, so that a broken pipe is met where SIGPIPE is
            // blocked and the console shows the lines without waiting for a full buffer.
            std::fflush(stdout);
            Trim(batch, count);
        }
    }

    // Kept for reuse: enough entries for a burst, and text buffers of ordinary lines; a rare
    // flood of long lines is not held for the rest of the run.
    static void Trim(std::vector<QueuedEntry>& batch, size_t used) {
        constexpr size_t kKeptEntries = 1024;
        constexpr size_t kKeptTextCapacity = 256;
        if (batch.size() > kKeptEntries) {
            batch.resize(kKeptEntries);
            batch.shrink_to_fit();
        }
        for (size_t i = 0; i < std::min(used, batch.size()); ++i) {
            std::wstring& text = batch[i].longText;
            if (text.capacity() > kKeptTextCapacity) std::wstring().swap(text);
        }
    }

    void Write(const QueuedEntry& entry) {
        using namespace std::chrono;
        std::time_t seconds = system_clock::to_time_t(entry.time);
        auto millis = duration_cast<milliseconds>(entry.time.time_since_epoch()) % 1000;
        if (millis.count() < 0) millis += milliseconds(1000);
        std::tm tm{};
        localtime_r(&seconds, &tm);
        std::wstring line =
            fmt::sprintf(L"%02hd-%02hd %02hd:%02hd:%02hd.%03hd  %d  [%s]  ",
                         static_cast<short>(tm.tm_mon + 1), static_cast<short>(tm.tm_mday),
                         static_cast<short>(tm.tm_hour), static_cast<short>(tm.tm_min),
                         static_cast<short>(tm.tm_sec), static_cast<short>(millis.count()),
                         static_cast<int32_t>(entry.threadId), LogTypeName(entry.type));
        line += entry.Text();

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
        if (m_sinks.empty()) return;
        // Sinks may keep what they are given: each line gets an object of its own.
        auto info = std::make_shared<LoggerLogInfo>();
        info->threadId = entry.threadId;
        info->localTime = entry.time;
        info->type = entry.type;
        info->text = entry.Text();
        std::shared_ptr<const LoggerLogInfo> shared = std::move(info);
        for (auto& [name, sink] : m_sinks) {
            if (sink) sink(shared);
        }
    }

    std::thread m_thread;
    std::mutex m_queueMutex;
    std::condition_variable m_queueCond;
    std::vector<QueuedEntry> m_queue;  // the first m_queued are waiting, oldest first
    size_t m_queued = 0;
    bool m_stopping = false;
    std::recursive_mutex m_fileMutex;
    FILE* m_file = nullptr;
    std::recursive_mutex m_sinkMutex;
    std::map<std::wstring, LogSink> m_sinks;
};

UpdateLogger::UpdateLogger() : m_impl(std::make_unique<UpdateLoggerImpl>()) {}

UpdateLogger::~UpdateLogger() = default;

void UpdateLogger::LogV(LogType type, std::wstring_view format, fmt::wprintf_args args) {
    // The call's own moment and thread, whatever the formatting costs.
    const auto time = std::chrono::system_clock::now();
    const uint32_t threadId = CurrentThreadId();
    // Formatted on the stack: an ordinary line needs no allocation before it is queued.
    fmt::basic_memory_buffer<wchar_t, kMaxTextLength + 1> text;
    const fmt::basic_string_view<wchar_t> view(format.data(), format.size());
    try {
        // The printf formatting fmt::vsprintf runs, without the string it then allocates.
        fmt::detail::vprintf(text, view, args);
    } catch (const fmt::format_error&) {
        // Callers expect logging to return normally; the format text still says what happened.
        text.clear();
        text.append(view.begin(), view.end());
    }
    // The text ends where a C string would, and is cut to what the buffer holds.
    std::wstring_view message(text.data(), text.size());
    message = message.substr(0, message.find(L'\0'));
    m_impl->Push(type, time, threadId, message.substr(0, kMaxTextLength));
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
