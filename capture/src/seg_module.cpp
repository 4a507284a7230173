/*
 * Counts live segmentation handles under one process-wide lock, so the module-wide release runs
 * only once no counted handle remains, including after a failed creation.
 */
#include "capture/src/seg_module.h"

#include <mutex>

namespace AVCapture {
namespace {

std::mutex g_segLock;
int g_segHandles = 0;

}  // namespace

MGSEGErrorCode SegCreateHandle(MGSEGHandle* handle) {
    std::lock_guard<std::mutex> g(g_segLock);
    *handle = nullptr;
    const MGSEGErrorCode rc = MGSEG_create_handle(handle);
    if (rc == MGSEG_OK && *handle) {
        ++g_segHandles;
    } else if (*handle) {
        MGSEG_release_handle(*handle);
        *handle = nullptr;
    }
    // A failed first creation leaves the count at 0 and releases the module it loaded.
    if (!*handle && g_segHandles == 0) MGSEG_release_module();
    return rc;
}

void SegReleaseHandle(MGSEGHandle handle) {
    // A null handle was never counted, so it must not decrement.
    if (!handle) return;
    std::lock_guard<std::mutex> g(g_segLock);
    MGSEG_release_handle(handle);
    if (--g_segHandles == 0) MGSEG_release_module();
}

}  // namespace AVCapture
