/*
 * Starts a private Xvfb server and learns the display number it picked, then offers helpers that
 * talk to any display over XCB: listing titled top-level windows, moving them by title, and
 * grabbing the root window as a BGR picture. Each helper opens its own connection through Connect,
 * which also yields the first screen, and walks the root's viewable children through
 * MappedWindows. XCB replies are heap blocks that Take hands to std::free. WindowShown uses the
 * xdotool command instead of XCB.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>

namespace lensbaytest {

Xvfb::Xvfb() {
    int fds[2];
    // Without a pipe, m_pid stays -1 and m_display empty, so display() is empty and the destructor
    // does nothing.
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        // Ends with this process, however it ends, and keeps none of its output pipes open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // "-displayfd 3" makes Xvfb write its chosen display number to fd 3, so the pipe's write
        // end must sit there.
        dup2(fds[1], 3);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Wide enough for the whole debug window: its toolbar alone is some 1500 pixels wide.
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips the atexit handlers and stream buffers copied
        // by fork.
        _exit(127);
    }
    // Without this close, the parent's own write end would keep read from ever seeing end of file
    // if Xvfb died silently.
    close(fds[1]);
    char buf[32] = {0};
    ssize_t n = 0, got = 0;
    // Stops at a newline or after 31 bytes; e.g. Xvfb writing "5\n" gives got 2 and a display of
    // ":5".
    while (got < static_cast<ssize_t>(sizeof buf) - 1 &&
           (n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) {
        got += n;
        if (buf[got - 1] == '\n') break;
    }
    close(fds[0]);
    // got > 1 demands at least one character before the newline.
    if (got > 1 && buf[got - 1] == '\n') m_display = ":" + std::string(buf, got - 1);
}

Xvfb::~Xvfb() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Reaping the child leaves no zombie behind.
        waitpid(m_pid, nullptr, 0);
    }
}

bool WindowShown(const std::string& display) {
    const std::string cmd =
        "DISPLAY=" + display + " xdotool search --onlyvisible --name . >/dev/null 2>&1";
    // A non-zero status, including xdotool being absent, counts as no window shown.
    return std::system(cmd.c_str()) == 0;
}

namespace {

struct XcbClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbClose>;

template <typename Reply>
std::unique_ptr<Reply, decltype(&std::free)> Take(Reply* r) {
    return {r, &std::free};
}

// A connection and its first screen; null when the display cannot be reached.
Connection Connect(const std::string& display, xcb_screen_t** screen) {
    Connection c(xcb_connect(display.c_str(), nullptr));
    // xcb_connect gives a connection object even on failure, so its error state must be checked as
    // well.
    if (!c || xcb_connection_has_error(c.get())) return nullptr;
    *screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    return *screen ? std::move(c) : nullptr;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    auto r = Take(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    // A failed request yields XCB_ATOM_NONE, which the property query below then uses.
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The top-level windows mapped on `c`'s first screen, with their titles.
std::vector<std::pair<xcb_window_t, std::string>> MappedWindows(xcb_connection_t* c,
                                                                xcb_screen_t* screen) {
    std::vector<std::pair<xcb_window_t, std::string>> windows;
    const xcb_atom_t name = Atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
    auto tree = Take(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto attributes = Take(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
        // Unmapped and unviewable children are skipped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto title = Take(xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], name, utf8, 0, 1024), nullptr));
        std::string text;
        if (title && xcb_get_property_value_length(title.get()) > 0)
            text.assign(static_cast<const char*>(xcb_get_property_value(title.get())),
                        static_cast<size_t>(xcb_get_property_value_length(title.get())));
        windows.emplace_back(children[i], text);
    }
    return windows;
}

}  // namespace

std::vector<std::string> WindowTitles(const std::string& display) {
    std::vector<std::string> titles;
    xcb_screen_t* screen = nullptr;
    if (const Connection c = Connect(display, &screen))
        for (const auto& [window, title] : MappedWindows(c.get(), screen))
            if (!title.empty()) titles.push_back(title);
    return titles;
}

bool MoveWindow(const std::string& display, const std::string& title, int x, int y) {
    xcb_screen_t* screen = nullptr;
    const Connection c = Connect(display, &screen);
    if (!c) return false;
    bool moved = false;
    for (const auto& [window, name] : MappedWindows(c.get(), screen)) {
        if (name != title) continue;
        const uint32_t place[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
        xcb_configure_window(c.get(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        // Every window with this title moves, not only the first.
        moved = true;
    }
    // The configure requests leave only at this flush; false also when no title matched.
    return xcb_flush(c.get()) > 0 && moved;
}

cv::Mat Screenshot(const std::string& display) {
    xcb_screen_t* screen = nullptr;
    const Connection c = Connect(display, &screen);
    // The size check below relies on depth 24 arriving as 4 bytes per pixel.
    if (!c || screen->root_depth != 24) return {};
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    auto image = Take(
        xcb_get_image_reply(c.get(),
                            xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                            nullptr));
    // Depth 24 comes as 32-bit pixels, blue first.
    if (!image || xcb_get_image_data_length(image.get()) != w * h * 4) return {};
    cv::Mat bgr;
    // The reply's bytes are wrapped without copying; cvtColor writes a new buffer, so bgr stays
    // valid after the reply is freed.
    cv::cvtColor(cv::Mat(h, w, CV_8UC4, xcb_get_image_data(image.get())), bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

}  // namespace lensbaytest
