// The exported functions: handles that are not live sessions are refused everywhere, the
// card's driver names and channel counts stay within their buffers, and the program exports
// the thirteen names.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "glog_capture.h"
#include "session_world.h"
#include "tone.h"

using sessiontest::SessionWorld;

namespace {

int NoResult(int64_t, int32_t, uint16_t, std::string, const char*, int32_t) { return 1; }

asiodrv::FileDriverConfig Generator(const std::string& name, int inputs = 2) {
    asiodrv::FileDriverConfig c;
    c.name = name;
    c.inputs = inputs;
    c.pump = true;
    return c;
}

// The list is read anew from SAYLOOM_ASIO afterwards, which names no card meanwhile.
struct DriverList {
    explicit DriverList(const std::vector<asiodrv::FileDriverConfig>& configs) {
        asiodrv::SetFileDrivers(configs);
    }
    ~DriverList() {
        if (Asio::AsioDev::IsInstanceInit()) ASRAsioFinish();
        asiodrv::SetFileDrivers({});
    }
    testsupport::ScopedEnv noCard{"SAYLOOM_ASIO", "none:"};
};

}  // namespace

// 0, pseudo-handles, a value whose low 32 bits are 0, unknown and closed handles: every call
// that takes a handle answers -1 and reaches no session.
TEST(AsrExports, HandlesThatAreNoLiveSession) {
    SessionWorld w(ASR::MicType::Iflytek);
    const int64_t live = ASROpen(1, 0, "a", "", w.proxy.Host(), &NoResult);
    ASSERT_GT(live, 0);
    const int64_t closed = ASROpen(1, 0, "b", "", w.proxy.Host(), &NoResult);
    ASSERT_GT(closed, 0);
    EXPECT_NE(live, closed);
    EXPECT_EQ(1, ASRClose(closed));

    const uint16_t id = 7;
    for (int64_t h : {int64_t{0}, int64_t{-1}, int64_t{-2}, int64_t{1} << 32,
                      (int64_t{1} << 32) + live, closed, closed + 1000}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(-1, ASRSetOpt(h, ASR::ASR_OPT_SPEAKER_ID, const_cast<uint16_t*>(&id), 2));
        EXPECT_EQ(-1, ASRClose(h));
    }
    // No recognizer handle is ever handed out.
    char audio[640] = {};
    for (int64_t h : {int64_t{0}, live, int64_t{-1}}) {
        EXPECT_EQ(-1, ASRXXSRRun(h, audio, sizeof audio, 0, 0));
        EXPECT_EQ(-1, ASRXXClose(h));
    }
    // The command and speaker-id readers reach sessions through the same registry.
    ASR::InstallSessionHooks();
    EXPECT_NE(nullptr, ASR::FindSession(live));
    EXPECT_EQ(nullptr, ASR::FindSession(closed));
    EXPECT_EQ(nullptr, ASR::FindSession(-1));
    EXPECT_EQ(1, ASRSetOpt(live, ASR::ASR_OPT_SPEAKER_ID, const_cast<uint16_t*>(&id), 2));
    EXPECT_EQ(id, ASR::FindProcess(live)->Left()->SpeakerId());
    EXPECT_EQ(1, ASRClose(live));
    EXPECT_EQ(-1, ASRClose(live));
    EXPECT_TRUE(ASR::LiveSessions().empty());
}

// A session whose start fails is destroyed: 0, and the device number is logged.
TEST(AsrExports, FailedOpen) {
    SessionWorld w(ASR::MicType::WaveIn);
    w.env.Set("SAYLOOM_WAVEIN", "none:");
    bridgetest::GlogCapture log;
    EXPECT_EQ(0, ASROpen(1, 3, "a", "", w.proxy.Host(), &NoResult));
    EXPECT_TRUE(log.Contains("3启动失败"));
    EXPECT_TRUE(ASR::LiveSessions().empty());
    EXPECT_EQ(0, ASRGetDeviceCount());
    char name[32] = "untouched";
    EXPECT_EQ(-1, ASRGetDeviceName(0, name));
    EXPECT_STREQ("untouched", name);
}

TEST(AsrExports, DeviceNames) {
    SessionWorld w(ASR::MicType::WaveIn);
    const std::string path = testsupport::WriteToneWav(
        w.dir / "a-device-name-longer-than-thirty-one-bytes.wav", {440}, 16000, 0.1);
    w.env.Set("SAYLOOM_WAVEIN", "file:" + path);
    ASSERT_EQ(1, ASRGetDeviceCount());
    char name[32 + 8];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(1, ASRGetDeviceName(0, name));
    EXPECT_EQ(31u, std::strlen(name));
    EXPECT_EQ('x', name[32]);
    EXPECT_EQ(-1, ASRGetDeviceName(1, name));
    EXPECT_EQ(-1, ASRGetDeviceName(-1, name));
}

// Driver names: refused indexes leave the buffer as it was; a long name keeps its first 124
// bytes and "..."; the caller's size cuts and terminates; a size of 0 or less writes nothing.
TEST(AsrExports, DriverNames) {
    const std::string longName(150, 'n');
    DriverList drivers({Generator("Card A"), Generator(longName)});
    ASSERT_EQ(2, ASRGetAsioDriverCount());
    char name[200];
    std::strcpy(name, "untouched");
    EXPECT_EQ(-1, ASRGetAsioDriverName(-1, name, sizeof name));
    EXPECT_EQ(-1, ASRGetAsioDriverName(2, name, sizeof name));
    EXPECT_STREQ("untouched", name);

    EXPECT_EQ(1, ASRGetAsioDriverName(0, name, sizeof name));
    EXPECT_STREQ("Card A", name);
    EXPECT_EQ(1, ASRGetAsioDriverName(1, name, sizeof name));
    EXPECT_EQ(std::string(124, 'n') + "...", name);
    EXPECT_EQ(1, ASRGetAsioDriverName(0, name, 4));
    EXPECT_STREQ("Car", name);
    std::strcpy(name, "untouched");
    EXPECT_EQ(1, ASRGetAsioDriverName(0, name, 0));
    EXPECT_EQ(1, ASRGetAsioDriverName(0, name, -5));
    EXPECT_STREQ("untouched", name);
}

// The card: no channel count before it opens; a channel count beyond the card's inputs (a
// negative INI value read as unsigned) enables what the card has; channel names are bounded.
TEST(AsrExports, CardChannels) {
    DriverList drivers({Generator("Card", 3)});
    EXPECT_EQ(0, ASRAsioGetChannels());
    EXPECT_EQ(-1, ASRAsioInit(5, 2));
    EXPECT_EQ(1, ASRAsioInit(0, static_cast<unsigned>(-1)));
    EXPECT_EQ(3, ASRAsioGetChannels());
    char name[64];
    EXPECT_EQ(1, ASRAsioGetChannelsName(2, name, sizeof name));
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(-1, ASRAsioGetChannelsName(3, name, sizeof name));
    std::strcpy(name, "untouched");
    ASRAsioGetChannelsName(0, name, 0);
    EXPECT_STREQ("untouched", name);
    EXPECT_EQ(1, ASRAsioFinish());
    EXPECT_FALSE(Asio::AsioDev::IsInstanceInit());
    EXPECT_EQ(1, ASRAsioInit(0, 0));
}

// A card that opens but does not start still counts as open.
TEST(AsrExports, CardThatDoesNotStart) {
    asiodrv::FileDriverConfig c = Generator("Card");
    c.faults = {{asiodrv::Call::kStart, 0}};
    DriverList drivers({c});
    EXPECT_EQ(1, ASRAsioInit(0, 2));
    EXPECT_EQ(2, ASRAsioGetChannels());
}

TEST(AsrExports, ProgramExportsTheNames) {
    FILE* nm = ::popen("nm -D --defined-only '" SAYLOOM_PROGRAM "'", "r");
    ASSERT_NE(nullptr, nm);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        char address[64], type[8], symbol[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, symbol) == 3 &&
            std::string(type) == "T")
            symbols.insert(symbol);
    }
    ASSERT_EQ(0, ::pclose(nm));
    for (const char* name : ASR::kExportedNames) EXPECT_EQ(1u, symbols.count(name)) << name;
}

// The program finds every library beside itself: its run path is "$ORIGIN" alone, as is that of
// each library the build puts beside it, and no folder of the build tree is built into it for
// a run-time load (where another user could put libraries once the tree is gone).
TEST(AsrExports, ProgramFindsItsLibrariesBesideItself) {
    const auto runPaths = [](const std::string& file) {
        FILE* readelf = ::popen(("readelf -d '" + file + "'").c_str(), "r");
        EXPECT_NE(nullptr, readelf);
        std::vector<std::string> paths;
        char line[4096];
        while (readelf && std::fgets(line, sizeof line, readelf)) {
            const std::string text = line;
            if (text.find("(RPATH)") == std::string::npos &&
                text.find("(RUNPATH)") == std::string::npos)
                continue;
            const size_t open = text.find('[');
            const size_t close = text.rfind(']');
            paths.push_back(text.substr(open + 1, close - open - 1));
        }
        if (readelf) {
            EXPECT_EQ(0, ::pclose(readelf));
        }
        return paths;
    };
    EXPECT_EQ(std::vector<std::string>{"$ORIGIN"}, runPaths(SAYLOOM_PROGRAM));
    const std::filesystem::path program(SAYLOOM_PROGRAM);
    size_t libraries = 0;
    for (const auto& e : std::filesystem::directory_iterator(program.parent_path())) {
        if (e.path().extension() != ".so") continue;
        ++libraries;
        const std::vector<std::string> paths = runPaths(e.path());
        EXPECT_TRUE(paths.empty() || paths == std::vector<std::string>{"$ORIGIN"}) << e.path();
    }
    EXPECT_GE(libraries, 6u);  // the card's, the array's, Opus, self-learning, crosstalk
    // Debugging information may name the build folder itself; nothing names a folder in it.
    const std::string bytes = testsupport::ReadFile(SAYLOOM_PROGRAM);
    EXPECT_EQ(bytes.find(SAYLOOM_BUILD_DIR "/"), std::string::npos);
}
