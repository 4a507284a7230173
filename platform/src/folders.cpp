/*
 * Builds user and program locations from environment variables and /proc/self/exe, and loads
 * shared libraries from the program's folder. SetProgramPathOverride can pin the program path.
 * ProgramPath, ProgramDir and LoadLibraryBesideProgram all see that pinned path, which is guarded
 * by one mutex.
 */
#include "platform/folders.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

namespace platform {

namespace {
std::mutex g_overrideLock;
std::string g_programOverride;

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// A lone slash survives: "/a//" becomes "/a", but "/" stays "/".
std::string StripTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
}  // namespace

std::string DocumentsDir() {
    std::string xdg = Env("XDG_DOCUMENTS_DIR");
    if (!xdg.empty()) return StripTrailingSlash(xdg);
    std::string home = Env("HOME");
    // Returns empty when neither XDG_DOCUMENTS_DIR nor HOME is set to a non-empty value.
    if (home.empty()) return std::string();
    return StripTrailingSlash(home) + "/Documents";
}

std::string TempDir() {
    // The lowercase "temp" is checked before TMPDIR, and the first non-empty value wins.
    for (const char* name : {"temp", "TMPDIR"}) {
        std::string v = Env(name);
        if (!v.empty()) return StripTrailingSlash(v);
    }
    return "/tmp";
}

std::string ProgramPath() {
    {
        std::lock_guard<std::mutex> lock(g_overrideLock);
        if (!g_programOverride.empty()) return g_programOverride;
    }
    std::string buf(4096, '\0');
    // readlink writes no terminator, so the string is cut to the returned length.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return std::string();
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::string ProgramDir() {
    std::string p = ProgramPath();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    // A program directly under the root gives "/" rather than an empty string.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

void SetProgramPathOverride(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_overrideLock);
    g_programOverride = path;
}

void* LoadLibraryBesideProgram(const std::string& file, int dlopenFlags) {
    const std::string dir = ProgramDir();
    if (dir.empty()) return nullptr;
    return dlopen((dir + "/" + file).c_str(), dlopenFlags);
}

}  // namespace platform
