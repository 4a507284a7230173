// The debug windows live in a module of their own, loaded when the debug view first shows a
// frame: OpenCV's window module (and the GUI toolkit under it) is then mapped only by hosts
// that use the view.
#pragma once

#include <stdint.h>

#define LENSBAY_VIEW_MODULE "liblensbay_view.so"

extern "C" {

// Hands a copy of a packed 8-bit BGR picture to the window thread, which shows it in `window`
// on X display `display`. 1: handed over (or dropped while the display is still being probed);
// 0: that display cannot be reached, nothing is shown there; -1: refused (bad arguments, no
// memory, the process is exiting); -2: not shown beside the host's own GUI toolkit (unless
// QT_NO_GLIB is set). Never waits for the display.
typedef int32_t (*LensbayViewShowFn)(const char* display, const char* window, int32_t width,
                                     int32_t height, int32_t step, const uint8_t* bgr);
// Closes `window` when it is open.
typedef void (*LensbayViewCloseFn)(const char* window);
// Closes every window and returns once the window thread has let the toolkit settle and waits
// outside it: nothing of the toolkit runs on its account until the next show.
typedef void (*LensbayViewParkFn)(void);
}
