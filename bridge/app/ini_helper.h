// The bridge's INI settings. Every setting of the main INI (the start document's
// "micConfigPath") has a default; a missing or empty value reads as its default, which is
// written back at once, so a file that starts empty fills up with every setting consulted.
// The settings folder (Documents/Tramwell) holds the single-microphone speaker file and the
// debug marker. Names, values and paths are GBK; paths reach the file system in UTF-8.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ASR {

class IniHelper {
public:
    static IniHelper& Instance();

    // Remembers the main INI (creating it empty when missing), creates the settings folder
    // and the single-microphone file, and caches the start-up settings. Called once by the
    // start-up; tests call it again for a fresh state.
    void Init(const std::string& mainIniPath);

    // The read rule: the value of [section] key in the main INI, at most 199 bytes; when it
    // is empty, `def`, written back under the same section and key (an empty default too).
    // Without a main INI path nothing is written and `def` is returned.
    std::string ReadValue(const std::string& section, const std::string& key,
                          const std::string& def);

    // [section] key of the main INI as it stands (at most 199 bytes; "" when missing), and
    // the write of one value, for the parts that keep their own defaults. Nothing is read or
    // written in a file that UsableIni refuses.
    std::string ReadMainRaw(const std::string& section, const std::string& key);
    void WriteMainRaw(const std::string& section, const std::string& key, const std::string& value);
    // [单麦多人设置] key of the single-microphone file; "" when missing or refused.
    std::string ReadSingleMulti(const std::string& key);

    int32_t GetAudioCompression();
    std::string GetDeviceId();
    int32_t GetTranscribeMicCount();
    std::string GetTranscribeMicRole(int n);
    // The roles of microphones 1..count, by the read rule, with every missing one written back
    // in one rewrite of the file.
    std::vector<std::string> GetTranscribeMicRoles(int count);
    bool IsConferenceOn();
    int32_t GetConferenceRoleCount();
    std::string GetConferenceRoleName(int n);
    void GetConferenceRoleAngles(int n, int& start, int& end);
    bool IsSaveRawAudio();
    int32_t GetCrosstalkMicCount();
    std::string GetCrosstalkMicRole(int n);
    bool IsSelfLearningOn();
    std::string GetSelfLearningIp();
    std::string GetSelfLearningPort();
    int32_t GetSerialBaudRate();
    int32_t GetSerialPortIndex();
    int32_t GetSerialDataLength();
    std::string GetSerialMicFlagBits();
    std::string GetSerialCommand();
    int32_t GetMinVolume(const std::string& deviceName);
    // Whether the debug marker (a file, not a folder) is there now.
    bool IsDebugMode();

    std::string m_strMainIni;         // as the start document gives it (GBK)
    std::string m_strSingleMultiIni;  // settings folder + "/sigleDeviceultiplyMan.ini", or empty

    // Section and key names (GBK), for the parts that call the profile functions themselves.
    const std::string m_secCapture;           // 采集设备
    const std::string m_keyAudioCompression;  // 音频压缩
    const std::string m_secTranscribe;        // 采转麦克风设置
    const std::string m_keyDeviceId;          // 设备ID
    const std::string m_keyMicCount;  // 麦克风数量 ([采转麦克风设置] and [防串音设置])
    const std::string m_keyMicRoleSuffix;     // 号麦角色 (n号麦角色)
    const std::string m_secConference;        // 会议麦克风设置
    const std::string m_keyConferenceOn;      // 开启
    const std::string m_keyRoleCount;         // 角色数
    const std::string m_keyRoleAngleSuffix;   // 号角色角度
    const std::string m_keyRoleNameSuffix;    // 号角色名
    const std::string m_secCrosstalk;         // 防串音设置
    const std::string m_keySaveRawAudio;      // 保存音频处理前数据
    const std::string m_secSelfLearning;      // 自学习设置
    const std::string m_keySelfLearningOn;    // 是否开启
    const std::string m_keySelfLearningIp;    // Ip地址
    const std::string m_keySelfLearningPort;  // 端口
    const std::string m_secSerial;            // 串口设置
    const std::string m_keyBaudRate;          // 波特率
    const std::string m_keyPortIndex;         // 串口索引
    const std::string m_keyDataLength;        // 数据长度
    const std::string m_keyMicFlagBits;       // 麦克风标志位
    const std::string m_keySendCommand;       // 发送指令
    const std::string m_keyMinVolume;         // 麦克风最小音量 (waveIn device sections)
    const std::string m_keyChannelType;       // 声道类型
    const std::string m_keyMonoRole;          // 单声道角色
    const std::string m_keyLeftRole;          // 左声道角色
    const std::string m_keyRightRole;         // 右声道角色
    const std::string m_secSingleMulti;       // 单麦多人设置 (in the single-microphone file)

    // Cached by Init.
    int32_t m_nTranscribeMicCount = 0;
    int32_t m_nAudioCompression = 0;
    bool m_bSelfLearning = false;
    std::atomic<bool> m_bDebug{false};
    bool m_bSaveRawAudio = false;
    bool m_bConferenceOn = false;
    int32_t m_nRoleCount = 0;

    // The largest INI file read. Every setting reads its file anew, so a file of any size
    // would cost its size in memory and time at each read; a real one, 1,024 type-4 roles of
    // 199 bytes included, stays far below.
    static constexpr long long kMaxIniBytes = 1 << 20;

private:
    IniHelper();
    // Whether the INI at `gbkPath` may be read and written: it is missing (a write creates
    // it) or a regular file of at most kMaxIniBytes. A refusal is logged once, until the file
    // is usable again.
    bool UsableIni(const std::string& gbkPath);
    int32_t ReadInt(const std::string& section, const std::string& key, int32_t def);

    std::mutex m_refusedLock;
    std::set<std::string> m_refused;  // INI paths whose refusal has been logged
};

// The settings folder (GBK): the documents folder + "/Tramwell"; empty when no documents
// folder is known (nothing is then created or read there).
std::string GetConfigDir();

// Standard string-to-integer reading of a setting: blanks skipped, an optional sign, digits up
// to the first other character ("8 abc" gives 8). False when no digit follows or the number
// does not fit in 32 bits.
bool ParseLeadingInt(const std::string& text, int32_t& out);

}  // namespace ASR
