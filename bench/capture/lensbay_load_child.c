/* Loads one library in a fresh process and prints how long it took, in nanoseconds:
 *   lensbay_load_child LIBRARY capture   dlopen, then CaptureCreateInstance and
 *                                         CaptureDestroyInstance (libLensbay.so)
 *   lensbay_load_child LIBRARY plain     dlopen only (the reference: OpenCV's core) */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lensbay.h"

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const int capture = strcmp(argv[2], "capture") == 0;
    const int64_t start = now_ns();
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 2;
    if (capture) {
        __typeof__(&CaptureCreateInstance) create =
            (__typeof__(&CaptureCreateInstance))dlsym(lib, "CaptureCreateInstance");
        __typeof__(&CaptureDestroyInstance) destroy =
            (__typeof__(&CaptureDestroyInstance))dlsym(lib, "CaptureDestroyInstance");
        if (!create || !destroy) return 3;
        const int64_t h = create((int32_t)CAPTURE_TYPE_OPENCV);
        if (!h || destroy(h) != 0) return 4;
    }
    const int64_t took = now_ns() - start;
    printf("%lld\n", (long long)took);
    return 0;
}
