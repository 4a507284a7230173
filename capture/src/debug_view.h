// The debug windows, through the window module loaded on first use.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace AVCapture {

// Shows a BGR picture in `window` on X display `display`. False when that display cannot be
// reached (or none is given, or the window module cannot be loaded): nothing is shown there.
// Never waits for the display.
bool DebugViewShow(const std::string& display, const char* window, const cv::Mat& image);
void DebugViewClose(const char* window);
// Closes every window and lets the window thread settle outside the toolkit, when the window
// module was loaded.
void DebugViewPark();

}  // namespace AVCapture
