// Keeps the crash filter in place. The program that links this defines sigaction() and
// signal() itself and exports them: the dynamic linker binds every library's calls to the
// program's definitions before libc's, so once locked a library's attempt to change a
// crash signal's handler reaches us and is refused; everything else passes on to libc.
// (A seccomp filter was the other candidate: it cannot look at the handler behind the
// pointer, so it would also stop the filter's own return to the default action, and it is
// inherited by every child process.) Raw rt_sigaction system calls still get through.
#include <dlfcn.h>
#include <errno.h>

#include <atomic>

#include "platform/crash_dump.h"

#if PLATFORM_CRASH_FILTER
namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFn = sighandler_t (*)(int, sighandler_t);

std::atomic<bool> g_locked{false};

template <typename Fn>
Fn Next(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load();
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cache.store(fn);
    }
    return fn;
}

SigactionFn NextSigaction() {
    static std::atomic<SigactionFn> cache{nullptr};
    return Next(cache, "sigaction");
}

SignalFn NextSignal() {
    static std::atomic<SignalFn> cache{nullptr};
    return Next(cache, "signal");
}

bool Refused(int sig) {
    if (!g_locked.load()) return false;
    for (int s : platform::kCrashSignals) {
        if (s == sig) return true;
    }
    return false;
}

}  // namespace

extern "C" int sigaction(int sig, const struct sigaction* __restrict act,
                         struct sigaction* __restrict old) noexcept {
    SigactionFn next = NextSigaction();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // Refused as if done: libraries check the result, and some end the program on a failure.
    if (act != nullptr && Refused(sig)) return old != nullptr ? next(sig, nullptr, old) : 0;
    return next(sig, act, old);
}

extern "C" sighandler_t signal(int sig, sighandler_t handler) noexcept {
    if (Refused(sig)) {
        struct sigaction current;
        SigactionFn next = NextSigaction();
        if (next == nullptr || next(sig, nullptr, &current) != 0) return SIG_ERR;
        return current.sa_handler;
    }
    SignalFn next = NextSignal();
    if (next == nullptr) {
        errno = ENOSYS;
        return SIG_ERR;
    }
    return next(sig, handler);
}
#endif

namespace platform {

bool LockCrashFilter() {
#if PLATFORM_CRASH_FILTER
    g_locked.store(true);
    // Libraries see our definitions only when the program exports them.
    return dlsym(RTLD_DEFAULT, "sigaction") == reinterpret_cast<void*>(&::sigaction) &&
           dlsym(RTLD_DEFAULT, "signal") == reinterpret_cast<void*>(&::signal);
#else
    return false;
#endif
}

}  // namespace platform
