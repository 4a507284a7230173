// Sayloom: the start document is the only argument. This launcher is the program; the bridge's
// run is in its core library, libSayloomCore.so beside it (program/core_entry.cpp).
//
// Every local user can read a process's command line (/proc/<pid>/cmdline), and the document
// carries the client's credentials. So before anything else is loaded the launcher copies it and
// wipes it from the command line, and takes the ending signals, so that an ending at any
// instant from here on is the bridge's ordinary one. Only libc is loaded until then: the core's
// libraries (some seventy, with their initialisers) come after.
//
// Nothing here may need the C++ runtime (the program links libc alone).
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "session/asr_exports.h"

namespace {

// Loaded from beside the program only (the folder of /proc/self/exe), never through a search
// path. The path is built here rather than left to "$ORIGIN" in dlopen's name: that is read
// relative to the caller of dlopen, which a sanitizer's runtime stands in for.
constexpr char kCoreLibrary[] = "libSayloomCore.so";

std::atomic<void*> g_core{nullptr};

void* Core() {
    void* core = g_core.load();
    if (core != nullptr) return core;
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == nullptr ||
        static_cast<size_t>(slash + 1 - path) + sizeof kCoreLibrary > sizeof path)
        return nullptr;
    memcpy(slash + 1, kCoreLibrary, sizeof kCoreLibrary);
    core = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (core != nullptr) g_core.store(core);
    return core;
}

// The core's definition of an exported function (null when the core cannot be loaded).
template <typename Fn>
Fn CoreFunction(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load();
    if (fn == nullptr) {
        void* core = Core();
        fn = core != nullptr ? reinterpret_cast<Fn>(dlsym(core, name)) : nullptr;
        cache.store(fn);
    }
    return fn;
}

#define SAYLOOM_CORE_FUNCTION(name)                           \
    ([] {                                                     \
        static std::atomic<decltype(&::name)> cache{nullptr}; \
        return CoreFunction(cache, #name);                    \
    }())

}  // namespace

// The exported functions are the program's (a host finds them in it) and pass on to the core.
extern "C" {

int ASRGetDeviceCount() {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRGetDeviceCount);
    return fn ? fn() : -1;
}
int ASRGetDeviceName(int device, char* name) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRGetDeviceName);
    return fn ? fn(device, name) : -1;
}
int ASRGetAsioDriverCount() {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRGetAsioDriverCount);
    return fn ? fn() : -1;
}
int ASRGetAsioDriverName(int index, char* name, int size) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRGetAsioDriverName);
    return fn ? fn(index, name, size) : -1;
}
int ASRAsioInit(int driver, unsigned int channels) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRAsioInit);
    return fn ? fn(driver, channels) : -1;
}
int ASRAsioGetChannels() {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRAsioGetChannels);
    return fn ? fn() : -1;
}
int ASRAsioGetChannelsName(int channel, char* name, int size) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRAsioGetChannelsName);
    return fn ? fn(channel, name, size) : -1;
}
int ASRAsioFinish() {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRAsioFinish);
    return fn ? fn() : -1;
}
int64_t ASROpen(int type, int device, std::string role1, std::string role2, std::string ipHost,
                ASR::ResultCallback callback) {
    // A class argument by value travels as the address of the caller's copy, which the caller
    // also destroys (the C++ ABI of this platform): the texts pass on as those addresses, so
    // the launcher copies and frees nothing and needs no C++ runtime.
    using Forward =
        int64_t (*)(int, int, std::string*, std::string*, std::string*, ASR::ResultCallback);
    static std::atomic<Forward> cache{nullptr};
    const Forward fn = CoreFunction(cache, "ASROpen");
    return fn ? fn(type, device, &role1, &role2, &ipHost, callback) : 0;
}
int ASRSetOpt(int64_t handle, int option, void* value, int size) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRSetOpt);
    return fn ? fn(handle, option, value, size) : -1;
}
int ASRClose(int64_t handle) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRClose);
    return fn ? fn(handle) : -1;
}
int ASRXXSRRun(int64_t handle, const void* data, int length, int a, int b) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRXXSRRun);
    return fn ? fn(handle, data, length, a, b) : -1;
}
int ASRXXClose(int64_t handle) {
    auto fn = SAYLOOM_CORE_FUNCTION(ASRXXClose);
    return fn ? fn(handle) : -1;
}

}  // extern "C"

int main(int argc, char** argv) {
    // A logout, shutdown or Ctrl+C waits, from here on, for the core's ending thread, which
    // ends the bridge as its other endings do (exit code 1). Every thread inherits the mask.
    sigset_t endings;
    sigemptyset(&endings);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&endings, sig);
    sigprocmask(SIG_BLOCK, &endings, nullptr);

    // The start document leaves the command line before anything else happens.
    char* document = nullptr;
    if (argc > 1 && argv[1] != nullptr) {
        document = strdup(argv[1]);
        memset(argv[1], 0, strlen(argv[1]));
    }

    void* core = Core();
    using Run = int (*)(int, char**);
    Run run = core != nullptr ? reinterpret_cast<Run>(dlsym(core, "SayloomRunBridge")) : nullptr;
    if (run == nullptr) {
        const char* why = dlerror();
        fprintf(stderr, "Sayloom: the bridge's core cannot be loaded: %s\n",
                why != nullptr ? why : "the program's folder is unknown");
        free(document);
        return 1;
    }
    // Without a copy (no argument, or no memory for one) the core reports a missing document.
    char* args[] = {argc > 0 ? argv[0] : nullptr, document, nullptr};
    const int status = run(document != nullptr ? 2 : (argc > 0 ? 1 : 0), args);
    free(document);
    return status;
}
