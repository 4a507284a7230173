#pragma once
// The updater's one process-wide logger: any thread formats a message and returns at once;
// a single writer thread writes each entry to standard output, the log file (UTF-16LE) and
// every registered sink, in the order the entries were queued.
#include <fmt/printf.h>
#include <fmt/xchar.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Level of an entry (stored as a signed 32-bit value).
enum LogType : int32_t {
    LOG_TYPE_DEBUG = 0,
    LOG_TYPE_INFO = 1,
    LOG_TYPE_OK = 2,
    LOG_TYPE_WARN = 3,
    LOG_TYPE_ERROR = 4,
};

// Names of the levels in a line header, five characters each. Plain literals in a constant
// array: they need no destructor, so they stay valid for a writer that still runs during the
// process's static destruction.
inline constexpr const wchar_t* const LOG_TYPE_NAMES[] = {L"Debug", L"Info ", L" Ok  ", L"Warn ",
                                                          L"Error"};

// The name of a level; "Unknown" for a value outside the five levels.
const wchar_t* LogTypeName(LogType type);

// One entry. The thread id and the time belong to the logging call, not to the write.
struct LoggerLogInfo {
    LoggerLogInfo();

    uint32_t threadId;  // kernel thread id (gettid) of the thread that logged
    // The moment of the logging call; rendered in local time (localtime_r) when written.
    std::chrono::system_clock::time_point localTime;
    LogType type = LOG_TYPE_DEBUG;
    std::wstring text;  // the message, without header and without a line end of its own
};

// Called on the writer thread for every entry. A sink must not wait for the writer and must
// not add or remove sinks.
using LogSink = std::function<void(std::shared_ptr<const LoggerLogInfo>)>;

class UpdateLoggerImpl;

class UpdateLogger {
public:
    // Starts the writer thread.
    UpdateLogger();
    // Stops the writer after it has written everything still queued, then closes the file.
    ~UpdateLogger();
    UpdateLogger(const UpdateLogger&) = delete;
    UpdateLogger& operator=(const UpdateLogger&) = delete;

    // Windows-style wide printf formats ("%s" takes a wide string), type-checked by {fmt}.
    // Text from outside is passed as an argument ("%s"), never as the format.
    template <typename... Args>
    void LogDebug(std::wstring_view format, const Args&... args) {
        LogV(LOG_TYPE_DEBUG, format, fmt::make_wprintf_args(args...));
    }
    template <typename... Args>
    void LogInfo(std::wstring_view format, const Args&... args) {
        LogV(LOG_TYPE_INFO, format, fmt::make_wprintf_args(args...));
    }
    template <typename... Args>
    void LogOk(std::wstring_view format, const Args&... args) {
        LogV(LOG_TYPE_OK, format, fmt::make_wprintf_args(args...));
    }
    template <typename... Args>
    void LogWarn(std::wstring_view format, const Args&... args) {
        LogV(LOG_TYPE_WARN, format, fmt::make_wprintf_args(args...));
    }
    template <typename... Args>
    void LogError(std::wstring_view format, const Args&... args) {
        LogV(LOG_TYPE_ERROR, format, fmt::make_wprintf_args(args...));
    }
    // The same at a level chosen at run time.
    template <typename... Args>
    void Log(LogType type, std::wstring_view format, const Args&... args) {
        LogV(type, format, fmt::make_wprintf_args(args...));
    }

    // Formats into at most 999 characters (longer text is cut; a bad format is logged as
    // its own text) and queues the entry.
    void LogV(LogType type, std::wstring_view format, fmt::wprintf_args args);

    // Stores the sink under the name, replacing one already stored under it. Sinks are
    // called in ascending order of their names.
    void AddSink(const std::wstring& name, LogSink sink);
    // Once this returns, the sink is not called again.
    void RemoveSink(const std::wstring& name);

    // Creates (or empties) the file (mode 0600, never through a symbolic link), writes the
    // byte-order mark and makes it the log file, closing the previous one. False when the file
    // cannot be created: the previous file, if any, stays in use.
    bool OpenLogFile(const std::wstring& path);
    // The same with a file the caller created and opened for writing: the logger takes the
    // descriptor (closed also on failure) and makes the file 0600.
    bool UseLogFile(int fd);

private:
    std::unique_ptr<UpdateLoggerImpl> m_impl;
};

// The process-wide logger, created by the first call; released at process exit, when the
// last holder lets it go.
std::shared_ptr<UpdateLogger> GetLogger();

// The log file's path in a folder: folder + "/ovUpdate_Y-MM-DD-hh-mm-ss.log" with the given
// local time, or the local time now. The folder is not created.
std::wstring LogFilePath(const std::wstring& folder, const std::tm& localTime);
std::wstring LogFilePath(const std::wstring& folder);
