#include "capture/src/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "capture/src/diag.h"

namespace AVCapture {
namespace {

// This library's folder with its final '/', absolute; empty when it could not be found.
std::string& Folder() {
    static std::string* folder = new std::string;  // never destroyed: modules may load at exit
    return *folder;
}

// Taken when the library loads. The loader names a library it found through a relative path
// (LD_LIBRARY_PATH=.) relative to the current folder of that moment; a host may change its
// current folder afterwards, and the modules must still come from beside the library, not from
// wherever the host went.
__attribute__((constructor)) void FindFolder() {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&FindFolder), &self) || !self.dli_fname) return;
    const std::string me = self.dli_fname;
    const size_t slash = me.rfind('/');
    if (slash == std::string::npos) return;
    std::string folder = me.substr(0, slash + 1);
    if (folder[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return;
        folder = std::string(cwd) + "/" + folder;
    }
    Folder() = folder;
}

}  // namespace

void* LoadModule(const char* name) {
    // Without a known folder a bare name would be searched for along LD_LIBRARY_PATH, which may
    // name the current folder: no module rather than one from elsewhere.
    if (Folder().empty()) {
        Diag("Capture %d:--[warn]-- %s unavailable: the library's folder is unknown \n", __LINE__,
             name);
        return nullptr;
    }
    const std::string path = Folder() + name;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) Diag("Capture %d:--[warn]-- %s unavailable: %s \n", __LINE__, name, dlerror());
    return h;
}

void ReportIncompleteModule(const char* name) {
    Diag("Capture %d:--[warn]-- %s incomplete \n", __LINE__, name);
}

}  // namespace AVCapture
