// Pacing of generated and file devices (cameras, recording devices) to their real rate.
#pragma once

#include <chrono>

namespace platform {

// Reads a `<PROGRAM>_TIME_SCALE` variable: how much faster than real time a generated or file
// device delivers (2 = twice as fast); 0 delivers on demand. Unset, empty, negative or unreadable
// values mean 1. Read it once, when the device opens: a host may change its environment later.
double ReadTimeScale(const char* variable);

// Holds a source to its rate the way a device does: item k is not ready before
// start + k / rate; a reader that falls behind gets the next item at once, without a backlog.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(double timeScale = 1.0) : m_scale(timeScale) {}
    void SetTimeScale(double timeScale) { m_scale = timeScale; }
    double TimeScale() const { return m_scale; }
    void Restart() { m_started = false; }
    // Waits until the next item at `rate` items a second is due. No wait with a scale of 0.
    void Wait(double rate);

private:
    double m_scale;
    bool m_started = false;
    Clock::time_point m_next;
};

}  // namespace platform
