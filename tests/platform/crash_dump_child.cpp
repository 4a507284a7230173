// A small program the crash filter's tests crash from outside or let crash on its own.
// Usage: crash_dump_child MODE DUMP_PATH
//   wait      installs and locks the filter, prints "ready", waits for a signal
//   override  as wait, but first tries to replace the handlers as a library would
//   pair      two threads dereference null at the same moment
//   overflow  the main thread overflows its stack
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crash_dump.h"

namespace {

const char* g_dumpPath = "";

void Filter(const platform::CrashInfo& info) {
    platform::CrashLine().Add("filter ").AddDecimal(info.signal).Add("\n").WriteTo(1);
    platform::WriteCrashDumpFile(g_dumpPath, info);
}

void ExitQuietly(int) { _exit(42); }

void TryToReplaceHandlers() {
    // The way a library's call arrives: through the program's dynamic symbols.
    using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
    auto libSigaction = reinterpret_cast<SigactionFn>(dlsym(RTLD_DEFAULT, "sigaction"));
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ExitQuietly;
    for (int sig : platform::kCrashSignals) {
        if (libSigaction(sig, &sa, nullptr) != 0) std::printf("sigaction refused loudly\n");
        signal(sig, ExitQuietly);
    }
}

pthread_barrier_t g_barrier;

void* DereferenceNull(void*) {
    pthread_barrier_wait(&g_barrier);
    volatile int* volatile p = nullptr;
    return reinterpret_cast<void*>(static_cast<intptr_t>(*p));
}

volatile bool g_deepEnough = false;  // never set: the stack runs out first

__attribute__((noinline)) int Recurse(int depth) {
    if (g_deepEnough) return depth;
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    asm volatile("" ::: "memory");
    return Recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    g_dumpPath = argv[2];
    if (!platform::SetCrashFilter(Filter)) return 3;
    const bool locked = platform::LockCrashFilter();
    if (mode == "override") TryToReplaceHandlers();
    std::printf("ready %d\n", locked ? 1 : 0);
    std::fflush(stdout);
    if (mode == "wait" || mode == "override") {
        for (;;) pause();
    }
    if (mode == "pair") {
        pthread_barrier_init(&g_barrier, nullptr, 2);
        pthread_t a, b;
        pthread_create(&a, nullptr, DereferenceNull, nullptr);
        pthread_create(&b, nullptr, DereferenceNull, nullptr);
        pthread_join(a, nullptr);
        pthread_join(b, nullptr);
    }
    if (mode == "overflow") return Recurse(0);
    return 4;
}
