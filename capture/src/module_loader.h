// Modules that ship beside this library and are loaded on first use, so that hosts that never
// need what they bring (OpenCV's video and window modules, with FFmpeg, GStreamer and a GUI
// toolkit under them) never map it.
#pragma once

namespace AVCapture {

// dlopen of `name` from this library's folder (made absolute when the library loaded); kept for
// the process's life. Null, with a warning line, when it cannot be loaded.
void* LoadModule(const char* name);

}  // namespace AVCapture
