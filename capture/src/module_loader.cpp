#include "module_loader.h"

#include <dlfcn.h>

#include <string>

#include "diag.h"

namespace AVCapture {

void* LoadModule(const char* name) {
    Dl_info self{};
    std::string path = name;
    if (dladdr(reinterpret_cast<void*>(&LoadModule), &self) && self.dli_fname) {
        const std::string me = self.dli_fname;
        const size_t slash = me.rfind('/');
        if (slash != std::string::npos) path = me.substr(0, slash + 1) + name;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) Diag("Capture %d:--[warn]-- %s unavailable: %s \n", __LINE__, name, dlerror());
    return h;
}

}  // namespace AVCapture
