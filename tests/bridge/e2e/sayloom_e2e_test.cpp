// The whole bridge, end to end: the real program against a client on both pipes and the test
// recognition proxy, with audio from the waveIn file device or the card's file driver.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include "bridge_run.h"
#include "platform/crash_dump.h"
#include "platform/text.h"
#include "tone.h"

namespace {

using bridgee2e::BridgeRun;
using bridgee2e::RunConfig;
using namespace std::chrono_literals;

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

int CountType(const std::vector<Json::Value>& ms, const std::string& type) {
    return static_cast<int>(std::count_if(ms.begin(), ms.end(), [&](const Json::Value& m) {
        return m.isObject() && m["msgType"].asString() == type;
    }));
}

int CountErrors(const std::vector<Json::Value>& ms, const std::string& code) {
    return static_cast<int>(std::count_if(ms.begin(), ms.end(), [&](const Json::Value& m) {
        return m.isObject() && m["msgType"].asString() == "error" &&
               m["errorCode"].asString() == code;
    }));
}

// The dominant frequency of the last second the proxy decoded on a connection.
double ProxyTone(const testsupport::ProxyConnection& c) {
    const size_t n = std::min<size_t>(c.audio.size(), 16000);
    return testsupport::DominantFrequency(c.audio.data() + (c.audio.size() - n), n);
}

// Every recording is a sequence of whole MP3 frames and holds about as much audio as the proxy
// received on its connection (the recording may start a little earlier than the link).
void ExpectWholeRecordings(BridgeRun& run, size_t expected) {
    const std::vector<std::string> files = run.Recordings();
    ASSERT_EQ(files.size(), expected);
    size_t sent = 0;
    for (const auto& c : run.proxy().Connections()) sent = std::max(sent, c.audio.size());
    for (const std::string& f : files) {
        EXPECT_NE(f.find(".mp3"), std::string::npos) << f;
        int rate = 0;
        const long samples = bridgee2e::Mp3Samples(testsupport::ReadFile(f), &rate);
        EXPECT_GT(samples, 0) << f << " is not whole";
        EXPECT_EQ(rate, 16000) << f;
        EXPECT_GT(samples, static_cast<long>(sent / 2)) << f;
        EXPECT_LT(samples, static_cast<long>(sent + 3 * 16000)) << f;
    }
}

// What must hold after every ending: no credential in a log file or on the console, no glog
// file outside the program's log folder.
void ExpectNoSecrets(BridgeRun& run) {
    const std::string logs = run.LogFiles();
    EXPECT_NE(logs.find("启动参数"), std::string::npos);
    EXPECT_EQ(logs.find(bridgee2e::kSecret), std::string::npos);
    EXPECT_EQ(logs.find("pri_key"), std::string::npos);
    const std::string console = run.Console();
    EXPECT_EQ(console.find(bridgee2e::kSecret), std::string::npos);
    EXPECT_EQ(console.find("pri_key"), std::string::npos);
    EXPECT_TRUE(run.StrayLogFiles().empty()) << run.StrayLogFiles().front();
    EXPECT_TRUE(run.OtherFilesInLogFolder().empty()) << run.OtherFilesInLogFolder().front();
}

// Every ending says goodbye to the proxy on every link still up: 1200, then the close frame
// 1001 (the proxy records them on its own thread, so this waits for them).
void ExpectGoodbyes(BridgeRun& run) {
    ASSERT_TRUE(run.proxy().WaitFor(
        [](const auto& cs) {
            return std::all_of(cs.begin(), cs.end(), [](const auto& c) { return c.ended; });
        },
        10s));
    for (const auto& c : run.proxy().Connections()) {
        ASSERT_FALSE(c.headtypes.empty()) << c.micName;
        EXPECT_EQ(c.headtypes.back(), 1200) << c.micName;
        EXPECT_EQ(c.closeCode, 1001) << c.micName;
    }
}

// A stereo waveIn device: the program waits for pipes that the client creates late, connects
// each once; one link per channel, each carrying its own tone; a result comes back as a
// success message with its recording; the close command ends every link and the program.
TEST(SayloomEndToEnd, StereoWaveInResultAndCloseCommand) {
    RunConfig config;
    config.pipesAfterMs = 1200;
    BridgeRun run(config);
    run.Start();
    EXPECT_NE(run.LogFiles().find("正在等待服务端管道！"), std::string::npos);
    EXPECT_FALSE(run.AnotherConnection(300ms));
    ASSERT_TRUE(run.WaitForAudio(2, 60));
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) { return CountType(ms, "volume") >= 10; }));

    std::map<std::string, double> toneByMic;
    for (const auto& c : run.proxy().Connections()) {
        ASSERT_GE(c.headtypes.size(), 1u);
        EXPECT_EQ(c.headtypes[0], 1100);
        EXPECT_EQ(c.resource, "/proxy/websocket");
        Json::Value auth;
        ASSERT_TRUE(Json::Reader().parse(c.auth, auth)) << c.auth;
        EXPECT_EQ(auth["author"]["pri_key"].asString(), bridgee2e::kSecret);
        EXPECT_EQ(c.decodeErrors, 0);
        // 1300 precedes every binary frame.
        for (size_t i = 0; i < c.messages.size(); ++i) {
            if (!c.messages[i].binary) continue;
            ASSERT_GT(i, 0u);
            EXPECT_NE(c.messages[i - 1].payload.find("1300"), std::string::npos);
        }
        toneByMic[c.micName] = ProxyTone(c);
    }
    EXPECT_NEAR(toneByMic["原告"], 440, 15);
    EXPECT_NEAR(toneByMic["被告"], 1000, 15);
    for (const Json::Value& m : run.Messages()) {
        if (m["msgType"].asString() == "volume") {
            EXPECT_EQ(m["micName"].asString(), "tones");
        }
    }

    run.proxy().SendResult(0, R"("text":"你好","mic_id":1)");
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) { return CountType(ms, "success") == 1; }));
    for (const Json::Value& m : run.Messages()) {
        if (m["msgType"].asString() != "success") continue;
        EXPECT_EQ(m["text"].asString(), "你好");
        EXPECT_EQ(m["asrType"].asString(), "4");
        const std::string path = m["soundPath"].asString();
        EXPECT_EQ(path.compare(0, run.audioDir().size(), run.audioDir()), 0) << path;
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }

    // The client's commands come in GBK: the right channel of "tones" is renamed.
    ASSERT_TRUE(run.SendCommand(platform::Utf8ToAnsi(
        R"({"commnadType":3,"data":{"deviceName":"tones","micType":3,"newMicName":"被告代理人"}})")));
    ASSERT_TRUE(run.proxy().WaitFor([](const auto& cs) {
        return std::any_of(cs.begin(), cs.end(), [](const auto& c) {
            return c.renames == std::vector<std::string>{"被告代理人"};
        });
    }));

    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    const int status = run.WaitForEnd(15s);
    EXPECT_TRUE(ExitedWith(status, 1)) << status;
    ExpectGoodbyes(run);
    ExpectWholeRecordings(run, 2);
    ExpectNoSecrets(run);
}

// A client that stops reading its message pipe for longer than the channels' rings hold (30 s
// of audio; the device plays ten times faster than real time) costs no audio: the links go on
// while it does not read, every link carries its tone without a break, each recording holds at
// least what its link sent, no buffer overflow (-2) is reported, and the client gets messages
// again once it reads.
TEST(SayloomEndToEnd, ClientThatStopsReadingCostsNoAudio) {
    RunConfig config;
    config.timeScale = 10;
    config.extraIni = "[采集设备]\n音频压缩=0\n";  // PCM: what arrives is what was captured
    BridgeRun run(config);
    run.Start();
    ASSERT_TRUE(run.WaitForAudio(2, 50));
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) { return CountType(ms, "volume") > 0; }));
    run.PauseReading();
    size_t frames = 0;
    for (const auto& c : run.proxy().Connections()) frames = std::max(frames, c.audioFrames);
    // While the client reads nothing, 40 s of audio reach the proxy (the rings hold 30 s).
    ASSERT_TRUE(run.WaitForAudio(2, frames + 2000, 60s)) << "the audio waited for the client";
    const size_t before = run.Messages().size();
    run.ResumeReading();
    ASSERT_TRUE(
        run.WaitForMessages([&](const auto& ms) { return ms.size() > before + 1000; }, 20s));
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));

    EXPECT_EQ(CountType(run.Messages(), "error"), 0);
    EXPECT_NE(run.LogFiles().find("volume messages are dropped"), std::string::npos)
        << "the client's pause never filled the pipe";
    std::map<std::string, size_t> sentByMic;
    for (const auto& c : run.proxy().Connections()) {
        const double freq = c.micName == "原告" ? 440 : 1000;
        const std::vector<size_t> breaks = testsupport::Breaks(c.audio, freq, 16000);
        EXPECT_TRUE(breaks.empty())
            << c.micName << ": " << breaks.size() << " breaks, first at " << breaks.front();
        sentByMic[c.micName] = c.audio.size();
    }
    const std::vector<std::string> files = run.Recordings();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& f : files) {
        const std::string mic = f.find("原告") != std::string::npos ? "原告" : "被告";
        const long samples = bridgee2e::Mp3Samples(testsupport::ReadFile(f));
        EXPECT_GE(samples, static_cast<long>(sentByMic[mic])) << f;
    }
    ExpectNoSecrets(run);
}

// A recording that reaches a file-size limit (ulimit -f; a full disk fails the same way): the
// client hears of it once per channel (-12), the program goes on (no SIGXFSZ ends it), the
// links keep their audio, results name no recording, and the files end in whole frames.
TEST(SayloomEndToEnd, RecordingThatCannotBeWritten) {
    RunConfig config;
    config.timeScale = 10;
    BridgeRun run(config);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 60000;  // about 7 s of MP3; the program inherits it
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    run.Start();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) { return CountType(ms, "error") >= 2; }));
    const size_t frames = run.proxy().Connection(0).audioFrames;
    ASSERT_TRUE(run.WaitForAudio(2, frames + 500));  // 10 s more audio after the failure
    run.proxy().SendResult(0, R"("text":"after")");
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) { return CountType(ms, "success") == 1; }));
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
    for (const Json::Value& m : run.Messages()) {
        if (m["msgType"].asString() == "error") {
            EXPECT_EQ(m["errorCode"].asString(), "-12");
        }
        if (m["msgType"].asString() == "success") {
            EXPECT_EQ(m["soundPath"].asString(), "");
        }
    }
    EXPECT_EQ(CountType(run.Messages(), "error"), 2);
    for (const std::string& f : run.Recordings()) {
        const std::string bytes = testsupport::ReadFile(f);
        EXPECT_LE(bytes.size(), 60000u) << f;
        EXPECT_GT(bridgee2e::Mp3Samples(bytes), 16000 * 5) << f;
    }
    ExpectNoSecrets(run);
}

// Credentials in "ipHost" stay out of every log and console line (the start document's line,
// the proxy's address, the link's address and the hot-word upload's refusal): shown as "***@".
TEST(SayloomEndToEnd, CredentialsInTheProxyAddressAreMasked) {
    RunConfig config;
    config.ipHostPrefix = std::string("operator:") + bridgee2e::kSecret + "@";
    BridgeRun run(config);
    run.Start();
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) { return CountType(ms, "volume") > 0; }));
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
    const std::string logs = run.LogFiles();
    EXPECT_NE(logs.find("代理服务IP***@127.0.0.1:"), std::string::npos);
    EXPECT_NE(logs.find("\"ipHost\" : \"***@127.0.0.1:"), std::string::npos);
    // The upload refuses the address, as the links do, naming it masked.
    EXPECT_NE(logs.find("hot-word upload refused: credentials"), std::string::npos);
    EXPECT_NE(logs.find("(***@127.0.0.1:"), std::string::npos);
    ExpectNoSecrets(run);
}

// An address no link can use (credentials, a line break): the client hears -6 on each link,
// the log says why on lines of their own, and no credential goes anywhere.
TEST(SayloomEndToEnd, UnusableProxyAddressIsReported) {
    for (const std::string& prefix :
         {std::string("operator:") + bridgee2e::kSecret + "@", std::string("x\r\nforged line ")}) {
        RunConfig config;
        config.ipHostPrefix = prefix;
        BridgeRun run(config);
        run.Start();
        ASSERT_TRUE(run.WaitForMessages([](const auto& ms) {
            return CountErrors(ms, "-6") >= 2 && CountType(ms, "volume") > 0;
        }));
        ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
        EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
        EXPECT_EQ(CountErrors(run.Messages(), "-6"), 2);
        EXPECT_EQ(run.proxy().ConnectionCount(), 0u);
        const std::string logs = run.LogFiles();
        EXPECT_NE(logs.find("连接代理平台失败,"), std::string::npos);
        EXPECT_EQ(logs.find("\nforged line"), std::string::npos);
        EXPECT_EQ(run.Console().find("\nforged line"), std::string::npos);
        ExpectNoSecrets(run);
    }
}

// The card's file driver at four channels: four links, each with its own channel's tone.
TEST(SayloomEndToEnd, MultichannelCardFourChannels) {
    RunConfig config;
    config.micType = 1;
    config.freqs = {300, 600, 1200, 2000};
    BridgeRun run(config);
    run.Start();
    ASSERT_TRUE(run.WaitForAudio(4, 60));
    std::set<int> tones;
    for (const auto& c : run.proxy().Connections()) {
        EXPECT_EQ(c.headtypes[0], 1100);
        tones.insert(static_cast<int>(std::lround(ProxyTone(c) / 100.0) * 100));
    }
    EXPECT_EQ(tones, (std::set<int>{300, 600, 1200, 2000}));
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
    ExpectWholeRecordings(run, 4);
    ExpectNoSecrets(run);
}

// What other local users can reach of a run: the running program's command line (readable by
// all) no longer holds the start document with its credentials; the log folder, the log files
// and the recordings are the user's alone, whatever the umask lets through.
TEST(SayloomEndToEnd, NothingForOtherUsers) {
    const mode_t umaskBefore = ::umask(022);
    BridgeRun run({});
    run.Start();
    const std::string cmdline =
        testsupport::ReadFile("/proc/" + std::to_string(run.child().pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("Sayloom"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(bridgee2e::kSecret), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("pri_key"), std::string::npos) << cmdline;
    ASSERT_TRUE(run.WaitForAudio(2, 10));
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
    ::umask(umaskBefore);
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    const std::filesystem::path logs = run.dir() / "bin/log";
    EXPECT_EQ(0700u, mode(logs));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
        EXPECT_EQ(0600u, mode(e.path())) << e.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
    const std::vector<std::string> recordings = run.Recordings();
    EXPECT_EQ(2u, recordings.size());
    for (const std::string& r : recordings) EXPECT_EQ(0600u, mode(r)) << r;
}

// Renames the client sends as soon as the pipes are up, while the microphones' sessions may
// still be starting, reach every microphone (the latest name of each); none is lost.
TEST(SayloomEndToEnd, RenamesRightAfterThePipesConnect) {
    RunConfig config;
    config.micType = 1;
    config.freqs = {300, 600, 1200, 2000};
    BridgeRun run(config);
    run.Start();
    std::set<std::string> names;
    for (int mic = 1; mic <= 4; ++mic) {
        for (const char* name : {"旧", "新"}) {
            const std::string newName = std::string(name) + std::to_string(mic);
            ASSERT_TRUE(run.SendCommand(platform::Utf8ToAnsi(
                R"({"commnadType":3,"data":{"deviceName":")" + std::to_string(mic) +
                R"(","micType":1,"newMicName":")" + newName + R"("}})")));
            if (std::string(name) == "新") names.insert(newName);
        }
    }
    const auto finalNames = [](const std::vector<testsupport::ProxyConnection>& cs) {
        std::set<std::string> out;
        for (const auto& c : cs) out.insert(c.micName);
        return out;
    };
    EXPECT_TRUE(run.proxy().WaitFor([&](const auto& cs) { return finalNames(cs) == names; }));
    const std::set<std::string> got = finalNames(run.proxy().Connections());
    EXPECT_EQ(got, names);
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
}

// The client goes (its command pipe closes): the program ends with 1 at once, recordings
// whole. A console byte, SIGTERM, SIGINT and SIGHUP end it with 1 too, and every ending says
// goodbye on every link. Standard input at its end ends nothing.
TEST(SayloomEndToEnd, EndingsByPipeAndConsole) {
    {
        BridgeRun run({});
        run.Start();
        ASSERT_TRUE(run.WaitForAudio(2, 30));
        run.CloseCommandPipe();
        EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
        ExpectGoodbyes(run);
        ExpectWholeRecordings(run, 2);
    }
    {
        BridgeRun run({});
        run.Start();
        ASSERT_TRUE(run.WaitForAudio(2, 30));
        run.child().WriteInput("q");
        EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
        EXPECT_NE(run.LogFiles().find("获取到输入的字幕,进程退出：q"), std::string::npos);
        ExpectGoodbyes(run);
        ExpectWholeRecordings(run, 2);
        ExpectNoSecrets(run);
    }
    // A logout or shutdown (SIGHUP, SIGTERM) is an ending too: recordings whole.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        BridgeRun run({});
        run.Start();
        ASSERT_TRUE(run.WaitForAudio(2, 30));
        run.child().Signal(sig);
        EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
        ExpectGoodbyes(run);
        ExpectWholeRecordings(run, 2);
        // Every frame whose volume reached the client is in a recording (one volume message
        // per 320-sample frame).
        long recorded = 0;
        for (const std::string& f : run.Recordings())
            recorded += bridgee2e::Mp3Samples(testsupport::ReadFile(f));
        EXPECT_LE(320L * CountType(run.Messages(), "volume"), recorded);
    }
    {
        RunConfig config;
        config.pipeInput = false;  // /dev/null: at its end from the start
        BridgeRun run(config);
        run.Start();
        ASSERT_TRUE(run.WaitForAudio(2, 50));
        EXPECT_EQ(run.WaitForEnd(1s), -1);
        ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
        EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
    }
}

// The proxy drops a link: the client is told (-6, once), and the program ends with 1 five
// seconds after the next send fails on it, saying goodbye on the link that is still up. Both
// channels record to the end.
TEST(SayloomEndToEnd, ProxyDropReported) {
    BridgeRun run({});
    run.Start();
    ASSERT_TRUE(run.WaitForAudio(2, 25));
    run.proxy().Drop(0);
    ASSERT_TRUE(run.WaitForMessages([](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [](const Json::Value& m) {
            return m["msgType"].asString() == "error" && m["errorCode"].asString() == "-6";
        });
    }));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(20s), 1));
    EXPECT_EQ(CountErrors(run.Messages(), "-6"), 1);
    ExpectWholeRecordings(run, 2);
    std::vector<long> lengths;
    for (const std::string& f : run.Recordings())
        lengths.push_back(bridgee2e::Mp3Samples(testsupport::ReadFile(f)));
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_LT(std::labs(lengths[0] - lengths[1]), 16000) << lengths[0] << " " << lengths[1];
    ASSERT_TRUE(run.proxy().WaitFor([](const auto& cs) { return cs.size() == 2 && cs[1].ended; }));
    const auto up = run.proxy().Connection(1);
    ASSERT_FALSE(up.headtypes.empty());
    EXPECT_EQ(up.headtypes.back(), 1200);
    EXPECT_EQ(up.closeCode, 1001);
}

// Close-all against a proxy that stopped reading, at eight channels: every link says goodbye
// at once and the handshakes share one deadline, so the bridge ends within a few seconds, not
// one deadline per link (24 s).
TEST(SayloomEndToEnd, CloseAllAgainstAStalledProxy) {
    RunConfig config;
    config.micType = 1;
    config.freqs = {300, 500, 700, 900, 1100, 1300, 1500, 1700};
    config.script.stopReadingAfterFrames = 50;
    BridgeRun run(config);
    run.Start();
    ASSERT_TRUE(run.WaitForAudio(8, 10));
    ASSERT_TRUE(run.proxy().WaitFor([](const auto& cs) {
        return std::any_of(cs.begin(), cs.end(), [](const auto& c) { return c.audioFrames >= 50; });
    }));
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(12s), 1));
    EXPECT_EQ(run.Recordings().size(), 8u);
    // What the proxy finds once it reads again: every link's goodbye. (Its script holds it again
    // at each connection's own 50th frame, so it is let go until every connection has ended.)
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) {
        run.proxy().ResumeReading(0);
        ended = run.proxy().WaitFor(
            [](const auto& cs) {
                return std::all_of(cs.begin(), cs.end(), [](const auto& c) { return c.ended; });
            },
            250ms);
    }
    ExpectGoodbyes(run);
}

// An ending while a large card's start-up opens its links (a signal, or the close command):
// every link that reached the proxy gets its goodbye (one whose handshake runs says it when it
// opens, and none opens after the ending began), and no recording is left empty.
TEST(SayloomEndToEnd, EndingDuringAStartUp) {
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "close command");
        RunConfig config;
        config.micType = 1;
        config.freqs.clear();
        for (int i = 0; i < 64; ++i) config.freqs.push_back(300 + 30 * i);
        BridgeRun run(config);
        run.Start();
        // Some links are up, the rest still to come.
        ASSERT_TRUE(run.proxy().WaitFor([](const auto& cs) { return cs.size() >= 4; }));
        if (bySignal) {
            run.child().Signal(SIGTERM);
        } else {
            ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
        }
        EXPECT_TRUE(ExitedWith(run.WaitForEnd(20s), 1));
        ExpectGoodbyes(run);
        EXPECT_LT(run.proxy().ConnectionCount(), 64u) << "the start-up had ended";
        for (const std::string& f : run.Recordings())
            EXPECT_GT(std::filesystem::file_size(f), 0u) << f;
    }
}

// A type-4 microphone count of two thousand million: the start-up is bounded, and the close
// command ends the bridge while it would still run.
TEST(SayloomEndToEnd, CloseDuringAHugeTranscriptionStartUp) {
    RunConfig config;
    config.micType = 4;
    config.extraIni = "[采转麦克风设置]\n麦克风数量=2000000000\n";
    BridgeRun run(config);
    run.Start();
    ASSERT_TRUE(run.SendCommand(R"({"commnadType":0})"));
    EXPECT_TRUE(ExitedWith(run.WaitForEnd(12s), 1));
}

// A result the client can no longer take: close-all ends every link and the program ends with
// 1 (the command pipe that close-all closed ends it at once, before the result writer's own
// five-second ending); in debug mode it stays up and says why.
TEST(SayloomEndToEnd, ResultWriteFailure) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug mode" : "normal");
        RunConfig config;
        config.debugMode = debug;
        BridgeRun run(config);
        run.Start();
        ASSERT_TRUE(run.WaitForAudio(2, 30));
        run.ShutdownMessagePipe();
        run.proxy().SendResult(0, R"("text":"lost")");
        ASSERT_TRUE(run.proxy().WaitFor(
            [](const auto& cs) {
                return std::all_of(cs.begin(), cs.end(), [](const auto& c) { return c.ended; });
            },
            10s));
        for (const auto& c : run.proxy().Connections()) EXPECT_EQ(c.closeCode, 1001);
        if (debug) {
            EXPECT_EQ(run.WaitForEnd(6s), -1);
            EXPECT_TRUE(run.Running());
            EXPECT_NE(run.LogFiles().find("管道没有写入,服务端管道已经关闭。"), std::string::npos);
        } else {
            EXPECT_TRUE(ExitedWith(run.WaitForEnd(15s), 1));
            ExpectWholeRecordings(run, 2);
        }
    }
}

// A crash from outside writes the dump beside the program and ends with the signal.
TEST(SayloomEndToEnd, CrashWritesDump) {
    if (!platform::kCrashFilterAvailable) GTEST_SKIP() << "the sanitizer owns the crash signals";
    struct rlimit core = {0, 0};
    setrlimit(RLIMIT_CORE, &core);
    BridgeRun run({});
    run.Start();
    ASSERT_TRUE(run.WaitForAudio(2, 10));
    run.child().Signal(SIGSEGV);
    const int status = run.WaitForEnd(15s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_TRUE(std::filesystem::exists(run.dir() / "bin/Dmp/CrashDumpFile.dmp"));
    EXPECT_NE(run.Console().find("code 11 "), std::string::npos);
}

}  // namespace
