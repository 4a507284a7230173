/*
 * Paces a stream of items to a target rate by sleeping until each item's scheduled time. Tests can
 * replace the clock and the sleep through process-wide atomic function pointers. Wait keeps the
 * next due time in m_next. When the caller falls behind, Wait either restarts the schedule (kDrop)
 * or skips the items that the m_buffered slots could no longer hold, and returns how many it
 * skipped.
 */
#include "platform/pacer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {

std::atomic<Pacer::NowFn> g_now{nullptr};
std::atomic<Pacer::SleepFn> g_sleepUntil{nullptr};

Pacer::Clock::time_point Now() {
    const Pacer::NowFn now = g_now.load(std::memory_order_relaxed);
    return now ? now() : Pacer::Clock::now();
}

void SleepUntil(Pacer::Clock::time_point until) {
    const Pacer::SleepFn sleep = g_sleepUntil.load(std::memory_order_relaxed);
    if (sleep)
        sleep(until);
    else
        std::this_thread::sleep_until(until);
}

}  // namespace

double ReadTimeScale(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    // Text with no number, an infinite or NaN value, or a negative one falls back to 1.0; zero is
    // accepted.
    if (end == v || !std::isfinite(s) || s < 0) return 1.0;
    return s;
}

void Pacer::SetClockForTest(NowFn now, SleepFn sleepUntil) {
    g_now = now;
    g_sleepUntil = sleepUntil;
}

int64_t Pacer::Wait(double rate) {
    // A zero or negative scale or rate turns pacing off: Wait returns at once with nothing lost.
    if (m_scale <= 0 || rate <= 0) return 0;
    // Rate 50 at scale 2 gives a period of 1/100 s, that is 10 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / (rate * m_scale)));
    const auto now = Now();
    int64_t lost = 0;
    if (!m_started) {
        m_started = true;
        m_next = now;
    } else if (m_late == Late::kDrop) {
        // Being more than one period late restarts the schedule at now, so no burst of catch-up
        // items follows.
        if (now > m_next + period) m_next = now;
    } else if (now > m_next && period.count() > 0) {
        // Due now: this item and `behind` more; the device holds only the newest m_buffered.
        const int64_t behind = (now - m_next) / period;
        // With a 10 ms period, 35 ms late and m_buffered 2, behind is 3 and four items are due;
        // two are lost, and m_next moves 20 ms on.
        if (behind + 1 > m_buffered) {
            lost = behind + 1 - m_buffered;
            m_next += period * lost;
        }
    }
    if (m_next > now) SleepUntil(m_next);
    m_next += period;
    return lost;
}

}  // namespace platform
