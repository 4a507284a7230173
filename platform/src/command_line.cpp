/*
 * Keeps one process-wide copy of the program's arguments as wide strings. It is set from a C argv,
 * converted from UTF-8, or from a ready list, and read back as a copy. One mutex guards the list,
 * so a reader never sees it half replaced.
 */
#include "platform/command_line.h"

#include <mutex>

#include "platform/text.h"

namespace platform {

namespace {
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::wstring>& Args() {
    static std::vector<std::wstring> args;
    return args;
}
}  // namespace

void SetCommandLine(int argc, const char* const argv[]) {
    std::vector<std::wstring> args;
    // Stops at the first null entry or at argc; a null argv gives an empty list.
    for (int i = 0; i < argc && argv && argv[i]; ++i) args.push_back(Utf8ToWide(argv[i]));
    SetCommandLine(std::move(args));
}

void SetCommandLine(std::vector<std::wstring> args) {
    std::lock_guard<std::mutex> guard(Lock());
    Args() = std::move(args);
}

std::vector<std::wstring> GetCommandLine() {
    std::lock_guard<std::mutex> guard(Lock());
    return Args();
}

}  // namespace platform
