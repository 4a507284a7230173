// Diagnostic lines go to standard output, one printf-style line each.
#pragma once

#include <cstdint>
#include <ctime>

namespace AVCapture {

// Prints one line and flushes it. A standard output whose reader went away gives EPIPE here,
// never SIGPIPE: the host is not ended by a diagnostic line.
void Diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds since the system started, suspended time included.
inline uint64_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace AVCapture
