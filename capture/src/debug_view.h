// The debug windows, through the window module loaded on first use.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace AVCapture {

// Shows a BGR picture in `window` on X display `display`. False when nothing can be shown
// there (no display given, the display cannot be reached, the window module cannot be loaded).
bool DebugViewShow(const std::string& display, const char* window, const cv::Mat& image);
void DebugViewClose(const char* window);

}  // namespace AVCapture
