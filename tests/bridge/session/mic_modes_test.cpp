// The microphone start-ups with temporary INI files and file devices: what they write into
// the INI, which sessions they open and how they fill the session registry.
#include "session/mic_modes.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/exit.h"
#include "bridge_seams.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "session/session_registry.h"
#include "session_world.h"
#include "tone.h"

using sessiontest::SessionWorld;

namespace {

std::string G(const char* utf8) { return platform::Utf8ToAnsi(utf8); }

// Two waveIn file devices; returns their names as the device capabilities give them.
std::vector<std::string> WaveInDevices(SessionWorld& w, int count) {
    std::string selection = "file:";
    for (int i = 0; i < count; ++i) {
        const std::string path = testsupport::WriteToneWav(
            w.dir / ("dev" + std::to_string(i) + ".wav"), {440.0 + 100 * i}, 16000, 1.0);
        selection += (i ? "," : "") + path;
    }
    w.env.Set("SAYLOOM_WAVEIN", selection);
    ASR::g_nWaveInCount = count;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[32] = {};
        ASRGetDeviceName(i, name);
        names.push_back(name);
    }
    return names;
}

std::string Ini(const SessionWorld& w, const std::string& section, const std::string& key) {
    std::string v;
    platform::GetProfileStringA(w.MainIni(), section, key, "", v, 200);
    return v;
}

std::vector<std::string> CodesIn(const std::vector<std::string>& messages) {
    std::vector<std::string> codes;
    for (const Json::Value& e : sessiontest::PipeClient::OfType(messages, "error"))
        codes.push_back(e["errorCode"].asString());
    return codes;
}

std::vector<std::string> ErrorCodes(const SessionWorld& w) { return CodesIn(w.client.Messages()); }

// Waits for `n` error messages, then a moment for any that should not come.
std::vector<std::string> WaitForErrors(SessionWorld& w, size_t n) {
    w.client.WaitFor([&](const auto& m) { return CodesIn(m).size() >= n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ErrorCodes(w);
}

}  // namespace

// An empty INI gains every device's defaults, the four keys in order; only the first device
// (channel type 1) opens, as mono with 角色1. With isSimpleSingleMic every device opens mono.
TEST(MicModes, WaveInDefaults) {
    for (bool simple : {false, true}) {
        SCOPED_TRACE(simple);
        SessionWorld w(ASR::MicType::WaveIn);
        ASR::StartParam::Instance().isSimpleSingleMic = simple;
        const auto names = WaveInDevices(w, 2);
        ASR::StartWaveInMics();

        const std::string text = platform::AnsiToUtf8(testsupport::ReadFile(w.MainIni()));
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i + 1);
            const std::string block = "[" + names[i] + "]\r\n声道类型=" + (i ? "0" : "1") +
                                      "\r\n单声道角色=角色" + n + "\r\n左声道角色=左声道角色" + n +
                                      "\r\n右声道角色=右声道角色" + n + "\r\n";
            EXPECT_NE(std::string::npos, text.find(block)) << text;
        }
        const auto entries = ASR::MicTable::Instance().Entries();
        ASSERT_EQ(simple ? 2u : 1u, entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_GT(entries[i].first, 0);
            EXPECT_EQ(names[i], entries[i].second.deviceName);
            EXPECT_EQ(G("角色") + std::to_string(i + 1), entries[i].second.role1Name);
            EXPECT_EQ(1, ASR::FindProcess(entries[i].first)->Channels());
        }
        EXPECT_EQ(entries.size(), ASR::MicTable::Instance().Handles().size());
        EXPECT_TRUE(ErrorCodes(w).empty());
    }
}

// Channel type 2: one session, left and right named by their roles; the registry carries the
// left role.
TEST(MicModes, WaveInStereoRoles) {
    SessionWorld w(ASR::MicType::WaveIn);
    const auto names = WaveInDevices(w, 1);
    ASR::IniHelper& ini = ASR::IniHelper::Instance();
    platform::WriteProfileStringA(w.MainIni(), names[0], ini.m_keyChannelType, "2");
    platform::WriteProfileStringA(w.MainIni(), names[0], ini.m_keyLeftRole, G("审判长"));
    platform::WriteProfileStringA(w.MainIni(), names[0], ini.m_keyRightRole, G("书记员"));
    ASR::StartWaveInMics();
    const auto entries = ASR::MicTable::Instance().Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(G("审判长"), entries[0].second.role1Name);
    auto s = ASR::FindProcess(entries[0].first);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2, s->Channels());
    EXPECT_EQ(G("审判长"), s->Left()->MicName());
    EXPECT_EQ(G("书记员"), s->Right()->MicName());
    // A channel type already set means no defaults are written.
    EXPECT_EQ("2", Ini(w, names[0], ini.m_keyChannelType));
    EXPECT_EQ("", Ini(w, names[0], ini.m_keyMonoRole));
}

// A device that fails to open (gone since it was counted) stops the opening there: -3, its
// handle 0 recorded, the devices after it not tried, the ones before still running.
TEST(MicModes, WaveInStopsAtTheFirstFailure) {
    SessionWorld w(ASR::MicType::WaveIn);
    ASR::StartParam::Instance().isSimpleSingleMic = true;
    WaveInDevices(w, 1);
    ASR::g_nWaveInCount = 3;
    ASR::StartWaveInMics();
    const auto handles = ASR::MicTable::Instance().Handles();
    ASSERT_EQ(2u, handles.size());
    EXPECT_GT(handles[0], 0);
    EXPECT_EQ(0, handles[1]);
    EXPECT_TRUE(ASR::FindProcess(handles[0])->IsStarted());
    EXPECT_EQ(std::vector<std::string>{"-3"}, WaitForErrors(w, 1));
}

// No device: -5, and (debug mode, so nothing ends the process) -11 for the empty registry.
TEST(MicModes, WaveInWithoutDevices) {
    SessionWorld w(ASR::MicType::WaveIn);
    ASR::IniHelper::Instance().m_bDebug = true;
    WaveInDevices(w, 0);
    ASR::StartWaveInMics();
    EXPECT_EQ((std::vector<std::string>{"-5", "-11"}), WaitForErrors(w, 2));
}

// Type 4: one real session, then pseudo-handles -1, -2; the table in handle order.
TEST(MicModes, TranscriptionHandles) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::IniHelper::Instance().m_nTranscribeMicCount = 3;
    ASR::StartIflytekMics();
    const auto handles = ASR::MicTable::Instance().Handles();
    ASSERT_EQ(3u, handles.size());
    EXPECT_GT(handles[0], 0);
    EXPECT_EQ(-1, handles[1]);
    EXPECT_EQ(-2, handles[2]);
    const auto entries = ASR::MicTable::Instance().Entries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(-2, entries[0].first);
    EXPECT_EQ("3", entries[0].second.deviceName);
    EXPECT_EQ(-1, entries[1].first);
    EXPECT_EQ("2", entries[1].second.deviceName);
    EXPECT_EQ(handles[0], entries[2].first);
    EXPECT_EQ("1", entries[2].second.deviceName);
}

// Type 4 names every microphone a room can hold (a count of 100 names 100), bounded at 1024,
// and the default roles of its microphones reach the INI in one rewrite of the file, not one
// per microphone.
TEST(MicModes, TranscriptionCountBoundedRolesWrittenOnce) {
    struct Case {
        int32_t count;
        int named;
    };
    for (const Case c : {Case{100, 100}, Case{1500, 1024}}) {
        SCOPED_TRACE(c.count);
        SessionWorld w(ASR::MicType::Iflytek);
        ASR::IniHelper::Instance().m_nTranscribeMicCount = c.count;
        // The link's authentication reads the court code: there already, it writes nothing.
        ASR::IniHelper::Instance().GetDeviceId();
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, w.dir.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
        ASR::StartIflytekMics();
        int rewrites = 0;
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && std::string(e->name) == "main.ini") ++rewrites;
                p += sizeof(inotify_event) + e->len;
            }
        }
        close(watch);
        EXPECT_EQ(1, rewrites);
        const auto handles = ASR::MicTable::Instance().Handles();
        ASSERT_EQ(size_t(c.named), handles.size());
        EXPECT_EQ(-(c.named - 1), handles.back());
        const std::string last = std::to_string(c.named);
        const std::string next = std::to_string(c.named + 1);
        EXPECT_EQ(last, Ini(w, G("采转麦克风设置"), last + G("号麦角色")));
        EXPECT_EQ("", Ini(w, G("采转麦克风设置"), next + G("号麦角色")));
    }
}

// Renames sent while the start-up runs, for microphones it has not opened yet, reach them when
// they open: the latest name per device, the session's link and the stored role alike. Names
// for devices the start-up never opens are dropped when it ends; later ones are not held.
TEST(MicModes, RenamesBeforeTheSessionOpensAreApplied) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::IniHelper::Instance().m_nTranscribeMicCount = 3;
    ASR::MicTable& table = ASR::MicTable::Instance();
    table.HoldRenames();
    ASR::RenameMic("1", 1, true, G("旧名"));
    ASR::RenameMic("1", 1, true, G("审判长"));
    ASR::RenameMic("3", 0, true, G("书记员"));
    ASR::RenameMic("9", 1, true, G("无"));
    ASR::RenameMic("2", 0, true, G("先"));
    // Names for devices by the thousand are not all kept; a device already held still takes
    // its latest name.
    for (int i = 0; i < 1000; ++i) ASR::RenameMic("x" + std::to_string(i), 0, true, "x");
    ASR::RenameMic("2", 0, true, G("后来"));
    ASR::StartIflytekMics();
    table.ReleaseHeldRenames();
    EXPECT_EQ(G("审判长"), table.RoleOfDevice("1").value_or(""));
    EXPECT_EQ(G("书记员"), table.RoleOfDevice("3").value_or(""));
    EXPECT_EQ(G("后来"), table.RoleOfDevice("2").value_or(""));
    const auto session = ASR::FindProcess(table.HandleOfDevice("1").value_or(0));
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(G("审判长"), session->Left()->MicName());
    ASSERT_TRUE(w.proxy.WaitFor(
        [](const auto& cs) { return cs.size() == 1 && cs[0].micName == "审判长"; }));

    // Held no longer: a name for a device not (yet) in the table is lost, as before.
    ASR::RenameMic("4", 0, true, G("迟到"));
    ASR::RegisterMic(-7, "4", G("角色4"));
    EXPECT_EQ(G("角色4"), table.RoleOfDevice("4").value_or(""));
    ASR::RegisterMic(-8, "9", G("角色9"));
    EXPECT_EQ(G("角色9"), table.RoleOfDevice("9").value_or(""));
}

// A close-all of the running bridge makes a start-up give up before its next microphone;
// command 2's start-up, after the close-all (the bridge no longer runs), is not stopped by it.
TEST(MicModes, StartUpGivesUpForAClose) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::IniHelper::Instance().m_nTranscribeMicCount = 3;
    ASR::g_bCloseAllBegun = true;
    ASR::StartIflytekMics();
    EXPECT_TRUE(ASR::MicTable::Instance().Handles().empty());
    ASR::g_bRunning = false;
    ASR::StartIflytekMics();
    EXPECT_EQ(3u, ASR::MicTable::Instance().Handles().size());
}

// Once the process is ending, a start-up opens no further microphone.
TEST(MicModes, StartUpGivesUpForTheEnding) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::IniHelper::Instance().m_nTranscribeMicCount = 3;
    bridgetest::ExitRecorder exits;
    ASR::ExitProcessOnce(1);
    ASR::StartIflytekMics();
    EXPECT_TRUE(ASR::MicTable::Instance().Handles().empty());
    EXPECT_EQ(0u, w.proxy.ConnectionCount());
}

// Eight roles on a six-microphone array: six sessions, numbered 1..6.
TEST(MicModes, ArrayOfEightRolesOpensSix) {
    SessionWorld w(ASR::MicType::Pandora);
    const std::string path =
        testsupport::WriteToneWav(w.dir / "array.wav", {300, 400, 500, 600, 700, 800}, 16000, 1.0);
    w.env.Set("SAYLOOM_PANDORA", "file:" + path);
    ASR::IniHelper::Instance().m_nRoleCount = 8;
    ASR::StartPandoraMics();
    const auto entries = ASR::MicTable::Instance().Entries();
    ASSERT_EQ(6u, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_GT(entries[i].first, 0);
        EXPECT_EQ(std::to_string(i + 1), entries[i].second.deviceName);
    }
    // Every microphone's volumes name it as the registry does, from the first one on.
    const auto volumeNames = [](const std::vector<std::string>& messages) {
        std::set<std::string> names;
        for (const Json::Value& v : sessiontest::PipeClient::OfType(messages, "volume"))
            names.insert(v["micName"].asString());
        return names;
    };
    ASSERT_TRUE(w.client.WaitFor([&](const auto& m) { return volumeNames(m).size() >= 6; }));
    EXPECT_EQ(volumeNames(w.client.Messages()),
              (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_TRUE(ASR::Pandora::IsOpen());
    // Stopping one session closes the shared array for all; once released, that session
    // never closes it again, also not the array opened anew before the session is freed.
    std::shared_ptr<ASR::ASRProcess> held = ASR::FindProcess(entries[0].first);
    EXPECT_EQ(1, ASRClose(entries[0].first));
    EXPECT_FALSE(ASR::Pandora::IsOpen());
    std::vector<int> angles{0, 90};
    ASSERT_EQ(0, ASR::Pandora::Instance().Open(angles.data(), 1));
    held.reset();
    EXPECT_TRUE(ASR::Pandora::IsOpen());
}

// The card: no driver (-9, then -10 for no input channel in debug mode), every driver
// failing (-10), and a card that opens: one session per configured microphone.
TEST(MicModes, Card) {
    struct Case {
        const char* name;
        std::vector<asiodrv::FileDriverConfig> drivers;
        std::vector<std::string> errors;
        size_t sessions;
    };
    asiodrv::FileDriverConfig good;
    good.inputs = 2;
    good.pump = true;
    asiodrv::FileDriverConfig bad = good;
    bad.faults = {{asiodrv::Call::kInit, 0}};
    const Case cases[] = {
        {"no driver", {}, {"-9", "-10"}, 2},
        {"all failing", {bad, bad}, {"-10", "-10"}, 2},
        {"opens", {bad, good}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionWorld w(ASR::MicType::Asio);
        ASR::IniHelper::Instance().m_bDebug = true;
        w.env.Set("SAYLOOM_ASIO", "none:");
        asiodrv::SetFileDrivers(c.drivers);
        platform::WriteProfileStringA(w.MainIni(), ASR::IniHelper::Instance().m_secCrosstalk,
                                      ASR::IniHelper::Instance().m_keyMicCount, "2");
        ASR::StartAsioMics();
        EXPECT_EQ(c.errors, WaitForErrors(w, c.errors.size()));
        const auto entries = ASR::MicTable::Instance().Entries();
        EXPECT_EQ(c.sessions, entries.size());
        if (c.errors.empty()) {
            EXPECT_EQ("1", entries[0].second.deviceName);
            EXPECT_EQ(G("麦1"), entries[0].second.role1Name);
            EXPECT_TRUE(Asio::AsioDev::IsInstanceInit());
        }
        for (int64_t h : ASR::LiveSessions()) ASRClose(h);
        if (Asio::AsioDev::IsInstanceInit()) ASRAsioFinish();
        asiodrv::SetFileDrivers({});
    }
}
