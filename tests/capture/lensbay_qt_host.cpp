// A Qt 6 host of libLensbay.so: its own QApplication and event loop on the main thread, the
// library loaded with dlopen, the debug view on, frames read from a timer, then close, destroy
// and return from main at once.
// Usage: lensbay_qt_host LIBRARY FRAMES
#include <dlfcn.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "lensbay.h"

// In sanitizer builds: the GUI toolkits' own libraries keep a few allocations for the process's
// life.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt5\nleak:libQt6\nleak:libxcb\n";
}

template <typename T>
T Bind(void* lib, const char* name) {
    return reinterpret_cast<T>(dlsym(lib, name));
}

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    QApplication app(argc, argv);
    QLabel label("host");
    label.show();
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 2;
    const auto create = Bind<decltype(&CaptureCreateInstance)>(lib, "CaptureCreateInstance");
    const auto setOpt = Bind<decltype(&CaptureSetOpt)>(lib, "CaptureSetOpt");
    const auto open = Bind<decltype(&CaptureOpen)>(lib, "CaptureOpen");
    const auto getData = Bind<decltype(&CaptureGetData)>(lib, "CaptureGetData");
    const auto close = Bind<decltype(&CaptureClose)>(lib, "CaptureClose");
    const auto destroy = Bind<decltype(&CaptureDestroyInstance)>(lib, "CaptureDestroyInstance");
    if (!create || !setOpt || !open || !getData || !close || !destroy) return 3;
    const int64_t h = create(static_cast<int32_t>(CAPTURE_TYPE_OPENCV));
    uint8_t on = 1;
    setOpt(h, static_cast<int32_t>(CAPTURE_OPT_DEBUG_VIEW), &on, 1);
    if (open(h) != 1) return 5;
    const int wanted = std::atoi(argv[2]);
    int frames = 0, calls = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        int32_t size = 0;
        CaptureFrameInfo info{};
        frames += getData(h, &size, &info) != nullptr;
        if (++calls == wanted) app.quit();
    });
    timer.start(1);
    app.exec();
    std::printf("host: frames=%d\n", frames);
    std::fflush(stdout);
    close(h);
    destroy(h);
    return 0;
}
