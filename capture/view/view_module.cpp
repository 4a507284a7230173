// liblensbay_view.so: every OpenCV window call of the process runs on one thread of this module,
// whatever host threads show frames, and only after the display was found reachable: a toolkit
// that cannot reach its display ends the process.
#include "view_module.h"

#include <xcb/xcb.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <set>
#include <string>
#include <thread>

#define VIEW_API extern "C" __attribute__((visibility("default")))

namespace {

class WindowThread {
public:
    static WindowThread& Get() {
        static auto* t = new WindowThread;  // never destroyed: Stop() ends its thread at unload
        return *t;
    }

    int32_t Show(const std::string& display, const std::string& window, cv::Mat image) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stopped) return -1;
        if (!Reachable(display)) return 0;
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        m_closing.erase(window);
        m_pending[window] = std::move(image);  // only the newest frame waits: no backlog
        m_wake.notify_one();
        return 1;
    }

    void Close(const std::string& window) {
        std::lock_guard<std::mutex> g(m_lock);
        m_pending.erase(window);
        if (m_thread.joinable()) m_closing.insert(window);
        m_wake.notify_one();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stopped = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }

private:
    // One probe per display name: a display found unreachable is not tried again.
    bool Reachable(const std::string& display) {
        if (display.empty()) return false;
        if (!m_display.empty()) return display == m_display;
        auto it = m_probes.find(display);
        if (it != m_probes.end()) return it->second;
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
        const bool ok = c && !xcb_connection_has_error(c);
        if (c) xcb_disconnect(c);
        m_probes[display] = ok;
        // The toolkit connects to the display of the first frame shown; later frames meant for
        // another display are not shown.
        if (ok) m_display = display;
        return ok;
    }

    bool Busy() const { return m_stopped || !m_pending.empty() || !m_closing.empty(); }

    void Run() {
        std::set<std::string> open;  // windows this thread created
        int settle = 0;              // event rounds still owed to windows just destroyed
        std::unique_lock<std::mutex> lk(m_lock);
        while (!m_stopped) {
            if (open.empty() && settle == 0)
                m_wake.wait(lk, [this] { return Busy(); });
            else
                m_wake.wait_for(lk, std::chrono::milliseconds(10), [this] { return Busy(); });
            if (m_stopped) break;
            std::map<std::string, cv::Mat> frames;
            frames.swap(m_pending);
            std::set<std::string> closing;
            closing.swap(m_closing);
            lk.unlock();
            bool closed = false;
            for (const std::string& w : closing) closed |= open.erase(w) > 0;
            if (closed) {
                settle = 5;
                // OpenCV's Qt back end does not find windows by a non-ASCII name again (the
                // fixed window names are Chinese), so closing means closing all of ours; a
                // window still wanted is shown again by its next frame.
                try {
                    cv::destroyAllWindows();
                } catch (const cv::Exception&) {
                }
                open.clear();
            }
            for (auto& [w, image] : frames) {
                try {
                    cv::imshow(w, image);
                    open.insert(w);
                } catch (const cv::Exception&) {
                }
            }
            if (!open.empty() || settle > 0) {
                if (settle > 0) --settle;
                try {
                    cv::waitKey(1);  // the toolkit's events: painting, moving, closing
                } catch (const cv::Exception&) {
                }
            }
            lk.lock();
        }
        lk.unlock();
        if (!open.empty()) {
            try {
                cv::destroyAllWindows();
                cv::waitKey(1);
            } catch (const cv::Exception&) {
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stopped = false;
    std::string m_display;  // the display the toolkit uses
    std::map<std::string, bool> m_probes;
    std::map<std::string, cv::Mat> m_pending;
    std::set<std::string> m_closing;
};

// Runs before the window module's own teardown (it depends on it), so no window call is in
// flight while the toolkit goes away at exit.
__attribute__((destructor)) void StopWindowThread() { WindowThread::Get().Stop(); }

}  // namespace

VIEW_API int32_t LensbayViewShow(const char* display, const char* window, int32_t width,
                                 int32_t height, int32_t step, const uint8_t* bgr) {
    if (!display || !window || !bgr || width <= 0 || height <= 0 ||
        static_cast<int64_t>(step) < static_cast<int64_t>(width) * 3)
        return -1;
    try {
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
        WindowThread::Get().Close(window);
    } catch (...) {
    }
}
