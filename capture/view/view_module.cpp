// liblensbay_view.so: every OpenCV window call of the process runs on one thread of this module,
// whatever host threads show frames, and only after the display was found reachable: a toolkit
// that cannot reach its display ends the process.
#include "capture/src/view_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#define VIEW_API extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// How long a display may take to answer the connection probe. A display that accepts the
// connection and never answers would otherwise hold the toolkit (and its caller) forever.
constexpr auto kProbeDeadline = std::chrono::milliseconds(1000);
// How long a host thread that showed the first frames may wait at its end for the toolkit to
// start, the last instance's destruction for the windows to close, and the exit for the window
// thread to end.
constexpr auto kStartDeadline = std::chrono::milliseconds(5000);
constexpr auto kParkDeadline = std::chrono::milliseconds(3000);

int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; true when they came.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// A non-blocking stream socket connected to a Unix socket, in the abstract namespace or not.
int ConnectUnix(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t off = abstract ? 1 : 0;
    if (path.size() + off + 1 > sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path + off, path.data(), path.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off +
                                                 path.size() + (abstract ? 0 : 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// As libxcb does on Linux: the abstract socket first, then the file.
int ConnectLocal(const std::string& path) {
    const int fd = ConnectUnix(path, true);
    if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED)) return fd;
    return ConnectUnix(path, false);
}

int ConnectTcp(const std::string& host, int port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        int err = errno;
        if (err == EINPROGRESS && WaitFd(fd, POLLOUT, deadline)) {
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// A connection to the X server of `display` that has answered the connection setup before the
// deadline; -1 when none did. Any answer counts (also a refusal for want of credentials): the
// real connection made next settles the rest.
int AnsweringConnection(const std::string& display) {
    char* hostText = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(display.c_str(), &hostText, &number, &screen)) return -1;
    const std::string host = hostText ? hostText : "";
    free(hostText);
    const Clock::time_point deadline = Clock::now() + kProbeDeadline;
    int fd;
    if (!host.empty() && host[0] == '/')
        fd = ConnectLocal(host);
    else if (host.empty() || host == "unix")
        fd = ConnectLocal("/tmp/.X11-unix/X" + std::to_string(number));
    else
        fd = ConnectTcp(host, 6000 + number, deadline);
    if (fd < 0) return -1;
    // Connection setup, little-endian, protocol 11.0, no authorisation.
    const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t status = 0;
    if (send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup) &&
        WaitFd(fd, POLLIN, deadline) && recv(fd, &status, 1, 0) == 1)
        return fd;
    close(fd);
    return -1;
}

// Whether the toolkit can connect to `display`. The connection made here stays open for the
// process's life: an X server whose last client leaves resets itself, and the toolkit's own
// connection, made right after, would fail during the reset (and the toolkit end the process).
bool Reachable(const std::string& display) {
    if (display.empty()) return false;
    const int probe = AnsweringConnection(display);
    if (probe < 0) return false;
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    close(probe);
    if (c && !xcb_connection_has_error(c)) {
        // Only the first reachable display is used, so one connection is kept at most.
        static xcb_connection_t* kept = nullptr;
        if (kept) xcb_disconnect(kept);
        kept = c;
        return true;
    }
    if (c) xcb_disconnect(c);
    return false;
}

// OpenCV's window module runs Qt 5 on our thread with glib's default main context, which the
// main loop of a host's own Qt 6 or GTK owns already: Qt 5 then never gets its events, the first
// window never appears, and the thread spins inside the toolkit until the process ends (where it
// crashes). Qt 5 keeps out of glib when QT_NO_GLIB is set.
bool BesideHostToolkit() {
    const char* noGlib = getenv("QT_NO_GLIB");
    if (noGlib && *noGlib) return false;
    for (const char* lib : {"libQt6Core.so.6", "libgtk-3.so.0", "libgtk-4.so.1"}) {
        if (void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(h);
            return true;
        }
    }
    return false;
}

// The Qt under OpenCV's window module keeps a pixmap cache with a flush timer. The cache is
// created on the window thread when windows are painted, and destroyed by an exit handler on the
// host's thread: with its timer running, Qt then prints "QObject::killTimer: Timers cannot be
// stopped from another thread" at exit. Emptying the cache stops the timer, on the thread it
// belongs to. Found by name in the Qt that OpenCV loaded; none with another toolkit.
struct QtPixmapCache {
    int (*totalUsed)() = nullptr;  // creates the cache when it does not exist yet
    void (*clear)() = nullptr;
};

const QtPixmapCache& PixmapCache() {
    static const QtPixmapCache cache = [] {
        QtPixmapCache c;
        if (void* gui = dlopen("libQt5Gui.so.5", RTLD_NOW | RTLD_NOLOAD)) {
            c.totalUsed = reinterpret_cast<int (*)()>(dlsym(gui, "_ZN12QPixmapCache9totalUsedEv"));
            c.clear = reinterpret_cast<void (*)()>(dlsym(gui, "_ZN12QPixmapCache5clearEv"));
            dlclose(gui);  // only the reference just taken: OpenCV's window module keeps Qt loaded
        }
        return c;
    }();
    return cache;
}

// Qt warns on standard error, once per process, when XDG_RUNTIME_DIR is unset or empty, and then
// uses a folder of its own; the view never needs that folder, and a host's standard error is its
// own. The view's toolkit gets a message handler that drops that one line and hands every other
// message to the handler it replaces (Qt's own, or the host's). Qt 5 keeps binary compatibility,
// so the handler reads the message through Qt 5's string layout: a pointer to a header of a
// reference count, the length in UTF-16 units, the capacity, then the offset of the text.
struct Qt5StringData {
    int ref;
    int size;
    uint32_t alloc;
    ptrdiff_t offset;
};
using QtMessageHandler = void (*)(int type, const void* context, const void* message);
QtMessageHandler g_nextQtHandler = nullptr;

bool IsRuntimeDirWarning(const void* message) {
    static const char kText[] = "QStandardPaths: XDG_RUNTIME_DIR not set";
    const Qt5StringData* d = *static_cast<Qt5StringData* const*>(message);
    const size_t n = sizeof kText - 1;
    if (!d || d->size < 0 || static_cast<size_t>(d->size) < n) return false;
    const char16_t* text =
        reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(d) + d->offset);
    for (size_t i = 0; i < n; ++i)
        if (text[i] != static_cast<char16_t>(kText[i])) return false;
    return true;
}

void QtMessages(int type, const void* context, const void* message) {
    if (IsRuntimeDirWarning(message)) return;
    if (g_nextQtHandler) g_nextQtHandler(type, context, message);
}

// Installed on the window thread before the toolkit starts; Qt 5 is loaded with this module.
void QuietRuntimeDirWarning() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (dir && *dir) return;
    void* core = dlopen("libQt5Core.so.5", RTLD_NOW | RTLD_NOLOAD);
    if (!core) return;
    const auto install = reinterpret_cast<QtMessageHandler (*)(QtMessageHandler)>(
        dlsym(core, "_Z22qInstallMessageHandlerPFv9QtMsgTypeRK18QMessageLogContextRK7QStringE"));
    // Qt answers its default handler when none was installed, so every message has a next one.
    if (install) g_nextQtHandler = install(QtMessages);
    dlclose(core);  // only the reference just taken: OpenCV's window module keeps Qt loaded
}

// OpenCV's Qt back end creates a window under the Latin-1 form of the name it is asked to show
// ("??????" for the fixed Chinese names) and then looks for it under the name as given: it never
// finds it, and the window's picture stays black. So the windows get ASCII names of ours, and the
// name asked for becomes the title the user sees.
class WindowNames {
public:
    const std::string& Id(const std::string& window) {
        auto it = m_ids.find(window);
        if (it == m_ids.end())
            it = m_ids.emplace(window, "lensbay-view-" + std::to_string(m_ids.size() + 1)).first;
        return it->second;
    }

private:
    std::map<std::string, std::string> m_ids;
};

void StopAtExit();
void AwaitStartAtThreadEnd();
void MarkHostThread();

class WindowThread {
public:
    static WindowThread& Get() {
        static auto* t = new WindowThread;  // never destroyed: its thread may be abandoned at exit
        return *t;
    }

    int32_t Show(const std::string& display, const std::string& window, cv::Mat image) {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_final || m_stop) return -1;
        if (!m_started && BesideHostToolkit()) return -2;
        if (!m_display.empty()) {
            // The toolkit connects to the display of the first frame shown; later frames meant
            // for another display are not shown.
            if (display != m_display) return 0;
        } else {
            auto it = m_probes.find(display);
            if (it == m_probes.end()) {
                // Probed on the window thread: the host's thread never waits for a display.
                m_probes[display] = Probe::Pending;
                m_toProbe.push_back(display);
                if (!Running()) return -1;
                m_wake.notify_one();
                return 1;
            }
            if (it->second == Probe::Unreachable) return 0;
            if (!Running()) return -1;
            return 1;  // still being probed: the frame is dropped
        }
        if (!Running()) return -1;
        m_closing.erase(window);
        m_pending[window] = std::move(image);  // only the newest frame waits: no backlog
        m_wake.notify_one();
        // Frames never wait for the toolkit; the thread that hands it its first frames waits for
        // its start when it ends instead (see AwaitStart).
        if (!m_started) AwaitStartAtThreadEnd();
        return 1;
    }

    // A host returning from main while the toolkit starts on our thread would run the toolkit's
    // exit handlers under its start. The exiting thread's thread-local destructors run before
    // any exit handler: there this waits (once per process at most the deadline) until the
    // toolkit has started and our exit handler, registered after the toolkit's, is in place.
    void AwaitStart() {
        std::unique_lock<std::mutex> lk(m_lock);
        if (m_startGivenUp) return;
        const bool done = m_startedCv.wait_for(
            lk, kStartDeadline, [this] { return m_started || m_stop || !m_thread.joinable(); });
        // A toolkit that never starts must not slow every thread's end.
        if (!done) m_startGivenUp = true;
    }

    void Close(const std::string& window) {
        std::lock_guard<std::mutex> g(m_lock);
        m_pending.erase(window);
        if (m_thread.joinable()) m_closing.insert(window);
        m_wake.notify_one();
    }

    // Closes every window and waits until the thread has let the toolkit settle and sits idle
    // outside it, so that no toolkit call is in flight or due when this returns; a later frame
    // is shown again by the same thread (the toolkit stays bound to the thread that started it).
    void Park() {
        std::unique_lock<std::mutex> lk(m_lock);
        if (!m_thread.joinable() || m_stop) return;
        if (!m_inToolkit) {
            // No toolkit is bound to the thread (it only probed displays): it ends, and a later
            // frame starts another.
            m_stop = true;
            m_wake.notify_one();
            std::thread t = std::move(m_thread);
            lk.unlock();
            t.join();
            lk.lock();
            m_stop = false;
            m_startedCv.notify_all();
            return;
        }
        const uint64_t request = ++m_parkAsked;
        m_wake.notify_one();
        // A thread stuck inside the toolkit (also in a start that never finishes) is not waited
        // for: the host's call returns.
        m_parkedCv.wait_for(lk, kParkDeadline, [&] { return m_parkDone >= request || m_stop; });
    }

    // Ends the thread for good: the process is exiting. A thread stuck inside the toolkit is
    // left behind after the deadline rather than holding the exit forever.
    void Stop() {
        std::unique_lock<std::mutex> lk(m_lock);
        m_final = true;
        if (!m_thread.joinable() || m_stop) return;
        m_stop = true;
        m_wake.notify_one();
        m_parkedCv.notify_all();
        m_startedCv.notify_all();
        if (!m_endedCv.wait_for(lk, kParkDeadline, [this] { return m_ended; })) {
            m_thread.detach();
            return;
        }
        std::thread t = std::move(m_thread);
        lk.unlock();
        t.join();
    }

    // At unload, after the exit handlers: the toolkit may be gone, so the thread makes no
    // further toolkit call, and it is not waited for.
    void Abandon() {
        std::lock_guard<std::mutex> g(m_lock);
        m_final = m_abandon = m_stop = true;
        m_wake.notify_one();
        m_parkedCv.notify_all();
        m_startedCv.notify_all();
    }

private:
    enum class Probe { Pending, Reachable, Unreachable };

    // Starts the thread when it is not running; false when it cannot be started.
    bool Running() {
        if (m_thread.joinable()) return true;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        m_ended = false;
        // Joins a thread that never started the toolkit at exit; one that did is ended by the
        // handler registered after the toolkit's own.
        static bool registered = false;
        if (!registered) registered = atexit(StopAtExit) == 0;
        return true;
    }

    bool Busy() const {
        return m_stop || m_parkAsked != m_parkDone || !m_toProbe.empty() || !m_pending.empty() ||
               !m_closing.empty();
    }

    // Probes the displays asked for until one is reachable; called and returns with the lock.
    void ProbeDisplays(std::unique_lock<std::mutex>& lk) {
        while (!m_toProbe.empty() && !m_stop) {
            const std::string display = m_toProbe.front();
            m_toProbe.pop_front();
            if (!m_display.empty()) {
                m_probes[display] = Probe::Unreachable;
                continue;
            }
            lk.unlock();
            const bool ok = Reachable(display);
            lk.lock();
            m_probes[display] = ok ? Probe::Reachable : Probe::Unreachable;
            if (ok && m_display.empty()) m_display = display;
        }
    }

    void Run() {
        std::set<std::string> open;  // windows this thread created, by the names asked for
        WindowNames names;
        int settle = 0;  // event rounds still owed to windows just destroyed
        std::unique_lock<std::mutex> lk(m_lock);
        while (!m_stop) {
            if (open.empty() && settle == 0)
                m_wake.wait(lk, [this] { return Busy(); });
            else
                m_wake.wait_for(lk, std::chrono::milliseconds(10), [this] { return Busy(); });
            if (m_stop) break;
            ProbeDisplays(lk);
            if (m_stop) break;
            if (m_parkAsked != m_parkDone) {
                const uint64_t request = m_parkAsked;
                m_pending.clear();
                m_closing.clear();
                const bool inToolkit = m_inToolkit;
                lk.unlock();
                if (!open.empty() || settle > 0) {
                    try {
                        cv::destroyAllWindows();
                        for (int i = 0; i < 5; ++i) cv::waitKey(1);
                    } catch (const cv::Exception&) {
                    }
                }
                if (inToolkit) ClearPixmapCache();
                open.clear();
                settle = 0;
                lk.lock();
                m_parkDone = request;
                m_parkedCv.notify_all();
                continue;
            }
            std::map<std::string, cv::Mat> frames;
            frames.swap(m_pending);
            std::set<std::string> closing;
            closing.swap(m_closing);
            if (!frames.empty()) m_inToolkit = true;
            lk.unlock();
            for (const std::string& w : closing) {
                if (open.erase(w) == 0) continue;
                settle = 5;
                try {
                    cv::destroyWindow(names.Id(w));
                } catch (const cv::Exception&) {
                }
            }
            if (!frames.empty()) QuietRuntimeDirWarning();
            for (auto& [w, image] : frames) {
                const std::string& id = names.Id(w);
                try {
                    cv::imshow(id, image);
                    if (open.insert(w).second) cv::setWindowTitle(id, w);
                } catch (const cv::Exception&) {
                }
            }
            if (!open.empty() || settle > 0) {
                if (settle > 0) --settle;
                try {
                    cv::waitKey(1);  // the toolkit's events: painting, moving, closing
                } catch (const cv::Exception&) {
                }
                // The toolkit has started and registered its own exit handlers: ours, registered
                // after them, runs before them and ends this thread while the toolkit is whole.
                // The pixmap cache, which windows create when first painted, is made first, so
                // that its handler, too, comes before ours.
                static bool registered = false;
                if (!registered) {
                    if (PixmapCache().totalUsed) PixmapCache().totalUsed();
                    registered = atexit(StopAtExit) == 0;
                }
            }
            lk.lock();
            if (!frames.empty() && !m_started) {
                m_started = true;
                m_startedCv.notify_all();
            }
        }
        const bool abandon = m_abandon, inToolkit = m_inToolkit;
        lk.unlock();
        if (!open.empty() && !abandon) {
            try {
                cv::destroyAllWindows();
                cv::waitKey(1);
            } catch (const cv::Exception&) {
            }
        }
        if (inToolkit && !abandon) ClearPixmapCache();
        lk.lock();
        m_ended = true;
        m_endedCv.notify_all();
    }

    static void ClearPixmapCache() {
        if (PixmapCache().clear) PixmapCache().clear();
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_parkedCv;
    std::condition_variable m_startedCv;
    std::condition_variable m_endedCv;
    bool m_inToolkit = false;     // the thread has made toolkit calls: the toolkit is bound to it
    bool m_started = false;       // the toolkit was started (a first frame was shown)
    bool m_startGivenUp = false;  // a wait for the toolkit's start ran out
    bool m_ended = false;         // the thread has left its loop
    std::thread m_thread;
    uint64_t m_parkAsked = 0;  // park requests made
    uint64_t m_parkDone = 0;   // the latest request the thread has carried out
    bool m_stop = false;       // the thread is asked to end (only at exit)
    bool m_final = false;      // the process is exiting: no thread is started again
    bool m_abandon = false;    // the toolkit may be gone: no further toolkit call
    std::string m_display;     // the display the toolkit uses
    std::map<std::string, Probe> m_probes;
    std::deque<std::string> m_toProbe;
    std::map<std::string, cv::Mat> m_pending;
    std::set<std::string> m_closing;
};

void StopAtExit() { WindowThread::Get().Stop(); }

// Kept by every host thread that calls the module; its destructor runs when the thread ends. On
// the process's main thread that is the process's end (a return from main or exit), and it runs
// there before every exit handler: the window thread ends while the toolkit is whole, whatever
// the toolkit registered (its globals are made as it goes, some after our exit handler, and
// their handlers then run before ours). Exit handlers remain for an exit from another thread.
struct HostThread {
    bool seen = false;        // the thread called the module
    bool awaitStart = false;  // it handed frames to a toolkit that had not started yet
    ~HostThread() {
        if (!seen) return;
        try {
            if (gettid() == getpid()) {
                WindowThread::Get().AwaitStart();
                WindowThread::Get().Stop();
            } else if (awaitStart) {
                WindowThread::Get().AwaitStart();
            }
        } catch (...) {
        }
    }
};

thread_local HostThread t_host;

void MarkHostThread() { t_host.seen = true; }

void AwaitStartAtThreadEnd() { t_host.awaitStart = true; }

__attribute__((destructor)) void AbandonWindowThread() { WindowThread::Get().Abandon(); }

}  // namespace

VIEW_API int32_t LensbayViewShow(const char* display, const char* window, int32_t width,
                                 int32_t height, int32_t step, const uint8_t* bgr) {
    if (!display || !window || !bgr || width <= 0 || height <= 0 ||
        static_cast<int64_t>(step) < static_cast<int64_t>(width) * 3)
        return -1;
    try {
        MarkHostThread();
        const cv::Mat view(height, width, CV_8UC3, const_cast<uint8_t*>(bgr),
                           static_cast<size_t>(step));
        return WindowThread::Get().Show(display, window, view.clone());
    } catch (...) {
        return -1;
    }
}

VIEW_API void LensbayViewClose(const char* window) {
    if (!window) return;
    try {
        MarkHostThread();
        WindowThread::Get().Close(window);
    } catch (...) {
    }
}

VIEW_API void LensbayViewPark(void) {
    try {
        MarkHostThread();
        WindowThread::Get().Park();
    } catch (...) {
    }
}
