// The bridge's folders are floors: a file includes from its own floor or below, never from
// above, so no two folders include each other. A new folder needs a floor here (and a line in
// the README's table of floors).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// clang-format off
const std::map<std::string, int> kFloors = {
    {"app", 0},
    {"client", 1},
    {"audio", 2}, {"hotword", 2},
    {"link", 3},
    {"session", 4},
    {"speaker_id", 5},
    {"program", 6},
};
// clang-format on

fs::path BridgeDir() {
    const char* root = std::getenv("VELMORA_SOURCE_DIR");
    return root ? fs::path(root) / "bridge" : fs::path();
}

TEST(BridgeLayers, NoIncludeRunsUpward) {
    const fs::path bridge = BridgeDir();
    ASSERT_TRUE(fs::is_directory(bridge)) << "VELMORA_SOURCE_DIR names no tree with bridge/";
    const std::regex include(R"re(^\s*#\s*include\s*"([^"/]+)/[^"]*")re");
    std::vector<std::string> upward;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bridge)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file()) continue;
        if (path.extension() != ".cpp" && path.extension() != ".h") continue;
        const fs::path relative = path.lexically_relative(bridge);
        // main.cpp sits beside the folders, on the program's floor.
        const std::string from =
            relative.has_parent_path() ? relative.begin()->string() : std::string("program");
        auto floor = kFloors.find(from);
        ASSERT_NE(floor, kFloors.end()) << "bridge/" << from << "/ has no floor";
        ++files;
        std::ifstream in(path);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            auto to = kFloors.find(m[1].str());
            if (to == kFloors.end()) continue;  // platform/, an SDK, a library
            if (to->second > floor->second)
                upward.push_back("bridge/" + relative.string() + ":" + std::to_string(n) + " " +
                                 line);
        }
    }
    EXPECT_GT(files, 50u);
    for (const std::string& u : upward) ADD_FAILURE() << "include runs upward: " << u;
}

}  // namespace
