/*
 * Runs a caller-chosen filter once when a crash signal arrives, then ends the process through the
 * signal's default action. SetCrashFilter must run first: it caches libc's sigaction, warms the
 * unwinder, gives the calling thread an alternate stack and installs OnCrashSignal. The filter may
 * call WriteCrashDumpFile, which writes the dump as CrashLine pieces from fixed buffers with plain
 * write calls. The dump holds a header, pid, thread, signal, code, address, the registers, the
 * frames, then a copy of /proc/self/maps.
 */
#include "platform/crash_dump.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/own_files.h"

namespace platform {

namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

// Atomic so the handler can read it without a lock; null skips straight to the default action.
std::atomic<CrashFilter> g_filter{nullptr};
// Set by the first thread that takes a crash signal; any later one parks in pause.
std::atomic<bool> g_crashing{false};
// libc's own sigaction: a locked program stands in for the public one, and the filter
// must still be able to install itself and restore the default action.
std::atomic<SigactionFn> g_sigaction{nullptr};

// Looks up the next "sigaction" after this object, falling back to the linked one, and caches it.
// EndWithDefaultAction reads the cache directly, which SetCrashFilter fills before any handler
// exists.
SigactionFn RealSigaction() {
    SigactionFn fn = g_sigaction.load();
    if (fn == nullptr) {
        fn = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
        if (fn == nullptr) fn = &::sigaction;
        g_sigaction.store(fn);
    }
    return fn;
}

#if defined(__x86_64__)
// Names in the order of the gregs indices; the static_assert ties the count to NGREG.
const char* const kRegisterNames[] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};
static_assert(sizeof(kRegisterNames) / sizeof(kRegisterNames[0]) == NGREG);

uintptr_t ProgramCounter(const ucontext_t* uc) {
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
}

void WriteRegisters(int fd, const ucontext_t* uc) {
    for (int i = 0; i < NGREG; ++i) {
        CrashLine()
            .Add("register ")
            .Add(kRegisterNames[i])
            .Add(" ")
            .AddHex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[i]))
            .Add("\n")
            .WriteTo(fd);
    }
}
#elif defined(__aarch64__)
uintptr_t ProgramCounter(const ucontext_t* uc) { return uc->uc_mcontext.pc; }

void WriteRegisters(int fd, const ucontext_t* uc) {
    // x0 to x30 come from regs; sp, pc and pstate are separate fields below.
    for (int i = 0; i < 31; ++i) {
        CrashLine()
            .Add("register x")
            .AddDecimal(i)
            .Add(" ")
            .AddHex(uc->uc_mcontext.regs[i])
            .Add("\n")
            .WriteTo(fd);
    }
    CrashLine().Add("register sp ").AddHex(uc->uc_mcontext.sp).Add("\n").WriteTo(fd);
    CrashLine().Add("register pc ").AddHex(uc->uc_mcontext.pc).Add("\n").WriteTo(fd);
    CrashLine().Add("register pstate ").AddHex(uc->uc_mcontext.pstate).Add("\n").WriteTo(fd);
}
#else
// With a program counter of 0, WriteBacktrace prints no pc line and lists every frame.
uintptr_t ProgramCounter(const ucontext_t*) { return 0; }
void WriteRegisters(int, const ucontext_t*) {}
#endif

// If frames[3] equals pc, frames 0 to 3 are skipped: the pc line comes first, then frames[4]
// onward. When pc is not found, first stays 0 and the handler's own frames are listed too.
void WriteBacktrace(int fd, uintptr_t pc) {
    void* frames[64];
    int n = backtrace(frames, 64);
    // The first frames are the handler's own; the list starts where the thread was
    // interrupted when the unwinder found that frame.
    int first = 0;
    for (int i = 0; i < n; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
            first = i + 1;
            break;
        }
    }
    if (pc != 0) CrashLine().Add("frame ").AddHex(pc).Add("\n").WriteTo(fd);
    for (int i = first; i < n; ++i) {
        CrashLine()
            .Add("frame ")
            .AddHex(reinterpret_cast<uintptr_t>(frames[i]))
            .Add("\n")
            .WriteTo(fd);
    }
}

// Copies in 4096-byte chunks and retries EINTR and short writes. It is false on a read or write
// error; plain end of file is success.
bool CopyFile(int to, const char* from) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                close(in);
                return false;
            }
            done += w;
        }
    }
    close(in);
    return ok;
}

[[noreturn]] void EndWithDefaultAction(int sig) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    g_sigaction.load()(sig, &dfl, nullptr);
    // The signal is blocked while the handler runs: raise it, then let it through.
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);
}

void OnCrashSignal(int sig, siginfo_t* si, void* context) {
    if (g_crashing.exchange(true)) {
        // Another thread is writing the dump and will end the process.
        for (;;) pause();
    }
    // A positive si_code marks a signal the kernel raised, whose si_addr is meaningful; one sent
    // by a process gets a null address.
    CrashInfo info{sig, si != nullptr ? si->si_code : 0,
                   si != nullptr && si->si_code > 0 ? si->si_addr : nullptr, si,
                   static_cast<const ucontext_t*>(context)};
    if (CrashFilter filter = g_filter.load()) filter(info);
    EndWithDefaultAction(sig);
}

// Keeps an alternate stack that is already set. sigaltstack is per thread, so only the calling
// thread gets the 256 KiB mapping, which leaves a handler room after a stack overflow.
void EnsureAlternateStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const size_t size = 256 * 1024;
    void* mem =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;  // the handler then runs on the thread's own stack
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) munmap(mem, size);
}

}  // namespace

// Text beyond the buffer is dropped without notice.
CrashLine& CrashLine::Add(const char* text) {
    while (*text != '\0' && m_len < sizeof m_buf) m_buf[m_len++] = *text++;
    return *this;
}

CrashLine& CrashLine::AddDecimal(long value) {
    char digits[24];
    size_t n = 0;
    // Negating in unsigned arithmetic keeps LONG_MIN in range. For -42, v is 42, digits holds
    // "24-", and the reversed copy writes "-42".
    unsigned long v =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) digits[n++] = '-';
    while (n > 0 && m_len < sizeof m_buf) m_buf[m_len++] = digits[--n];
    return *this;
}

CrashLine& CrashLine::AddHex(uintptr_t value) {
    // Always 16 digits: 0x1f gives "0x000000000000001f".
    char text[19] = "0x";
    for (int i = 0; i < 16; ++i) {
        text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
    }
    text[18] = '\0';
    return Add(text);
}

// False on an error or a zero-byte write.
bool CrashLine::WriteTo(int fd) const {
    for (size_t done = 0; done < m_len;) {
        ssize_t n = write(fd, m_buf + done, m_len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SetCrashFilter(CrashFilter filter) {
    if (!kCrashFilterAvailable) return false;
    SigactionFn real = RealSigaction();
    // The unwinder's first use loads a library and allocates: never first in a handler.
    void* warm[4];
    backtrace(warm, 4);
    EnsureAlternateStack();
    g_filter.store(filter);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnCrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // Every crash signal is blocked during the handler, so a second crash signal waits rather than
    // re-entering it.
    for (int sig : kCrashSignals) sigaddset(&sa.sa_mask, sig);
    bool ok = true;
    // real runs before the && check, so every signal is still installed after one fails.
    for (int sig : kCrashSignals) ok = real(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

bool WriteCrashDumpFile(const char* path, const CrashInfo& info) {
    // OpenOwnFileAt refuses links and other users' files and empties the file.
    int fd = OpenOwnFileAt(path, OwnFileMode::Truncate);
    if (fd < 0) return false;
    bool ok = CrashLine().Add("CrashDump 1\n").WriteTo(fd);
    CrashLine().Add("pid ").AddDecimal(getpid()).Add("\n").WriteTo(fd);
    CrashLine().Add("thread ").AddDecimal(gettid()).Add("\n").WriteTo(fd);
    CrashLine().Add("signal ").AddDecimal(info.signal).Add("\n").WriteTo(fd);
    CrashLine().Add("code ").AddDecimal(info.code).Add("\n").WriteTo(fd);
    CrashLine()
        .Add("address ")
        .AddHex(reinterpret_cast<uintptr_t>(info.address))
        .Add("\n")
        .WriteTo(fd);
    // Without a context, pc stays 0 and every frame is listed.
    uintptr_t pc = 0;
    if (info.context != nullptr) {
        WriteRegisters(fd, info.context);
        pc = ProgramCounter(info.context);
    }
    WriteBacktrace(fd, pc);
    // The result reflects the first line, the maps section, the copy and the close.
    ok = CrashLine().Add("maps\n").WriteTo(fd) && ok;
    ok = CopyFile(fd, "/proc/self/maps") && ok;
    return close(fd) == 0 && ok;
}

}  // namespace platform
