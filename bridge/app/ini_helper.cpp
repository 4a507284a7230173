/*
 * Reads and writes the bridge's settings in a main INI and a single-microphone INI through the
 * platform profile functions, with one never-destroyed instance holding the paths, the GBK section
 * and key names, and the values cached at start-up. Init must run first: it stores the main path,
 * creates the folder and both files when missing, then reads the start-up settings. Each of those
 * reads writes its default back through ReadValue when the value is missing. Every read opens its
 * file anew after UsableIni accepts it, and the refused set, under its mutex, keeps one error line
 * per bad path.
 */
#include "app/ini_helper.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/log_source.h"
#include "app/text.h"
#include "platform/folders.h"
#include "platform/profile.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogIniHelper, severity)

#ifndef SAYLOOM_DEFAULT_DEVICE_ID
// A build may define either default; it is used only when the setting is missing or empty in the
// main INI.
#define SAYLOOM_DEFAULT_DEVICE_ID "0000"
#endif
#ifndef SAYLOOM_DEFAULT_SELF_LEARNING_IP
#define SAYLOOM_DEFAULT_SELF_LEARNING_IP "127.0.0.1"
#endif

namespace ASR {

namespace {

// The profile functions' buffer: a value is at most 199 bytes.
constexpr size_t kValueBuffer = 200;

// Decimal text of any 64-bit number, so derived defaults such as n * 90 are formatted without
// overflow.
std::string Dec(int64_t n) { return std::to_string(n); }

// True whenever stat succeeds, whatever the entry is (file, folder or FIFO); any failure, lack of
// permission included, reads as absent.
bool Exists(const std::string& nativePath) {
    struct stat st;
    return ::stat(nativePath.c_str(), &st) == 0;
}

}  // namespace

// Allocated once and never deleted, so the instance stays usable by code that runs during static
// destruction; the local static is initialized only once even with concurrent first calls.
IniHelper& IniHelper::Instance() {
    static IniHelper* helper = new IniHelper;
    return *helper;
}

// Each name is converted to GBK once here, so every profile call below passes GBK bytes without
// converting again.
IniHelper::IniHelper()
    : m_secCapture(ToGbk("采集设备")),
      m_keyAudioCompression(ToGbk("音频压缩")),
      m_secTranscribe(ToGbk("采转麦克风设置")),
      m_keyDeviceId(ToGbk("设备ID")),
      m_keyMicCount(ToGbk("麦克风数量")),
      m_keyMicRoleSuffix(ToGbk("号麦角色")),
      m_secConference(ToGbk("会议麦克风设置")),
      m_keyConferenceOn(ToGbk("开启")),
      m_keyRoleCount(ToGbk("角色数")),
      m_keyRoleAngleSuffix(ToGbk("号角色角度")),
      m_keyRoleNameSuffix(ToGbk("号角色名")),
      m_secCrosstalk(ToGbk("防串音设置")),
      m_keySaveRawAudio(ToGbk("保存音频处理前数据")),
      m_secSelfLearning(ToGbk("自学习设置")),
      m_keySelfLearningOn(ToGbk("是否开启")),
      m_keySelfLearningIp(ToGbk("Ip地址")),
      m_keySelfLearningPort(ToGbk("端口")),
      m_secSerial(ToGbk("串口设置")),
      m_keyBaudRate(ToGbk("波特率")),
      m_keyPortIndex(ToGbk("串口索引")),
      m_keyDataLength(ToGbk("数据长度")),
      m_keyMicFlagBits(ToGbk("麦克风标志位")),
      m_keySendCommand(ToGbk("发送指令")),
      m_keyMinVolume(ToGbk("麦克风最小音量")),
      m_keyChannelType(ToGbk("声道类型")),
      m_keyMonoRole(ToGbk("单声道角色")),
      m_keyLeftRole(ToGbk("左声道角色")),
      m_keyRightRole(ToGbk("右声道角色")),
      m_secSingleMulti(ToGbk("单麦多人设置")) {}

// The documents folder is converted to GBK before the suffix is added; callers still pass the
// result through NativePath before touching the file system.
std::string GetConfigDir() {
    const std::string documents = platform::DocumentsDir();
    if (documents.empty()) return {};
    return ToGbk(documents) + "/Tramwell";
}

// Accumulates in 64 bits: "-2147483648" reaches n = 2147483648, passes the loop check, is negated
// and fits, while "2147483648" passes the loop but fails the range check below.
bool ParseLeadingInt(const std::string& text, int32_t& out) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    int64_t n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        // Stops as soon as the magnitude passes 2^31, so a long run of digits such as twenty nines
        // cannot overflow n.
        if (n > static_cast<int64_t>(INT_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n < INT_MIN || n > INT_MAX) return false;
    out = static_cast<int32_t>(n);
    return true;
}

void IniHelper::Init(const std::string& mainIniPath) {
    // Stored before anything else, since every cached read at the end consults m_strMainIni.
    m_strMainIni = mainIniPath;
    const std::string configDir = GetConfigDir();
    const std::string mainNative = NativePath(m_strMainIni);
    if (!Exists(mainNative)) {
        LOG(INFO) << LogText(GBK("配置文件不存在：") + m_strMainIni);
        // The folder is created only when missing; a failure is swallowed through the error code
        // and the log line is written either way.
        if (!configDir.empty() && !Exists(NativePath(configDir))) {
            std::error_code ec;
            std::filesystem::create_directories(NativePath(configDir), ec);
            LOG(INFO) << LogText(GBK("新建配置文件：") + configDir);
        }
        // An empty path names no file: nothing is created (reads then give their defaults).
        if (!m_strMainIni.empty()) {
            // A failed open is ignored: the reads then see a missing file and return their
            // defaults.
            const int fd =
                ::open(mainNative.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }

    // Empty when no documents folder is known, which makes ReadSingleMulti return "" without
    // touching the disk.
    m_strSingleMultiIni =
        configDir.empty() ? std::string() : configDir + "/sigleDeviceultiplyMan.ini";
    LOG(INFO) << LogText(GBK("单麦多人配置文件路径： ") + m_strSingleMultiIni);
    // Created when missing; O_APPEND without O_TRUNC leaves an existing file's content as it is.
    if (!m_strSingleMultiIni.empty()) {
        // Non-blocking: a FIFO in its place would otherwise hold the start-up until a reader
        // comes.
        const int fd = ::open(NativePath(m_strSingleMultiIni).c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd >= 0) ::close(fd);
    }

    // Each of these reads also writes its default when the value is missing, so after one start
    // the main INI holds all these keys.
    m_bSelfLearning = IsSelfLearningOn();
    m_bSaveRawAudio = IsSaveRawAudio();
    m_bDebug = IsDebugMode();
    m_bConferenceOn = IsConferenceOn();
    m_nRoleCount = GetConferenceRoleCount();
    int start = 0, end = 0;
    // The results are discarded: these calls only fill in roles 1 and 2 when missing, with angles
    // "0,90" and "90,180" and names "1" and "2".
    GetConferenceRoleAngles(1, start, end);
    GetConferenceRoleName(1);
    GetConferenceRoleAngles(2, start, end);
    GetConferenceRoleName(2);
    m_nTranscribeMicCount = GetTranscribeMicCount();
    m_nAudioCompression = GetAudioCompression();
}

bool IniHelper::UsableIni(const std::string& gbkPath) {
    struct stat st {};
    std::string why;
    if (::stat(NativePath(gbkPath).c_str(), &st) != 0) {
        // Missing (a write creates it) or out of reach (the profile functions find nothing).
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_size > kMaxIniBytes) {
        why = std::to_string(st.st_size) + " bytes, more than " + std::to_string(kMaxIniBytes);
    }
    // The lock covers only the refused set, so concurrent reads may each run stat, but a refusal
    // is still logged once.
    std::lock_guard<std::mutex> g(m_refusedLock);
    if (why.empty()) {
        // Dropping a usable path means a later refusal of the same file is logged again.
        m_refused.erase(gbkPath);
        return true;
    }
    // insert reports true only on the first refusal since the path was last usable, so repeated
    // reads of a bad file add no more log lines.
    if (m_refused.insert(gbkPath).second) {
        LOG(ERROR) << ShortForLog(LogText(GBK("配置文件不可用：") + gbkPath)) << " (" << why
                   << "): its settings are not read, the defaults are used";
    }
    return false;
}

std::string IniHelper::ReadMainRaw(const std::string& section, const std::string& key) {
    std::string value;
    if (m_strMainIni.empty() || !UsableIni(m_strMainIni)) return value;
    // The empty default makes a missing key and an empty value both come back as ""; unlike
    // ReadValue nothing is written back.
    platform::GetProfileStringA(NativePath(m_strMainIni), section, key, "", value, kValueBuffer);
    return value;
}

void IniHelper::WriteMainRaw(const std::string& section, const std::string& key,
                             const std::string& value) {
    if (m_strMainIni.empty() || !UsableIni(m_strMainIni)) return;
    platform::WriteProfileStringA(NativePath(m_strMainIni), section, key, value);
}

std::string IniHelper::ReadSingleMulti(const std::string& key) {
    std::string value;
    if (m_strSingleMultiIni.empty() || !UsableIni(m_strSingleMultiIni)) return value;
    platform::GetProfileStringA(NativePath(m_strSingleMultiIni), m_secSingleMulti, key, "", value,
                                kValueBuffer);
    return value;
}

std::string IniHelper::ReadValue(const std::string& section, const std::string& key,
                                 const std::string& def) {
    if (m_strMainIni.empty() || !UsableIni(m_strMainIni)) return def;
    const std::string path = NativePath(m_strMainIni);
    std::string value;
    platform::GetProfileStringA(path, section, key, "", value, kValueBuffer);
    // A missing key and a key set to nothing are not told apart: both are replaced by def, and def
    // is written to the file.
    if (value.empty()) {
        value = def;
        platform::WriteProfileStringA(path, section, key, def);
    }
    return value;
}

int32_t IniHelper::ReadInt(const std::string& section, const std::string& key, int32_t def) {
    int32_t n = def;
    // A value that is no number, or too big, counts as missing (but is left in the file).
    if (!ParseLeadingInt(ReadValue(section, key, Dec(def)), n)) return def;
    return n;
}

int32_t IniHelper::GetAudioCompression() { return ReadInt(m_secCapture, m_keyAudioCompression, 1); }

std::string IniHelper::GetDeviceId() {
    return ReadValue(m_secTranscribe, m_keyDeviceId, SAYLOOM_DEFAULT_DEVICE_ID);
}

int32_t IniHelper::GetTranscribeMicCount() { return ReadInt(m_secTranscribe, m_keyMicCount, 8); }

std::string IniHelper::GetTranscribeMicRole(int n) {
    return ReadValue(m_secTranscribe, Dec(n) + m_keyMicRoleSuffix, Dec(n));
}

std::vector<std::string> IniHelper::GetTranscribeMicRoles(int count) {
    std::vector<std::string> roles;
    std::vector<std::pair<std::string, std::string>> missing;
    // UsableIni is checked once for the whole loop; when the path is refused or unset, each role
    // is its own number and nothing is written.
    const std::string path =
        m_strMainIni.empty() || !UsableIni(m_strMainIni) ? "" : NativePath(m_strMainIni);
    for (int n = 1; n <= count; ++n) {
        const std::string key = Dec(n) + m_keyMicRoleSuffix;
        std::string value;
        if (!path.empty())
            platform::GetProfileStringA(path, m_secTranscribe, key, "", value, kValueBuffer);
        if (value.empty()) {
            value = Dec(n);
            missing.emplace_back(key, value);
        }
        roles.push_back(value);
    }
    // All missing keys go in one write: for count 3 with only role 2 set, keys 1 and 3 are written
    // with values "1" and "3".
    if (!path.empty() && !missing.empty())
        platform::WriteProfileStringsA(path, m_secTranscribe, missing);
    return roles;
}

bool IniHelper::IsConferenceOn() { return ReadInt(m_secConference, m_keyConferenceOn, 0) != 0; }

int32_t IniHelper::GetConferenceRoleCount() { return ReadInt(m_secConference, m_keyRoleCount, 2); }

std::string IniHelper::GetConferenceRoleName(int n) {
    return ReadValue(m_secConference, Dec(n) + m_keyRoleNameSuffix, Dec(n));
}

void IniHelper::GetConferenceRoleAngles(int n, int& start, int& end) {
    // Computed in 64 bits so n * 90 cannot overflow; n = 3 gives the default "180,270".
    const int64_t defStart = (static_cast<int64_t>(n) - 1) * 90;
    const int64_t defEnd = static_cast<int64_t>(n) * 90;
    const std::string value = ReadValue(m_secConference, Dec(n) + m_keyRoleAngleSuffix,
                                        Dec(defStart) + "," + Dec(defEnd));
    std::vector<std::string> pieces;
    size_t from = 0;
    // Splits at every comma: "10,20" gives two pieces, "10" one, "10,20,30" three, of which only
    // the first two are parsed.
    for (;;) {
        const size_t comma = value.find(',', from);
        pieces.push_back(value.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    int32_t a = 0, b = 0;
    if (pieces.size() >= 2 && ParseLeadingInt(pieces[0], a) && ParseLeadingInt(pieces[1], b)) {
        start = a;
        end = b;
        return;
    }
    // Fewer than two numbers: the angles a missing setting would have.
    start = static_cast<int>(defStart);
    end = static_cast<int>(defEnd);
}

bool IniHelper::IsSaveRawAudio() { return ReadInt(m_secCrosstalk, m_keySaveRawAudio, 0) != 0; }

int32_t IniHelper::GetCrosstalkMicCount() { return ReadInt(m_secCrosstalk, m_keyMicCount, 8); }

std::string IniHelper::GetCrosstalkMicRole(int n) {
    // The default is the GBK character 麦 followed by the microphone number.
    return ReadValue(m_secCrosstalk, Dec(n) + m_keyMicRoleSuffix, GBK("麦") + Dec(n));
}

bool IniHelper::IsSelfLearningOn() {
    return ReadInt(m_secSelfLearning, m_keySelfLearningOn, 0) != 0;
}

std::string IniHelper::GetSelfLearningIp() {
    return ReadValue(m_secSelfLearning, m_keySelfLearningIp, SAYLOOM_DEFAULT_SELF_LEARNING_IP);
}

std::string IniHelper::GetSelfLearningPort() {
    return ReadValue(m_secSelfLearning, m_keySelfLearningPort, "8169");
}

int32_t IniHelper::GetSerialBaudRate() { return ReadInt(m_secSerial, m_keyBaudRate, 9600); }

int32_t IniHelper::GetSerialPortIndex() { return ReadInt(m_secSerial, m_keyPortIndex, 1); }

int32_t IniHelper::GetSerialDataLength() { return ReadInt(m_secSerial, m_keyDataLength, 11); }

std::string IniHelper::GetSerialMicFlagBits() {
    return ReadValue(m_secSerial, m_keyMicFlagBits, "26");
}

std::string IniHelper::GetSerialCommand() { return ReadValue(m_secSerial, m_keySendCommand, ""); }

int32_t IniHelper::GetMinVolume(const std::string& deviceName) {
    // The device name itself is the section, so each device has its own section in the main INI.
    return ReadInt(deviceName, m_keyMinVolume, 50);
}

bool IniHelper::IsDebugMode() {
    // Checked anew on every call; m_bDebug holds only the value Init found.
    const std::string dir = GetConfigDir();
    if (dir.empty()) return false;
    const std::string marker = NativePath(dir + "/debug.ini");
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // fstat checks the opened entry itself, so a folder named debug.ini counts as absent.
    const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return file;
}

}  // namespace ASR
