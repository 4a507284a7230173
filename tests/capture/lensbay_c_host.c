/* A C host of libLensbay.so that loads the library given on its command line with dlopen and
 * calls only its exports: camera 0, three frames, optionally with the debug view on. It then
 * reports, on lines starting with "host:", what the process has mapped.
 * Usage: lensbay_c_host LIBRARY [view] */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lensbay.h"

#define BIND(lib, name) ((__typeof__(&name))dlsym(lib, #name))

static void report_maps(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int highgui = 0, view = 0;
    char mgseg[4096] = "";
    while (maps && fgets(line, sizeof line, maps)) {
        const char* path = strchr(line, '/');
        if (!path) continue;
        if (strstr(path, "libopencv_highgui")) highgui = 1;
        if (strstr(path, "liblensbay_view.so")) view = 1;
        if (strstr(path, "libmgseg_sdk.so") && !mgseg[0]) {
            snprintf(mgseg, sizeof mgseg, "%s", path);
            mgseg[strcspn(mgseg, "\n")] = '\0';
        }
    }
    if (maps) fclose(maps);
    printf("host: highgui=%d\nhost: view=%d\nhost: mgseg=%s\n", highgui, view, mgseg);
}

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const int view = argc > 2 && strcmp(argv[2], "view") == 0;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("host: dlopen failed: %s\n", dlerror());
        return 2;
    }
    __typeof__(&CaptureCreateInstance) create = BIND(lib, CaptureCreateInstance);
    __typeof__(&CaptureSetOpt) setOpt = BIND(lib, CaptureSetOpt);
    __typeof__(&CaptureOpen) open = BIND(lib, CaptureOpen);
    __typeof__(&CaptureGetData) getData = BIND(lib, CaptureGetData);
    __typeof__(&CaptureClose) close = BIND(lib, CaptureClose);
    __typeof__(&CaptureDestroyInstance) destroy = BIND(lib, CaptureDestroyInstance);
    if (!create || !setOpt || !open || !getData || !close || !destroy) return 3;

    const int64_t h = create((int32_t)CAPTURE_TYPE_OPENCV);
    if (!h) return 4;
    if (view) {
        uint8_t on = 1;
        setOpt(h, (int32_t)CAPTURE_OPT_DEBUG_VIEW, &on, 1);
    }
    if (open(h) != 1) return 5;
    int frames = 0;
    for (int i = 0; i < 3; ++i) {
        int32_t size = 0;
        CaptureFrameInfo info;
        if (getData(h, &size, &info) && size == info.nDataSize) ++frames;
    }
    fflush(stdout);
    printf("host: frames=%d\n", frames);
    report_maps();
    close(h);
    destroy(h);
    fflush(stdout);
    return 0;
}
