/* A C host of libLensbay.so that loads the library given on its command line with dlopen and
 * calls only its exports: one instance, camera 0, a few frames, optionally with the debug view
 * on. It reports, on lines starting with "host:", what the process has mapped right after the
 * instance was created and after the frames were read, then closes, destroys and returns from
 * main at once, as hosts do.
 * Usage: lensbay_c_host LIBRARY [view] [frames=N] [keep]
 *   view      turns the debug view on
 *   frames=N  reads N frames (default 3)
 *   keep      returns from main without closing or destroying the instance */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lensbay.h"

#define BIND(lib, name) ((__typeof__(&name))dlsym(lib, #name))

/* In sanitizer builds: the GUI toolkit's own libraries keep a few allocations for the process's
 * life. */
__attribute__((visibility("default"))) const char* __lsan_default_suppressions(void) {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt5\nleak:libxcb\n";
}

/* Libraries of video input and of windows: what only opening a camera or showing a frame needs. */
static const char* const kVideoOrGui[] = {"libopencv_videoio",
                                          "libopencv_highgui",
                                          "libavformat",
                                          "libavcodec",
                                          "libavdevice",
                                          "libgst",
                                          "libQt",
                                          "libgtk",
                                          "libgdk",
                                          "libdc1394",
                                          "libv4l",
                                          "liblensbay_view"};

/* Prints "host: PREFIXobjects=N" (distinct files mapped) and "host: PREFIXvideo=a,b" (the
 * video and GUI libraries among them). */
static void report_loaded(const char* prefix) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096], last[4096] = "", video[8192] = "";
    int objects = 0;
    while (maps && fgets(line, sizeof line, maps)) {
        const char* path = strchr(line, '/');
        if (!path || strcmp(path, last) == 0) continue;
        snprintf(last, sizeof last, "%s", path);
        if (!strstr(path, ".so")) continue;
        ++objects;
        for (size_t i = 0; i < sizeof kVideoOrGui / sizeof kVideoOrGui[0]; ++i) {
            const char* base = strrchr(path, '/') + 1;
            if (strncmp(base, kVideoOrGui[i], strlen(kVideoOrGui[i])) != 0) continue;
            if (strlen(video) + strlen(base) + 2 < sizeof video) {
                if (video[0]) strcat(video, ",");
                strncat(video, base, strcspn(base, "\n"));
            }
            break;
        }
    }
    if (maps) fclose(maps);
    printf("host: %sobjects=%d\nhost: %svideo=%s\n", prefix, objects, prefix, video);
}

static void report_maps(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int highgui = 0, view = 0, toolkit = 0;
    char mgseg[4096] = "";
    while (maps && fgets(line, sizeof line, maps)) {
        const char* path = strchr(line, '/');
        if (!path) continue;
        if (strstr(path, "libopencv_highgui")) highgui = 1;
        if (strstr(path, "liblensbay_view.so")) view = 1;
        if (strstr(path, "/platforms/libq")) toolkit = 1; /* the toolkit's display plugin */
        if (strstr(path, "libmgseg_sdk.so") && !mgseg[0]) {
            snprintf(mgseg, sizeof mgseg, "%s", path);
            mgseg[strcspn(mgseg, "\n")] = '\0';
        }
    }
    if (maps) fclose(maps);
    printf("host: highgui=%d\nhost: view=%d\nhost: toolkit=%d\nhost: mgseg=%s\n", highgui, view,
           toolkit, mgseg);
}

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    int view = 0, keep = 0, wanted = 3;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "view") == 0)
            view = 1;
        else if (strcmp(argv[i], "keep") == 0)
            keep = 1;
        else if (strncmp(argv[i], "frames=", 7) == 0)
            wanted = atoi(argv[i] + 7);
        else
            return 64;
    }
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
    fflush(stdout);
    report_loaded("create_");
    if (view) {
        uint8_t on = 1;
        setOpt(h, (int32_t)CAPTURE_OPT_DEBUG_VIEW, &on, 1);
    }
    if (open(h) != 1) return 5;
    int frames = 0;
    for (int i = 0; i < wanted; ++i) {
        int32_t size = 0;
        CaptureFrameInfo info;
        if (getData(h, &size, &info) && size == info.nDataSize) ++frames;
    }
    fflush(stdout);
    printf("host: frames=%d\n", frames);
    report_maps();
    fflush(stdout);
    if (keep) return 0;
    close(h);
    destroy(h);
    return 0;
}
