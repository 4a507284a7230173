// An X server (Xvfb) of the test's own, on a display number it picks itself.
#pragma once

#include <sys/types.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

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

// Whether a window is mapped on `display`: only the debug view shows any there.
bool WindowShown(const std::string& display);

// The titles (UTF-8) of the top-level windows mapped on `display`.
std::vector<std::string> WindowTitles(const std::string& display);

// Moves the mapped top-level windows titled `title` to (x, y); false when there is none.
bool MoveWindow(const std::string& display, const std::string& title, int x, int y);

// The whole screen of `display` as an 8-bit BGR picture; empty when it cannot be read.
cv::Mat Screenshot(const std::string& display);

}  // namespace lensbaytest
