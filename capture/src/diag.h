// Diagnostic lines go to standard output, one printf-style line each.
#pragma once

#include <cstdint>
#include <ctime>

namespace AVCapture {

// Prints one line and flushes it. A standard output whose reader went away gives EPIPE here,
// never SIGPIPE: the host is not ended by a diagnostic line.
//
// The number in a "Capture %d:" or "Lensbay %d:" line is the source line the library has always
// printed there: the lines it printed before keep their fixed numbers, so that a host's console
// log and whoever searches it see the same line as ever, wherever the call sits in this source.
// Only lines new to this library print __LINE__.
void Diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds since the system started, suspended time included.
inline uint64_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace AVCapture
