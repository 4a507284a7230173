// The library as it ships and as a C host loads it: copied into a folder beside its SDK, and
// with OpenCV's window module mapped only once the debug view is turned on. Each case runs the
// C host in a process of its own, so that nothing this test process has loaded takes part.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "c_host.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using lensbaytest::HostRun;
using lensbaytest::RunCHost;

namespace {

const std::vector<std::string> kHeadless = {"LENSBAY_CAMERA_0=gen:160x120@30",
                                            "LENSBAY_TIME_SCALE=0",
                                            "DISPLAY=", "QT_QPA_PLATFORM=", "LD_LIBRARY_PATH="};

const char* const kShipped[] = {"libLensbay.so", "libmgseg_sdk.so", "liblensbay_view.so",
                                "liblensbay_io.so"};

TEST(CaptureDeploy, LoadsFromAFolderBesideItsSdk) {
    testsupport::TempDir dir;
    const fs::path ship = dir / "ship";
    fs::create_directories(ship);
    for (const char* name : kShipped)
        fs::copy_file(fs::path(LENSBAY_LIBRARY_DIR) / name, ship / name);
    const HostRun r = RunCHost({(ship / "libLensbay.so").string()}, kHeadless);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.host.at("frames"), "3");
    // The SDK beside the copy is the one in use, not the build's.
    EXPECT_EQ(fs::path(r.host.at("mgseg")).parent_path(), ship) << r.output;

    // Alone in a folder, the library does not reach back into the build tree for its SDK.
    const fs::path alone = dir / "alone";
    fs::create_directories(alone);
    fs::copy_file(ship / "libLensbay.so", alone / "libLensbay.so");
    const HostRun lone = RunCHost({(alone / "libLensbay.so").string()}, kHeadless);
    EXPECT_EQ(lone.status, 2) << lone.output;
    EXPECT_NE(lone.output.find("libmgseg_sdk.so"), std::string::npos) << lone.output;
}

// A host that finds the library through a relative path (LD_LIBRARY_PATH=.) and then changes
// its current folder loaded the library's modules from the folder it went to, where anyone who
// can write there could have put their own.
TEST(CaptureDeploy, ModulesComeFromBesideTheLibraryAfterTheHostMoves) {
    testsupport::TempDir dir;
    const fs::path ship = dir / "ship", elsewhere = dir / "elsewhere";
    fs::create_directories(ship);
    fs::create_directories(elsewhere);
    for (const char* name : kShipped) {
        fs::copy_file(fs::path(LENSBAY_LIBRARY_DIR) / name, ship / name);
        fs::copy_file(fs::path(LENSBAY_LIBRARY_DIR) / name, elsewhere / name);
    }
    const std::string background = dir / "background.png";
    ASSERT_TRUE(cv::imwrite(background, cv::Mat(120, 160, CV_8UC3, cv::Scalar(1, 2, 3))));
    auto env = kHeadless;
    env.push_back("LD_LIBRARY_PATH=.");
    // The background picture brings the image module in after the move.
    const HostRun r = RunCHost({"libLensbay.so", "cd-before=" + ship.string(),
                                "cd-after=" + elsewhere.string(), "matting=" + background},
                               env);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.host.at("frames"), "3");
    EXPECT_EQ(fs::path(r.host.at("io")).parent_path(), ship) << r.output;
}

TEST(CaptureDeploy, InstallGivesAFolderThatLoads) {
    testsupport::TempDir dir;
    const std::string prefix = dir / "prefix";
    const std::string cmd = std::string("'") + CMAKE_COMMAND + "' --install '" + LENSBAY_BUILD_DIR +
                            "' --component lensbay --prefix '" + prefix + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(fs::exists(fs::path(prefix) / "include" / "lensbay.h"));
    // The library folder under the prefix, wherever GNUInstallDirs put it.
    fs::path lib;
    for (const auto& e : fs::recursive_directory_iterator(prefix))
        if (e.path().filename() == "libLensbay.so") lib = e.path().parent_path();
    ASSERT_FALSE(lib.empty());
    for (const char* name : kShipped) EXPECT_TRUE(fs::exists(lib / name)) << name;
    const HostRun r = RunCHost({(lib / "libLensbay.so").string()}, kHeadless);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.host.at("frames"), "3");
    EXPECT_EQ(fs::path(r.host.at("mgseg")).parent_path(), lib);
}

TEST(CaptureDeploy, WindowModuleIsLoadedOnlyForTheDebugView) {
    const std::string lib = std::string(LENSBAY_LIBRARY_DIR) + "/libLensbay.so";
    const HostRun plain = RunCHost({lib}, kHeadless);
    ASSERT_EQ(plain.status, 0) << plain.output;
    // Loading the library and creating an instance maps no video or window library (OpenCV's
    // video module alone brought some 200 shared objects: FFmpeg, GStreamer).
    EXPECT_EQ(plain.host.at("create_video"), "") << plain.output;
    EXPECT_EQ(plain.host.at("frames"), "3");
    EXPECT_EQ(plain.host.at("highgui"), "0");
    EXPECT_EQ(plain.host.at("view"), "0");
    EXPECT_EQ(plain.host.at("open_view"), "0");

    // A display that is set but cannot be reached (a gone ssh session): frames, no window, no
    // abort inside the GUI toolkit. (The warning comes once the display is probed, off the
    // frames' path: see the view test.)
    auto gone = kHeadless;
    gone.push_back("DISPLAY=:947");
    const HostRun view = RunCHost({lib, "view"}, gone);
    ASSERT_EQ(view.status, 0) << view.output;
    EXPECT_EQ(view.host.at("frames"), "3");
    EXPECT_EQ(view.host.at("view"), "1");
    // With the view on, the module comes with the camera's opening, not with a frame: loading it
    // (the toolkit's libraries with it) held the first frame.
    EXPECT_EQ(view.host.at("open_view"), "1");
}

// The dynamic symbols `library` defines, without their version suffix; empty when nm fails.
std::set<std::string> DefinedSymbols(const std::string& library) {
    std::set<std::string> symbols;
    FILE* nm = ::popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
    if (!nm) return symbols;
    char line[1024];
    while (std::fgets(line, sizeof line, nm)) {
        char address[64], type[8], symbol[900];
        if (std::sscanf(line, "%63s %7s %899s", address, type, symbol) == 3)
            symbols.insert(std::string(symbol).substr(0, std::string(symbol).find('@')));
    }
    if (::pclose(nm) != 0) symbols.clear();
    return symbols;
}

// Each shipped library defines exactly its documented functions: the platform layer and the
// template instances linked into it (platform::Pacer, platform::ReadTimeScale, std::vector's
// growth) were exported too, where a host's or a module's own copy could bind to them.
TEST(CaptureDeploy, LibrariesExportOnlyTheirFunctions) {
    const struct {
        const char* library;
        std::set<std::string> exports;
    } cases[] = {
        {"libLensbay.so",
         {"CaptureCreateInstance", "CaptureDestroyInstance", "CaptureOpen", "CaptureStart",
          "CaptureStop", "CaptureClose", "CaptureSetOpt", "CaptureGetOpt", "CaptureGetData",
          "CaptureGetDevCount", "CaptureGetDevName", "SwsScale", "SwsScaleYUY2toRGBA"}},
        {"liblensbay_view.so", {"LensbayViewShow", "LensbayViewClose", "LensbayViewPark"}},
        {"liblensbay_io.so", {"LensbayIoCamera", "LensbayIoFile", "LensbayIoImage"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(DefinedSymbols(std::string(LENSBAY_LIBRARY_DIR) + "/" + c.library), c.exports);
    }
}

}  // namespace
