#include "debug_view.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "diag.h"
#include "module_loader.h"
#include "view_module.h"

namespace AVCapture {
namespace {

struct ViewModule {
    LensbayViewShowFn show = nullptr;
    LensbayViewCloseFn close = nullptr;
    LensbayViewParkFn park = nullptr;
};

std::atomic<bool> g_loaded{false};

// The module beside this library, loaded once and kept for the process's life.
const ViewModule* Module() {
    static std::once_flag once;
    static ViewModule module;
    static bool loaded = false;
    std::call_once(once, [] {
        void* h = LoadModule(LENSBAY_VIEW_MODULE);
        if (!h) return;
        module.show = reinterpret_cast<LensbayViewShowFn>(dlsym(h, "LensbayViewShow"));
        module.close = reinterpret_cast<LensbayViewCloseFn>(dlsym(h, "LensbayViewClose"));
        module.park = reinterpret_cast<LensbayViewParkFn>(dlsym(h, "LensbayViewPark"));
        loaded = module.show && module.close && module.park;
        g_loaded = loaded;
        if (!loaded) Diag("Capture %d:--[warn]-- debug view module incomplete \n", __LINE__);
    });
    return loaded ? &module : nullptr;
}

}  // namespace

ViewResult DebugViewShow(const std::string& display, const char* window, const cv::Mat& image) {
    if (display.empty() || image.empty() || image.type() != CV_8UC3) return ViewResult::Unreachable;
    const ViewModule* m = Module();
    if (!m) return ViewResult::Unreachable;
    switch (m->show(display.c_str(), window, image.cols, image.rows,
                    static_cast<int32_t>(image.step[0]), image.data)) {
    case 0: return ViewResult::Unreachable;
    case -2: return ViewResult::BesideHostToolkit;
    default: return ViewResult::Shown;  // -1 (refused, the process is exiting): no news
    }
}

void DebugViewLoad() { Module(); }

void DebugViewClose(const char* window) {
    const ViewModule* m = Module();
    if (m) m->close(window);
}

void DebugViewPark() {
    // Not loaded by a host that never showed a frame: nothing to park, nothing to load.
    if (g_loaded) Module()->park();
}

}  // namespace AVCapture
