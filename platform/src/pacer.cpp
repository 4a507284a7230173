#include "platform/pacer.h"

#include <cmath>
#include <cstdlib>
#include <thread>

namespace platform {

double ReadTimeScale(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (end == v || !std::isfinite(s) || s < 0) return 1.0;
    return s;
}

void Pacer::Wait(double rate) {
    if (m_scale <= 0 || rate <= 0) return;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / (rate * m_scale)));
    const auto now = Clock::now();
    if (!m_started || now > m_next + period) {
        m_started = true;
        m_next = now;
    }
    if (m_next > now) std::this_thread::sleep_until(m_next);
    m_next += period;
}

}  // namespace platform
