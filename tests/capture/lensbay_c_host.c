/* A C host of libLensbay.so that loads the library given on its command line with dlopen and
 * calls only its exports: one instance, camera 0, a few frames, optionally with the debug view
 * on. It reports, on lines starting with "host:", what the process has mapped right after the
 * instance was created and after the frames were read, then closes, destroys and returns from
 * main at once, as hosts do.
 * Usage: lensbay_c_host LIBRARY [view] [frames=N] [keep] [matting=PATH] [cd-before=DIR]
 *                      [cd-after=DIR] [threads=N]
 *   view          turns the debug view on
 *   frames=N      reads N frames (default 3)
 *   keep          returns from main without closing or destroying the instance
 *   matting=PATH  lays the person over the background picture PATH
 *   cd-before=DIR changes to folder DIR before loading the library
 *   cd-after=DIR  changes to folder DIR right after loading the library
 *   threads=N     N - 1 more threads do the same on instances of their own at the same time,
 *                 each closing and destroying its instance before main reports
 *                 ("host: thread_frames=" their frames together) */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

/* Prints "host: PREFIXview=1" when the window module is mapped, 0 otherwise. */
static void report_view(const char* prefix) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int view = 0;
    while (maps && fgets(line, sizeof line, maps))
        view |= strstr(line, "liblensbay_view.so") != NULL;
    if (maps) fclose(maps);
    printf("host: %sview=%d\n", prefix, view);
    fflush(stdout);
}

static void report_maps(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int highgui = 0, view = 0, toolkit = 0;
    char mgseg[4096] = "", io[4096] = "";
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
        if (strstr(path, "liblensbay_io.so") && !io[0]) {
            snprintf(io, sizeof io, "%s", path);
            io[strcspn(io, "\n")] = '\0';
        }
    }
    if (maps) fclose(maps);
    printf("host: highgui=%d\nhost: view=%d\nhost: toolkit=%d\nhost: mgseg=%s\nhost: io=%s\n",
           highgui, view, toolkit, mgseg, io);
}

static int view = 0, wanted = 3;
static const char* background = NULL;
static __typeof__(&CaptureCreateInstance) create;
static __typeof__(&CaptureSetOpt) setOpt;
static __typeof__(&CaptureOpen) openCamera;
static __typeof__(&CaptureGetData) getData;
static __typeof__(&CaptureClose) closeCamera;
static __typeof__(&CaptureDestroyInstance) destroy;

/* Sets the options and opens the camera; 0 when it does not open. */
static int open_instance(int64_t h) {
    uint8_t on = 1;
    if (view) setOpt(h, (int32_t)CAPTURE_OPT_DEBUG_VIEW, &on, 1);
    if (background) {
        setOpt(h, (int32_t)CAPTURE_OPT_BACKGROUND, (void*)background, 0);
        setOpt(h, (int32_t)CAPTURE_OPT_MATTING, &on, 1);
    }
    return openCamera(h) == 1;
}

static int read_frames(int64_t h) {
    int frames = 0;
    for (int i = 0; i < wanted; ++i) {
        int32_t size = 0;
        CaptureFrameInfo info;
        if (getData(h, &size, &info) && size == info.nDataSize) ++frames;
    }
    return frames;
}

/* One more host thread: an instance of its own from creation to destruction. */
static void* other_thread(void* frames) {
    const int64_t h = create((int32_t)CAPTURE_TYPE_OPENCV);
    if (!h) return NULL;
    if (open_instance(h)) *(int*)frames = read_frames(h);
    closeCamera(h);
    destroy(h);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    int keep = 0, threads = 1;
    const char *before = NULL, *after = NULL;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "view") == 0)
            view = 1;
        else if (strcmp(argv[i], "keep") == 0)
            keep = 1;
        else if (strncmp(argv[i], "frames=", 7) == 0)
            wanted = atoi(argv[i] + 7);
        else if (strncmp(argv[i], "matting=", 8) == 0)
            background = argv[i] + 8;
        else if (strncmp(argv[i], "cd-before=", 10) == 0)
            before = argv[i] + 10;
        else if (strncmp(argv[i], "cd-after=", 9) == 0)
            after = argv[i] + 9;
        else if (strncmp(argv[i], "threads=", 8) == 0 && atoi(argv[i] + 8) >= 1 &&
                 atoi(argv[i] + 8) <= 16)
            threads = atoi(argv[i] + 8);
        else
            return 64;
    }
    if (before && chdir(before) != 0) return 7;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("host: dlopen failed: %s\n", dlerror());
        return 2;
    }
    if (after && chdir(after) != 0) return 7;
    create = BIND(lib, CaptureCreateInstance);
    setOpt = BIND(lib, CaptureSetOpt);
    openCamera = BIND(lib, CaptureOpen);
    getData = BIND(lib, CaptureGetData);
    closeCamera = BIND(lib, CaptureClose);
    destroy = BIND(lib, CaptureDestroyInstance);
    if (!create || !setOpt || !openCamera || !getData || !closeCamera || !destroy) return 3;

    const int64_t h = create((int32_t)CAPTURE_TYPE_OPENCV);
    if (!h) return 4;
    fflush(stdout);
    report_loaded("create_");
    if (!open_instance(h)) return 5;
    report_view("open_");
    pthread_t others[16];
    int otherFrames[16] = {0};
    for (int t = 1; t < threads; ++t)
        if (pthread_create(&others[t], NULL, other_thread, &otherFrames[t]) != 0) return 6;
    const int frames = read_frames(h);
    int threadFrames = 0;
    for (int t = 1; t < threads; ++t) {
        pthread_join(others[t], NULL);
        threadFrames += otherFrames[t];
    }
    fflush(stdout);
    printf("host: frames=%d\n", frames);
    if (threads > 1) printf("host: thread_frames=%d\n", threadFrames);
    report_maps();
    fflush(stdout);
    if (keep) return 0;
    closeCamera(h);
    destroy(h);
    return 0;
}
