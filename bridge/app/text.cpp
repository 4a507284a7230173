#include "app/text.h"

#include <mutex>

namespace ASR {

std::string NativePath(std::string_view gbkPath) {
    return platform::WithForwardSlashes(platform::AnsiToUtf8(gbkPath));
}

bool SurvivesGbk(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) return false;
    return platform::AnsiToUtf8(platform::Utf8ToAnsi(utf8)) == utf8;
}

void ConsoleWrite(std::string_view gbkText) {
    static std::mutex lock;
    const std::string line = platform::AnsiToUtf8(gbkText);
    std::lock_guard<std::mutex> g(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ASR
