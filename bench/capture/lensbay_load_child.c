/* Loads libraries in a fresh process and prints how long it took, in nanoseconds:
 *   lensbay_load_child capture LIBRARY     dlopen, then CaptureCreateInstance and
 *                                           CaptureDestroyInstance (libLensbay.so)
 *   lensbay_load_child plain LIBRARY...     dlopen of each, in order (the reference)
 *   lensbay_load_child list LIBRARY         as capture, untimed; prints instead the path of
 *                                           every library that brought in besides itself, in
 *                                           load order, one a line */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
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

static int load_capture(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 2;
    __typeof__(&CaptureCreateInstance) create =
        (__typeof__(&CaptureCreateInstance))dlsym(lib, "CaptureCreateInstance");
    __typeof__(&CaptureDestroyInstance) destroy =
        (__typeof__(&CaptureDestroyInstance))dlsym(lib, "CaptureDestroyInstance");
    if (!create || !destroy) return 3;
    const int64_t h = create((int32_t)CAPTURE_TYPE_OPENCV);
    if (!h || destroy(h) != 0) return 4;
    return 0;
}

/* The objects loaded at a moment, by name. */
#define MAX_OBJECTS 512
struct objects {
    int count;
    char names[MAX_OBJECTS][512];
};

static int note(struct dl_phdr_info* info, size_t size, void* data) {
    struct objects* seen = data;
    (void)size;
    if (seen->count < MAX_OBJECTS && info->dlpi_name && info->dlpi_name[0]) {
        snprintf(seen->names[seen->count], sizeof seen->names[0], "%s", info->dlpi_name);
        ++seen->count;
    }
    return 0;
}

static int known(const struct objects* seen, const char* name) {
    for (int i = 0; i < seen->count; ++i)
        if (strcmp(seen->names[i], name) == 0) return 1;
    return 0;
}

static struct objects before, after;

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (strcmp(argv[1], "list") == 0) {
        dl_iterate_phdr(note, &before);
        const int rc = load_capture(argv[2]);
        if (rc != 0) return rc;
        dl_iterate_phdr(note, &after);
        const char* self = strrchr(argv[2], '/');
        self = self ? self + 1 : argv[2];
        for (int i = 0; i < after.count; ++i) {
            const char* base = strrchr(after.names[i], '/');
            base = base ? base + 1 : after.names[i];
            if (!known(&before, after.names[i]) && strcmp(base, self) != 0)
                printf("%s\n", after.names[i]);
        }
        return 0;
    }
    const int capture = strcmp(argv[1], "capture") == 0;
    const int64_t start = now_ns();
    if (capture) {
        const int rc = load_capture(argv[2]);
        if (rc != 0) return rc;
    } else {
        for (int i = 2; i < argc; ++i)
            if (!dlopen(argv[i], RTLD_NOW | RTLD_LOCAL)) return 2;
    }
    const int64_t took = now_ns() - start;
    printf("%lld\n", (long long)took);
    return 0;
}
