#pragma once
// Crash dumps: a filter that runs on the crashing thread for SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT, followed by the signal's default action (so the process ends with
// that signal as its status), and a dump file of our own format written without a call
// that is unsafe in a signal handler.
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

namespace platform {

// The sanitizer runtimes own the crash signals: there the filter is left out and
// SetCrashFilter and LockCrashFilter do nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_CRASH_FILTER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PLATFORM_CRASH_FILTER 0
#endif
#endif
#ifndef PLATFORM_CRASH_FILTER
#define PLATFORM_CRASH_FILTER 1
#endif
inline constexpr bool kCrashFilterAvailable = PLATFORM_CRASH_FILTER != 0;

inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct CrashInfo {
    int signal;
    int code;                   // si_code: > 0 for a fault the kernel raised, <= 0 when sent
    const void* address;        // the faulting address for a raised fault, else null
    const siginfo_t* info;      // as the kernel gave it
    const ucontext_t* context;  // the interrupted thread's registers
};

// Runs once per process, on the first crashing thread, with every crash signal blocked
// (a fault inside the filter ends the process at once). Only async-signal-safe calls.
using CrashFilter = void (*)(const CrashInfo& info);

// Installs the filter for the crash signals, with an alternate stack for the calling
// thread so that a stack overflow there still reaches it. A second thread that crashes
// while the filter runs waits for the first to end the process. False where the filter
// is left out (sanitizer builds) or the handlers could not be installed.
bool SetCrashFilter(CrashFilter filter);

// Refuses every later change of the crash signals' handlers through sigaction() or
// signal() in this process; defined in the platform_crash_lock library, which the
// program links. True when the calls that libraries make now reach the refusal.
bool LockCrashFilter();

// Writes a dump of the crash to `path` (created or replaced): a line "CrashDump 1",
// then "key value" lines (pid, thread, signal, code, address, one "register NAME 0x..."
// per register, one "frame 0x..." per backtrace address starting at the interrupted
// instruction), then a line "maps" followed by /proc/self/maps as it stands.
// The file is the user's alone (platform/own_files.h: 0600, never through a link or into
// another user's file or folder). Async-signal-safe once SetCrashFilter has run. False when
// the file cannot be written.
bool WriteCrashDumpFile(const char* path, const CrashInfo& info);

// A line built in a fixed buffer without allocation, for use inside a crash filter.
// Text beyond the buffer is dropped.
class CrashLine {
public:
    CrashLine& Add(const char* text);
    CrashLine& AddDecimal(long value);
    CrashLine& AddHex(uintptr_t value);  // "0x" and 16 digits
    const char* data() const { return m_buf; }
    size_t size() const { return m_len; }
    // Writes the line to the descriptor, retrying short writes and EINTR.
    bool WriteTo(int fd) const;

private:
    char m_buf[256] = {};
    size_t m_len = 0;
};

}  // namespace platform
