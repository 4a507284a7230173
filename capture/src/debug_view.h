// The debug windows, through the window module loaded on first use.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace AVCapture {

enum class ViewResult { Shown, Unreachable, BesideHostToolkit };

// Shows a BGR picture in `window` on X display `display` (Shown also while the display is being
// probed). Unreachable when that display cannot be reached, none is given or the window module
// cannot be loaded; BesideHostToolkit when the host runs a GUI toolkit of its own that ours
// cannot share a thread's main loop with. Never waits for the display.
ViewResult DebugViewShow(const std::string& display, const char* window, const cv::Mat& image);
void DebugViewClose(const char* window);
// Loads the window module (once per process), so that the first frame shown does not.
void DebugViewLoad();
// Closes every window and lets the window thread settle outside the toolkit, when the window
// module was loaded.
void DebugViewPark();

}  // namespace AVCapture
