// Pacing of generated and file devices (cameras, recording devices) to their real rate.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Reads a `<PROGRAM>_TIME_SCALE` variable: how much faster than real time a generated or file
// device delivers (2 = twice as fast); 0 delivers on demand. Unset, empty, negative or unreadable
// values mean 1. Read it once, when the device opens: a host may change its environment later.
double ReadTimeScale(const char* variable);

// Holds a source to its rate the way a device does: item k is not ready before
// start + k / rate. What a reader that falls behind gets depends on the device:
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    enum class Late {
        // The next item at once and a fresh schedule from there: a camera drops frames rather
        // than bursting.
        kDrop,
        // The schedule stays on the wall clock: the items missed come at once, as many as the
        // device buffers; the older ones are lost, as a recording device overruns.
        kWallClock,
    };

    explicit Pacer(double timeScale = 1.0, Late late = Late::kDrop, int64_t buffered = 8)
        : m_scale(timeScale), m_late(late), m_buffered(buffered < 1 ? 1 : buffered) {}
    void SetTimeScale(double timeScale) { m_scale = timeScale; }
    double TimeScale() const { return m_scale; }
    void Restart() { m_started = false; }
    // Waits until the next item at `rate` items a second is due. No wait with a scale of 0.
    // Returns how many items were lost before this one (only with Late::kWallClock).
    int64_t Wait(double rate);

    // Test seam for every pacer of the process: the clock read and the sleep (null: the real
    // ones). Set it before the paced devices start.
    using NowFn = Clock::time_point (*)();
    using SleepFn = void (*)(Clock::time_point until);
    static void SetClockForTest(NowFn now, SleepFn sleepUntil);

private:
    double m_scale;
    Late m_late;
    int64_t m_buffered;  // items a late reader can still get (Late::kWallClock)
    bool m_started = false;
    Clock::time_point m_next;
};

}  // namespace platform
