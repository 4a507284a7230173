/*
 * Starts the microphones for the process's MicType, each as one recognition session opened through
 * OpenSession with the start document's ipHost and OnRecognitionResult, and records each with
 * RegisterMic under a name and role. The four start-ups hold MicStartupLock for their whole run
 * and ask GiveUpForClose before every open, so a close-all or the process's ending stops them
 * between microphones. Their settings come from the INI. An unusable setup reports an error code
 * and calls ExitUnlessDebug(5000); the array start-up instead reports and returns.
 */
#include "session/mic_modes.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/exit.h"
#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "app/text.h"
#include "audio/asio_dev.h"
#include "audio/capture_audio2.h"
#include "audio/pandora.h"
#include "client/error.h"
#include "session/asr_exports.h"
#include "session/result_delivery.h"
#include "session/session_registry.h"

#undef LOG
// Every line logged here goes under the main module's name.
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

std::string ReadMainIni(const std::string& section, const std::string& key) {
    return IniHelper::Instance().ReadMainRaw(section, key);
}

void WriteMainIni(const std::string& section, const std::string& key, const std::string& value) {
    IniHelper::Instance().WriteMainRaw(section, key, value);
}

// `deviceName` is the microphone's MicTable name, which its volume messages carry.
int64_t Open(int type, int device, const std::string& role1, const std::string& role2,
             const std::string& deviceName) {
    // Every microphone's results go to OnRecognitionResult.
    return OpenSession(type, device, role1, role2, StartParam::Instance().ipHost,
                       &OnRecognitionResult, deviceName);
}

// A close-all of the running bridge has begun (the client's close, or its pipes gone), or the
// process is ending: the start-up opens no further microphone. Command 2's start-up, after the
// close-all, is not stopped by the close-all.
bool GiveUpForClose() {
    if (ProcessEnding()) {
        LOG(INFO) << "microphone start-up given up for the ending";
        return true;
    }
    // Gives up only when a close-all has begun and the bridge is still running.
    if (!g_bCloseAllBegun || !g_bRunning) return false;
    LOG(INFO) << "microphone start-up given up for the close";
    return true;
}

}  // namespace

std::mutex& MicStartupLock() {
    // Allocated once and never destroyed, so the lock still exists for a start-up that runs while
    // the process ends.
    static auto* lock = new std::mutex;
    return *lock;
}

void StartWaveInMics() {
    std::lock_guard<std::mutex> g(MicStartupLock());
    IniHelper& ini = IniHelper::Instance();
    const int n = g_nWaveInCount.load();
    LOG(INFO) << LogText(GBK("音频采集设备数量：")) << n;
    if (n < 1) {
        ReportError(kErrNoMicrophone);
        // When ExitUnlessDebug returns, n is below 1 and both loops are skipped.
        ExitUnlessDebug(5000);
    }

    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        platform::WaveInCaps caps{};
        WaveInDeviceCaps(static_cast<uint32_t>(i), &caps);
        // The name stops at the field's end even without a NUL; it is also the microphone's INI
        // section and registry name.
        const std::string name(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
        names.push_back(name);
        const std::string type = ReadMainIni(name, ini.m_keyChannelType);
        // A device with no channel type yet gets defaults: device 0 type "1" (mono), every other
        // device "0" (not opened), and roles numbered from 1, so the third device's roles end in
        // "3".
        if (type.empty()) {
            const std::string number = std::to_string(i + 1);
            WriteMainIni(name, ini.m_keyChannelType, i == 0 ? "1" : "0");
            WriteMainIni(name, ini.m_keyMonoRole, GBK("角色") + number);
            WriteMainIni(name, ini.m_keyLeftRole, GBK("左声道角色") + number);
            WriteMainIni(name, ini.m_keyRightRole, GBK("右声道角色") + number);
        }
        // `type` was read before any defaults were written, so a new device logs an empty type.
        LOG(INFO) << LogText(GBK("设备号: ")) << i << LogText(GBK(",设备名称")) << LogText(name)
                  << LogText(GBK(",声道类型: ")) << LogText(type);
    }

    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (GiveUpForClose()) return;
        const std::string& name = names[static_cast<size_t>(i)];
        int32_t type = 0;
        // An unparsable type counts as 0, which is skipped unless the simple single-microphone
        // setting forces every device to mono.
        if (!ParseLeadingInt(ReadMainIni(name, ini.m_keyChannelType), type)) type = 0;
        if (StartParam::Instance().isSimpleSingleMic)
            type = 1;
        else if (type != 1 && type != 2)
            continue;
        // Type 1 takes the mono role, type 2 the left role, and the right role is always read.
        const std::string role1 =
            ReadMainIni(name, type == 1 ? ini.m_keyMonoRole : ini.m_keyLeftRole);
        const std::string role2 = ReadMainIni(name, ini.m_keyRightRole);
        const int64_t h = Open(type, i, role1, role2, name);
        LOG(INFO) << LogText(GBK("选择的type: ")) << type;
        // RegisterMic is handed the handle before it is checked, 0 included.
        RegisterMic(h, name, role1);
        LOG(INFO) << "llHandle[" << k << "] = " << h;
        if (h == 0) {
            ReportError(kErrSomeMicsFailed);
            // After the first failed open, no later device is opened.
            break;
        }
        ++k;
    }
    // Ends the program when the table holds no microphone after all the opens.
    if (MicTable::Instance().Entries().empty()) {
        ReportError(kErrNoMicEnabled);
        ExitUnlessDebug(5000);
    }
}

void StartAsioMics() {
    std::lock_guard<std::mutex> g(MicStartupLock());
    IniHelper& ini = IniHelper::Instance();
    const int c = ASRGetAsioDriverCount();
    if (c <= 0) {
        LOG(ERROR) << LogText(GBK("未找到ASIO设备"));
        ReportError(kErrNoAsioDriver);
        ExitUnlessDebug(5000);
    }
    for (int i = 0; i < c; ++i) {
        char name[128] = {};
        ASRGetAsioDriverName(i, name, sizeof name);
        LOG(INFO) << LogText(GBK("asio驱动名称：")) << LogText(name);
    }
    // No more microphones than the card can have inputs.
    const int m = std::clamp(ini.GetCrosstalkMicCount(), 0, Asio::kMaxAsioChannels);
    bool opened = false;
    // Drivers are tried in list order; the first whose ASRAsioInit succeeds is kept.
    for (int i = 0; i < c && !opened; ++i) opened = ASRAsioInit(i, static_cast<unsigned>(m)) >= 0;
    // The `c > 0` test keeps a debug run, in which ExitUnlessDebug returns, from also reporting an
    // init failure when there is no driver.
    if (c > 0 && !opened) {
        LOG(ERROR) << LogText(GBK("Asio 打开失败：")) << "0";
        ReportError(kErrAsioInitFailed);
        ExitUnlessDebug(5000);
    }
    const int ch = ASRAsioGetChannels();
    LOG(INFO) << LogText(GBK("设备支持通道数：")) << ch;
    if (ch <= 0) {
        ReportError(kErrAsioNoInput);
        ExitUnlessDebug(5000);
    }
    for (int j = 0; j < m; ++j) {
        if (GiveUpForClose()) return;
        const std::string role = ini.GetCrosstalkMicRole(j + 1);
        LOG(INFO) << LogText(GBK("通道 ")) << j << LogText(GBK(" 名称：")) << LogText(role);
        const std::string number = std::to_string(j + 1);
        // Each card input j becomes a mono session on input j, named and registered as j+1, so
        // inputs 0 and 1 are microphones "1" and "2".
        RegisterMic(Open(1, j, role, "", number), number, role);
    }
}

void StartPandoraMics() {
    std::lock_guard<std::mutex> g(MicStartupLock());
    IniHelper& ini = IniHelper::Instance();
    const int k = std::clamp<int>(ini.m_nRoleCount, 0, Pandora::kMaxMics);
    std::vector<int> angles(static_cast<size_t>(2 * k));
    for (int r = 1; r <= k; ++r) {
        // Each role fills two adjacent entries: role 2 fills angles[2] and angles[3].
        ini.GetConferenceRoleAngles(r, angles[static_cast<size_t>(2 * (r - 1))],
                                    angles[static_cast<size_t>(2 * (r - 1) + 1)]);
    }
    Pandora& array = Pandora::Instance();
    // The array is opened with k angle pairs; when the open fails, the error is reported and no
    // microphone starts, but the process does not exit.
    if (array.Open(angles.data(), k) != 0) {
        ReportError(kErrMicOpenFailed);
        return;
    }
    array.StartDevice();
    for (int r = 0; r < k; ++r) {
        if (GiveUpForClose()) return;
        const std::string role = ini.GetConferenceRoleName(r + 1);
        const std::string number = std::to_string(r + 1);
        RegisterMic(Open(1, r, role, "", number), number, role);
    }
}

void StartIflytekMics() {
    std::lock_guard<std::mutex> g(MicStartupLock());
    IniHelper& ini = IniHelper::Instance();
    const int m = std::clamp<int>(ini.m_nTranscribeMicCount, 0, kMaxTranscribeMics);
    // The warning shows both the configured count and the count actually used.
    if (m != ini.m_nTranscribeMicCount)
        LOG(WARNING) << "type-4 microphone count " << ini.m_nTranscribeMicCount << ", " << m
                     << " used";
    LOG(INFO) << LogText(GBK("讯飞麦克风数量为")) << m;
    const std::vector<std::string> roles = ini.GetTranscribeMicRoles(m);
    for (int j = 0; j < m; ++j) {
        if (GiveUpForClose()) return;
        const std::string& role = roles[static_cast<size_t>(j)];
        LOG(INFO) << LogText(GBK("讯飞")) << (j + 1) << LogText(GBK("麦克风名称")) << LogText(role);
        const std::string number = std::to_string(j + 1);
        // Only the first microphone opens a session, on device 0; the others are registered with
        // the handles -1, -2 and so on, so three microphones give a real handle, -1 and -2.
        const int64_t h = j == 0 ? Open(1, 0, role, "", number) : -static_cast<int64_t>(j);
        RegisterMic(h, number, role);
    }
}

void StartMics(MicType micType) {
    switch (micType) {
    case MicType::Asio: StartAsioMics(); break;
    case MicType::WaveIn:
        // Minimum volumes are printed only for waveIn, after its microphones are registered.
        StartWaveInMics();
        PrintMinVolumes();
        break;
    case MicType::Pandora: StartPandoraMics(); break;
    case MicType::Iflytek: StartIflytekMics(); break;
    // Any other type starts no microphone.
    default: break;
    }
}

void PrintMinVolumes() {
    for (const auto& [handle, record] : MicTable::Instance().Entries()) {
        // One console line per registered microphone, with the minimum volume the INI gives for
        // its registry name.
        const int v = IniHelper::Instance().GetMinVolume(record.deviceName);
        ConsolePrintf(GBK("[%s] 最小音量 %d \n"), record.deviceName, v);
    }
}

}  // namespace ASR
