// Modules that ship beside this library and are loaded on first use, so that hosts that never
// need what they bring (OpenCV's video and window modules, with FFmpeg, GStreamer and a GUI
// toolkit under them) never map it.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace AVCapture {

// dlopen of `name` from this library's folder (made absolute when the library loaded); kept for
// the process's life. Null, with a warning line, when it cannot be loaded.
void* LoadModule(const char* name);

// The warning line for a module that lacks one of the functions looked for.
void ReportIncompleteModule(const char* name);

// `*fn` = the function `symbol` of the module `handle`; false when it has none.
template <typename Fn>
bool FindFunction(void* handle, const char* symbol, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
    return *fn != nullptr;
}

// A module and the table of its functions that this library calls (`Functions`, a struct of
// function pointers that `bind` fills from the module's handle), loaded on first use, once per
// process, from any thread.
template <typename Functions>
class LazyModule {
public:
    using Bind = bool (*)(void* handle, Functions* functions);
    LazyModule(const char* name, Bind bind) : m_name(name), m_bind(bind) {}
    LazyModule(const LazyModule&) = delete;
    LazyModule& operator=(const LazyModule&) = delete;

    // The module's functions, loading it first when this is the first call; null when it cannot
    // be loaded or lacks one of them (with a warning line, once).
    const Functions* Get() {
        std::call_once(m_once, [this] {
            void* handle = LoadModule(m_name);
            if (!handle) return;
            if (!m_bind(handle, &m_functions)) {
                ReportIncompleteModule(m_name);
                return;
            }
            m_loaded = true;
        });
        return m_loaded ? &m_functions : nullptr;
    }
    // Whether the module's functions are there, without loading it.
    bool Loaded() const { return m_loaded; }

private:
    const char* m_name;
    Bind m_bind;
    std::once_flag m_once;
    Functions m_functions{};
    std::atomic<bool> m_loaded{false};
};

}  // namespace AVCapture
