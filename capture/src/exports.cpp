// The exported C interface. A handle is a number handed out once for the library's life, so a
// stale or made-up handle is refused instead of reaching another instance; an instance being
// destroyed stays alive until calls already inside it return. No exception leaves here.
#include <atomic>
#include <memory>

#include "capture/include/lensbay.h"
#include "capture/src/capture_opencv.h"
#include "capture/src/debug_view.h"
#include "capture/src/diag.h"
#include "capture/src/scaling.h"
#include "platform/handle_registry.h"

namespace {

using AVCapture::Capture;

platform::HandleRegistry<Capture>& registry() {
    static auto* r =
        new platform::HandleRegistry<Capture>;  // never destroyed: hosts may call during exit
    return *r;
}

std::shared_ptr<Capture> Find(int64_t h) { return registry().Find(h); }

// Instances created and not destroyed. When the last one goes, the debug view's windows close
// and its thread leaves the toolkit: a host that returns from main right after must not find it
// still inside the toolkit while the toolkit's exit handlers tear it down.
std::atomic<int64_t> g_live{0};

void Report(const std::exception& e) {
    AVCapture::Diag("Capture %d:--[warn]-- %s \n", __LINE__, e.what());
}

template <typename Fn>
int32_t Call(int64_t h, Fn fn) {
    try {
        std::shared_ptr<Capture> c = Find(h);
        return c ? fn(*c) : -1;
    } catch (const std::exception& e) {
        Report(e);
    } catch (...) {
    }
    return -1;
}

}  // namespace

extern "C" {

int64_t CaptureCreateInstance(int32_t type) {
    if (static_cast<uint32_t>(type) != CAPTURE_TYPE_OPENCV) return 0;
    try {
        std::shared_ptr<Capture> c = std::make_shared<AVCapture::CaptureOpencv>();
        // Registered first so that the instance learns its own handle; until it is initialised
        // it refuses every call that could reach it.
        const int64_t h = registry().Add(c);
        if (c->Capture_Init(h) < 0) {
            registry().Remove(h);
            return 0;
        }
        ++g_live;
        return h;
    } catch (...) {
        return 0;
    }
}

int32_t CaptureDestroyInstance(int64_t h) {
    std::shared_ptr<Capture> c = registry().Remove(h);
    if (!c) return -1;
    try {
        c->Capture_Finish();
        c->Shutdown();
    } catch (...) {
    }
    if (--g_live == 0) {
        try {
            AVCapture::DebugViewPark();
        } catch (...) {
        }
    }
    return 0;
}

int32_t CaptureOpen(int64_t h) {
    return Call(h, [](Capture& c) { return c.Capture_Open(); });
}

int32_t CaptureStart(int64_t h) {
    return Call(h, [](Capture& c) { return c.Capture_Start(); });
}

int32_t CaptureStop(int64_t h) {
    return Call(h, [](Capture& c) { return c.Capture_Stop(); });
}

int32_t CaptureClose(int64_t h) {
    return Call(h, [](Capture& c) { return c.Capture_Close(); });
}

int32_t CaptureSetOpt(int64_t h, int32_t id, void* value, int32_t size) {
    return Call(h, [&](Capture& c) { return c.Capture_SetOpt(id, value, size); });
}

int32_t CaptureGetOpt(int64_t h, intptr_t v1, intptr_t v2, intptr_t v3, intptr_t v4, intptr_t v5,
                      intptr_t v6) {
    return Call(h, [&](Capture& c) { return c.Capture_GetOpt(v1, v2, v3, v4, v5, v6); });
}

uint8_t* CaptureGetData(int64_t h, int32_t* ApuOutSize, CaptureFrameInfo* info) {
    if (h == 0 || !ApuOutSize) {
        AVCapture::Diag("%d : *****CaptureGetData (%lld) , ApuOutSize=null\n", 306,
                        static_cast<long long>(h));
        return nullptr;
    }
    try {
        std::shared_ptr<Capture> c = Find(h);
        if (!c) return nullptr;
        CaptureFrameInfo scratch{};  // one per call: hosts without a record share nothing
        return c->Capture_GetData(ApuOutSize, info ? info : &scratch);
    } catch (const std::exception& e) {
        Report(e);
    } catch (...) {
    }
    return nullptr;
}

int32_t CaptureGetDevCount(void) { return -1; }

int32_t CaptureGetDevName(int32_t, char*, int32_t) { return -1; }

int32_t SwsScale(int32_t srcW, int32_t srcH, int32_t srcFormat, const uint8_t* const srcPlanes[],
                 const int srcStrides[], int32_t dstW, int32_t dstH, int32_t dstFormat,
                 uint8_t* const dstPlanes[], const int dstStrides[]) {
    try {
        return AVCapture::Scale(srcW, srcH, srcFormat, srcPlanes, srcStrides, dstW, dstH, dstFormat,
                                dstPlanes, dstStrides);
    } catch (...) {
        return -1;
    }
}

int32_t SwsScaleYUY2toRGBA(int32_t srcW, int32_t srcH, const uint8_t* src, int32_t dstW,
                           int32_t dstH, uint8_t* dst) {
    try {
        return AVCapture::ScaleYuy2ToBgra(srcW, srcH, src, dstW, dstH, dst);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
