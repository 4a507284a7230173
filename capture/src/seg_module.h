// Access to the segmentation library shared by all instances of the process. Its
// MGSEG_release_module is module-wide, so it runs only when the last handle goes.
#pragma once

#include "mgseg_sdk.h"

namespace AVCapture {

// MGSEG_create_handle under the module count; on failure nothing is counted.
MGSEGErrorCode SegCreateHandle(MGSEGHandle* handle);
// MGSEG_release_handle, and MGSEG_release_module when no other handle remains.
void SegReleaseHandle(MGSEGHandle handle);

}  // namespace AVCapture
