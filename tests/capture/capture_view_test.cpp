// The debug view on a real X server (Xvfb): frames shown from several host threads at once,
// windows that appear and go away again, hosts that exit right after their last call; and on
// displays that accept a connection and never answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "c_host.h"
#include "lensbay_host.h"
#include "temp_dir.h"
#include "xvfb.h"

using namespace lensbaytest;

// The GUI toolkit's own libraries keep a few allocations for the process's life (and the
// software GL driver it loads to paint the pictures).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt5\nleak:libxcb\nleak:libXext.so\n"
           "leak:swrast_dri.so\n";
}

namespace {

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A fake X display that accepts every connection and never answers: a Unix socket at
// /tmp/.X11-unix/X<n>, or TCP on 127.0.0.1 port 6000 + n. display() is empty when none could
// be set up.
class SilentDisplay {
public:
    explicit SilentDisplay(bool unixSocket) {
        for (int n = 700; n < 900 && m_listen < 0; ++n) {
            if (unixSocket) {
                mkdir("/tmp/.X11-unix", 01777);
                const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
                if (testsupport::Exists(path) ||
                    testsupport::Exists("/tmp/.X" + std::to_string(n) + "-lock"))
                    continue;
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
                Listen(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                if (m_listen >= 0) m_path = path;
            } else {
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(6000 + n));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                Listen(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            }
            if (m_listen >= 0) m_display = (unixSocket ? ":" : "127.0.0.1:") + std::to_string(n);
        }
        if (m_listen < 0) return;
        m_accept = std::thread([this] {
            for (int fd; (fd = accept(m_listen, nullptr, nullptr)) >= 0;) m_clients.push_back(fd);
        });
    }
    ~SilentDisplay() {
        if (m_listen < 0) return;
        shutdown(m_listen, SHUT_RDWR);  // ends the accept loop
        m_accept.join();
        close(m_listen);
        for (int fd : m_clients) close(fd);
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    const std::string& display() const { return m_display; }

private:
    void Listen(int family, const sockaddr* addr, socklen_t len) {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, addr, len) == 0 && listen(fd, 16) == 0) {
            m_listen = fd;
            return;
        }
        if (fd >= 0) close(fd);
    }

    int m_listen = -1;
    std::thread m_accept;
    std::vector<int> m_clients;
    std::string m_path;
    std::string m_display;
};

// Standard output (the library's diagnostic lines) into a file for the object's life.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~CapturedStdout() {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    std::string Text() const {
        std::fflush(stdout);
        return testsupport::ReadFile(m_path);
    }

private:
    testsupport::TempDir m_dir;
    std::string m_path = m_dir / "stdout";
    int m_saved = -1;
};

// A display that accepts the connection and never answers held the first frame (and the host)
// forever. Now no display costs a frame: one that does not answer is given up after its
// deadline, one that refuses at once right away, each with a warning and without a window.
TEST(CaptureView, UnreachableDisplaysHoldNoFrame) {
    SilentDisplay silentUnix(true), silentTcp(false);
    ASSERT_FALSE(silentUnix.display().empty()) << "no fake display could be set up";
    ASSERT_FALSE(silentTcp.display().empty()) << "no fake display could be set up";
    int absent = 946;  // no server at all
    while (testsupport::Exists("/tmp/.X11-unix/X" + std::to_string(absent))) ++absent;
    const std::string displays[] = {silentUnix.display(), silentTcp.display(),
                                    ":" + std::to_string(absent)};
    const auto camera = Camera(0, "gen:64x48@30");
    testsupport::ScopedEnv displayVariable("DISPLAY", nullptr);
    for (const std::string& display : displays) {
        SCOPED_TRACE(display);
        displayVariable.Set(display.c_str());
        const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
        ASSERT_EQ(SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1), 1);
        ASSERT_EQ(Lib().Open(h), 1);
        CapturedStdout out;
        const std::string warning = "\"" + display + "\" cannot be reached";
        // Frames until the warning comes (the cap only ends a test that would never see it).
        auto run = std::async(std::launch::async, [&] {
            int frames = 0, calls = 0;
            for (; calls < 3000 && out.Text().find(warning) == std::string::npos; ++calls) {
                frames += Grab(h).size == 64 * 48 * 3;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return std::make_pair(frames, calls);
        });
        if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Standard output is still the capture file here.
            std::fprintf(stderr, "FAILED: a frame waited for a display that never answers\n");
            std::_Exit(1);
        }
        const auto [frames, calls] = run.get();
        EXPECT_GT(calls, 0);
        EXPECT_EQ(frames, calls);
        EXPECT_NE(out.Text().find(warning), std::string::npos) << out.Text();
        EXPECT_EQ(Lib().Close(h), 1);
        EXPECT_EQ(Lib().Destroy(h), 0);
    }
}

// The view turned on while another thread reads frames: its module (OpenCV's window module and
// the toolkit's libraries) was loaded under the instance's API lock, and the frames waited for it.
TEST(CaptureView, TurningTheViewOnKeepsFramesComing) {
    int absent = 946;  // no server at all: the module is loaded for any display named
    while (testsupport::Exists("/tmp/.X11-unix/X" + std::to_string(absent))) ++absent;
    const testsupport::ScopedEnv display("DISPLAY", (":" + std::to_string(absent)).c_str());
    const auto camera = Camera(0, "gen:64x48@30");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(Lib().Open(h), 1);
    std::atomic<int> phase{0};  // 1 while the view is turned on, 2 after it
    auto set = std::async(std::launch::async, [&] {
        phase = 1;
        const int32_t r = SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1);
        phase = 2;
        return r;
    });
    int during = 0;
    while (phase != 2) {
        const bool began = phase == 1;
        int32_t size = 0;
        ASSERT_NE(Lib().GetData(h, &size, nullptr), nullptr);
        if (began && phase == 1) ++during;
    }
    ASSERT_EQ(set.get(), 1);
    // Hundreds come while the module loads; a load that holds the frames lets through at most
    // the few that slip in around the lock.
    EXPECT_GE(during, 100);
    EXPECT_EQ(Lib().Close(h), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

TEST(CaptureView, WindowsFromSeveralHostThreads) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const testsupport::ScopedEnv display("DISPLAY", x.display());
    // The toolkit's own choice, as a host would have it.
    const testsupport::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    const auto camera = Camera(0, "gen:160x120@30");
    auto run = std::async(std::launch::async, [] {
        std::vector<std::thread> hosts;
        std::vector<int> frames(3, 0);
        for (int t = 0; t < 3; ++t)
            hosts.emplace_back([t, &frames] {
                const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
                SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1);
                if (Lib().Open(h) != 1) return;
                for (int i = 0; i < 40; ++i) frames[t] += Grab(h).data != nullptr;
                Lib().Close(h);
                Lib().Destroy(h);
            });
        for (auto& h : hosts) h.join();
        return frames;
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "host threads showing frames deadlocked";
        std::_Exit(1);
    }
    for (int n : run.get()) EXPECT_EQ(n, 40);

    // One instance: its window appears while it is open and goes with its close.
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    EXPECT_TRUE(WaitFor([&] {
        Grab(h);
        return WindowShown(x.display());
    })) << "no debug window on "
        << x.display();
    ASSERT_EQ(Lib().Close(h), 1);
    EXPECT_TRUE(WaitFor([&] { return !WindowShown(x.display()); }));
    Lib().Destroy(h);
}

const char kWindowFrame[] = "调试采集";
const char kWindowMatted[] = "抠像叠加背景";

// Whether `part` appears on `screen` pixel for pixel (the view shows pictures unscaled).
bool Shows(const cv::Mat& screen, const cv::Mat& part) {
    if (screen.empty() || screen.cols < part.cols || screen.rows < part.rows) return false;
    const size_t rowBytes = part.cols * part.elemSize();
    for (int y = 0; y + part.rows <= screen.rows; ++y) {
        const uint8_t* row = screen.ptr(y);
        const uint8_t* end = row + screen.cols * screen.elemSize();
        for (const uint8_t* at = row;
             (at = std::search(at, end, part.ptr(0), part.ptr(0) + rowBytes)) != end; ++at) {
            const size_t x = at - row;
            if (x % part.elemSize() != 0) continue;
            int r = 1;
            while (r < part.rows && std::memcmp(screen.ptr(y + r) + x, part.ptr(r), rowBytes) == 0)
                ++r;
            if (r == part.rows) return true;
        }
    }
    return false;
}

// OpenCV's Qt back end lost windows with non-ASCII names: the debug window came up titled
// "??????" with its picture black for the whole run. Each window now shows its picture, titled
// with its fixed name.
TEST(CaptureView, WindowsShowTheirPicturesUnderTheirNames) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const testsupport::ScopedEnv display("DISPLAY", x.display());
    const testsupport::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    testsupport::TempDir dir;
    const std::string background = dir / "background.png";
    const cv::Scalar magenta(200, 40, 160);
    ASSERT_TRUE(cv::imwrite(background, cv::Mat(240, 320, CV_8UC3, magenta)));
    const auto camera = Camera(0, "gen:320x240@30");
    const int64_t h = Lib().Create(CAPTURE_TYPE_OPENCV);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_DEBUG_VIEW, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    // The top rows of the generated scene (backdrop and colour patches) never change; the
    // person stays below them.
    const cv::Mat top = Grab(h).Bgr().rowRange(0, 48).clone();
    bool shown = false;
    std::vector<std::string> titles;
    EXPECT_TRUE(WaitFor([&] {
        Grab(h);
        shown = Shows(Screenshot(x.display()), top);
        titles = WindowTitles(x.display());
        return shown && titles == std::vector<std::string>{kWindowFrame};
    })) << "picture shown: "
        << shown;
    EXPECT_EQ(titles, std::vector<std::string>{kWindowFrame});
    ASSERT_EQ(Lib().Close(h), 1);

    // Matting adds the matted window, whose picture is what the frames now hand out: the
    // patches over the background. Both windows open at the same place, so the frame's is moved
    // aside.
    ASSERT_EQ(SetText(h, CAPTURE_OPT_BACKGROUND, background), 1);
    ASSERT_EQ(SetByte(h, CAPTURE_OPT_MATTING, 1), 1);
    ASSERT_EQ(Lib().Open(h), 1);
    const cv::Mat matted = Grab(h).Bgr().rowRange(0, 48).clone();
    ASSERT_GT(cv::norm(matted, top, cv::NORM_INF), 0);
    bool mattedShown = false;
    EXPECT_TRUE(WaitFor([&] {
        Grab(h);
        titles = WindowTitles(x.display());
        std::sort(titles.begin(), titles.end());
        MoveWindow(x.display(), kWindowFrame, 0, 600);
        const cv::Mat screen = Screenshot(x.display());
        mattedShown = Shows(screen, matted);
        shown = Shows(screen, top);
        return mattedShown && shown &&
               titles == std::vector<std::string>{kWindowMatted, kWindowFrame};
    })) << "matted shown: "
        << mattedShown << ", frame shown: " << shown;
    EXPECT_EQ(titles, (std::vector<std::string>{kWindowMatted, kWindowFrame}));
    ASSERT_EQ(Lib().Close(h), 1);
    EXPECT_EQ(Lib().Destroy(h), 0);
}

// Hosts that return from main right after their last call, many times over: with the view on
// they died in most runs (SIGSEGV, or a hang) as the toolkit's exit handlers tore the toolkit
// down under the window thread. They also printed the toolkit's complaints about timers stopped
// from another thread at exit (every run with two windows or several host threads): the exit
// must be quiet, also where XDG_RUNTIME_DIR is not set (the toolkit said so on every run).
TEST(CaptureView, HostsExitingRightAfterTheirLastCall) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::string lib = std::string(LENSBAY_LIBRARY_DIR) + "/libLensbay.so";
    testsupport::TempDir dir;
    const std::string matting = "matting=" + (dir / "background.png");
    ASSERT_TRUE(
        cv::imwrite(dir / "background.png", cv::Mat(480, 640, CV_8UC3, cv::Scalar(9, 99, 199))));
    const auto quiet = [](const HostRun& r) {
        return r.output.find("Timers cannot be stopped") == std::string::npos &&
               r.output.find("QObject::") == std::string::npos &&
               r.output.find("XDG_RUNTIME_DIR") == std::string::npos;
    };
    const std::vector<std::string> env = {"LENSBAY_CAMERA_0=gen:640x480@30",
                                          "LENSBAY_TIME_SCALE=0",
                                          "DISPLAY=" + x.display(),
                                          "QT_QPA_PLATFORM=",
                                          "LD_LIBRARY_PATH=",
                                          "XDG_RUNTIME_DIR="};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int runs;
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized host takes over a second to start: these runs look for memory faults, the
    // plain build's for the crashes.
    const int runs = 6;
#else
    const int runs = 20;
#endif
    const Case cases[] = {
        {"close, destroy, return", {lib, "view", "frames=30"}, runs},
        {"return with the instance open", {lib, "view", "frames=30", "keep"}, runs / 2},
        {"matting", {lib, "view", "frames=30", matting}, runs / 4},
        {"three host threads, matting, the main thread's instance open",
         {lib, "view", "frames=30", "threads=3", matting, "keep"},
         runs / 4},
    };
    int toolkitStarted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::future<HostRun>> batch;  // four hosts at a time
        for (int i = 0; i < c.runs; ++i) {
            batch.push_back(std::async(std::launch::async, RunCHost, c.args, env));
            if (batch.size() < 4 && i + 1 < c.runs) continue;
            for (auto& f : batch) {
                HostRun r = f.get();
                EXPECT_EQ(r.status, 0) << r.output;
                EXPECT_EQ(r.host["frames"], "30");
                EXPECT_TRUE(quiet(r)) << r.output;
                toolkitStarted += r.host["toolkit"] == "1";
            }
            batch.clear();
        }
    }
    // Not every run needs to get that far, but the runs must be about windows that were shown.
    EXPECT_GT(toolkitStarted, 0);

    // A Qt 6 host, whose main loop holds glib's main context: the view's toolkit stayed stuck
    // inside its first window, every frame waited, and the host died or hung at its exit. Now
    // the view shows nothing there (and says why), unless QT_NO_GLIB keeps it out of glib.
    const std::string runtimeDir = dir / "runtime";
    ASSERT_EQ(mkdir(runtimeDir.c_str(), 0700), 0);
    for (const char* noGlib : {"QT_NO_GLIB=", "QT_NO_GLIB=1"}) {
        SCOPED_TRACE(noGlib);
        std::vector<std::string> qtEnv = env;
        qtEnv.push_back(noGlib);
        qtEnv.push_back("XDG_RUNTIME_DIR=" + runtimeDir);  // the host's own Qt 6 asks for one
        for (int i = 0; i < 2; ++i) {
            const HostRun r = RunQtHost({lib, "30"}, qtEnv);
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_TRUE(quiet(r)) << r.output;
            EXPECT_EQ(r.host.count("frames") ? r.host.at("frames") : "", "30") << r.output;
        }
    }
}

// The first frames shown waited for the toolkit to start (a quarter to nearly a second, up to
// five seconds when it never finished), and a toolkit that never finished starting held the
// host's destroy and exit for good. Here the toolkit's start never ends: its font configuration
// is a FIFO that nobody writes. Every frame comes, and the host ends on its own, whether it
// destroys its instance or returns with it open.
TEST(CaptureView, AToolkitThatNeverStartsHoldsNeitherFramesNorTheHost) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    testsupport::TempDir dir;
    const std::string fifo = dir / "fonts.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string lib = std::string(LENSBAY_LIBRARY_DIR) + "/libLensbay.so";
    const std::vector<std::string> env = {"LENSBAY_CAMERA_0=gen:640x480@30",
                                          "LENSBAY_TIME_SCALE=0",
                                          "DISPLAY=" + x.display(),
                                          "QT_QPA_PLATFORM=",
                                          "LD_LIBRARY_PATH=",
                                          "FONTCONFIG_FILE=" + fifo};
    auto destroyed = std::async(std::launch::async, RunCHost,
                                std::vector<std::string>{lib, "view", "frames=30"}, env);
    auto kept = std::async(std::launch::async, RunCHost,
                           std::vector<std::string>{lib, "view", "frames=30", "keep"}, env);
    for (HostRun r : {destroyed.get(), kept.get()}) {
        EXPECT_EQ(r.status, 0) << r.output;  // a host still running after a minute is killed
        EXPECT_EQ(r.host["frames"], "30") << r.output;
        EXPECT_EQ(r.host["view"], "1") << r.output;
    }
}

}  // namespace
