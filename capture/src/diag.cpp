#include "capture/src/diag.h"

#include <pthread.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>

namespace AVCapture {

void Diag(const char* format, ...) {
    // SIGPIPE of a write is sent to the writing thread: blocked here, it stays pending and is
    // taken back below unless it was already pending for the host's own reasons.
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);

    if (!wasPending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{};
            sigtimedwait(&pipe, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace AVCapture
