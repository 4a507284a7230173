#include "capture/src/debug_view.h"

#include "capture/src/module_loader.h"
#include "capture/src/view_module.h"

namespace AVCapture {
namespace {

struct ViewModule {
    LensbayViewShowFn show;
    LensbayViewCloseFn close;
    LensbayViewParkFn park;
};

LazyModule<ViewModule>& View() {
    // Never destroyed: hosts may show frames or destroy instances during exit.
    static auto* view = new LazyModule<ViewModule>(LENSBAY_VIEW_MODULE, [](void* h, ViewModule* m) {
        return FindFunction(h, "LensbayViewShow", &m->show) &&
               FindFunction(h, "LensbayViewClose", &m->close) &&
               FindFunction(h, "LensbayViewPark", &m->park);
    });
    return *view;
}

const ViewModule* Module() { return View().Get(); }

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
    if (View().Loaded()) Module()->park();
}

}  // namespace AVCapture
