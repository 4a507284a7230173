// Diagnostic lines go to standard output, one printf-style line each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace AVCapture {

template <typename... Args>
void Diag(const char* format, Args... args) {
    std::printf(format, args...);
    std::fflush(stdout);
}

inline void Diag(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Milliseconds since the system started, suspended time included.
inline uint64_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace AVCapture
