// An X server (Xvfb) of the test's own, on a display number it picks itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace lensbaytest {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N"; empty when Xvfb could not start.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Whether a window is mapped on `display`: only the debug view shows any there. (Its title is
// not searched: xdotool matches the Latin-1 title, which the toolkit leaves as "????".)
bool WindowShown(const std::string& display);

}  // namespace lensbaytest
