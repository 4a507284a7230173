// The INI settings on real files in a temporary documents folder.
#include "app/ini_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/text.h"
#include "glog_capture.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Converts a UTF-8 literal to GBK, the encoding the INI files hold.
std::string G(const char* utf8) { return ASR::ToGbk(utf8); }

class IniHelperTest : public ::testing::Test {
protected:
    // IniHelper is one shared instance, so every test calls Init to point it at its own fresh
    // file.
    void SetUp() override { m_ini = m_dir / "mic.ini"; }
    ASR::IniHelper& Ini() { return ASR::IniHelper::Instance(); }
    std::string Settings() { return m_dir / "Documents/Tramwell"; }

    testsupport::TempDir m_dir;
    testsupport::ScopedEnv m_docs{"XDG_DOCUMENTS_DIR", m_dir / "Documents"};
    std::string m_ini;
};

TEST_F(IniHelperTest, InitOnMissingFileWritesTheStartSettings) {
    Ini().Init(m_ini);
    // The exact bytes of a new main INI: GBK text with CRLF line ends, in this section order.
    const std::string expected =
        G("[自学习设置]\r\n是否开启=0\r\n"
          "[防串音设置]\r\n保存音频处理前数据=0\r\n"
          "[会议麦克风设置]\r\n开启=0\r\n角色数=2\r\n1号角色角度=0,90\r\n1号角色名=1\r\n"
          "2号角色角度=90,180\r\n2号角色名=2\r\n"
          "[采转麦克风设置]\r\n麦克风数量=8\r\n"
          "[采集设备]\r\n音频压缩=1\r\n");
    EXPECT_EQ(ReadFile(m_ini), expected);
    EXPECT_TRUE(std::filesystem::is_directory(Settings()));
    EXPECT_TRUE(std::filesystem::is_regular_file(Settings() + "/sigleDeviceultiplyMan.ini"));
    EXPECT_EQ(Ini().m_strMainIni, m_ini);
    EXPECT_EQ(Ini().m_strSingleMultiIni, Settings() + "/sigleDeviceultiplyMan.ini");
    EXPECT_EQ(Ini().m_nAudioCompression, 1);
    EXPECT_EQ(Ini().m_nTranscribeMicCount, 8);
    EXPECT_EQ(Ini().m_nRoleCount, 2);
    EXPECT_FALSE(Ini().m_bDebug);
    EXPECT_FALSE(Ini().m_bSelfLearning);
}

TEST_F(IniHelperTest, ExistingSingleMicFileIsKept) {
    std::filesystem::create_directories(Settings());
    WriteFile(Settings() + "/sigleDeviceultiplyMan.ini", G("[单麦多人设置]\r\n00AB=张三\r\n"));
    Ini().Init(m_ini);
    EXPECT_EQ(ReadFile(Settings() + "/sigleDeviceultiplyMan.ini"),
              G("[单麦多人设置]\r\n00AB=张三\r\n"));
}

TEST_F(IniHelperTest, ValuesAndDefaults) {
    // Each line is a parsing case that the checks below read back.
    WriteFile(m_ini, G("[采集设备]\r\n音频压缩=\r\n"
                       "[采转麦克风设置]\r\n麦克风数量=8 abc\r\n"
                       "[防串音设置]\r\n麦克风数量=99999999999\r\n"
                       "[串口设置]\r\n波特率=abc\r\n串口索引=-3\r\n"
                       "[会议麦克风设置]\r\n1号角色角度=45\r\n2号角色角度=10,x\r\n"
                       "4号角色角度= 7,8,9\r\n"));
    Ini().Init(m_ini);
    // An empty value reads as its default and the default is written back.
    EXPECT_EQ(Ini().m_nAudioCompression, 1);
    std::string value;
    platform::GetProfileStringA(m_ini, G("采集设备"), G("音频压缩"), "", value, 200);
    EXPECT_EQ(value, "1");
    // Only the leading number of "8 abc" counts.
    EXPECT_EQ(Ini().GetTranscribeMicCount(), 8);  // "8 abc"
    // 99999999999 overflows int32, so parsing fails and the default 8 is used.
    EXPECT_EQ(Ini().GetCrosstalkMicCount(), 8);   // out of range: the default
    EXPECT_EQ(Ini().GetSerialBaudRate(), 9600);   // no number: the default
    // A negative index is kept, because parsing accepts a sign and no range check follows.
    EXPECT_EQ(Ini().GetSerialPortIndex(), -3);
    // ... and an operator's faulty value stays in the file for them to see.
    platform::GetProfileStringA(m_ini, G("串口设置"), G("波特率"), "", value, 200);
    EXPECT_EQ(value, "abc");

    struct Angles {
        int n, start, end;
    };
    // The defaults run in steps of 90: role n spans (n−1)·90 to n·90. "45" has a single number and
    // "10,x" a bad second part, so both fall back. Role 3 is missing. " 7,8,9" gives 7 and 8.
    for (const Angles& a : {Angles{1, 0, 90},    // one number only
                            Angles{2, 90, 180},  // second part no number
                            Angles{3, 180, 270}, Angles{4, 7, 8}}) {
        int start = -1, end = -1;
        Ini().GetConferenceRoleAngles(a.n, start, end);
        EXPECT_EQ(start, a.start) << a.n;
        EXPECT_EQ(end, a.end) << a.n;
    }
    // A missing role name reads as its number; a missing crosstalk role reads as "麦" plus its
    // number.
    EXPECT_EQ(Ini().GetConferenceRoleName(3), "3");
    EXPECT_EQ(Ini().GetCrosstalkMicRole(3), G("麦3"));
    EXPECT_EQ(Ini().GetTranscribeMicRole(3), "3");
    EXPECT_EQ(Ini().GetSelfLearningPort(), "8169");
    EXPECT_EQ(Ini().GetSerialDataLength(), 11);
    EXPECT_EQ(Ini().GetSerialMicFlagBits(), "26");
    EXPECT_EQ(Ini().GetMinVolume(G("麦克风 (USB)")), 50);
    EXPECT_FALSE(Ini().GetDeviceId().empty());
    EXPECT_FALSE(Ini().GetSelfLearningIp().empty());
}

TEST_F(IniHelperTest, EmptySendCommandIsWrittenBackEmpty) {
    Ini().Init(m_ini);
    EXPECT_EQ(Ini().GetSerialCommand(), "");
    // An empty default is still written back as "key=" with no value. A second read finds it and
    // leaves the file byte for byte the same.
    EXPECT_NE(ReadFile(m_ini).find(G("[串口设置]\r\n发送指令=\r\n")), std::string::npos);
    const std::string before = ReadFile(m_ini);
    EXPECT_EQ(Ini().GetSerialCommand(), "");
    EXPECT_EQ(ReadFile(m_ini), before);
}

TEST_F(IniHelperTest, LongValueIsCutTo199Bytes) {
    const std::string role(250, 'r');
    WriteFile(m_ini, G("[防串音设置]\r\n5号麦角色=") + role + "\r\n");
    Ini().Init(m_ini);
    // A 250-byte value comes back as its first 199 bytes.
    EXPECT_EQ(Ini().GetCrosstalkMicRole(5), role.substr(0, 199));
}

TEST_F(IniHelperTest, DebugMarkerMustBeAFile) {
    std::filesystem::create_directories(Settings());
    // A folder named debug.ini does not count as the marker.
    std::filesystem::create_directory(Settings() + "/debug.ini");
    Ini().Init(m_ini);
    EXPECT_FALSE(Ini().m_bDebug);
    std::filesystem::remove(Settings() + "/debug.ini");
    WriteFile(Settings() + "/debug.ini", "");
    Ini().Init(m_ini);
    EXPECT_TRUE(Ini().m_bDebug);
    // Removing the marker later changes nothing until the next start.
    std::filesystem::remove(Settings() + "/debug.ini");
    EXPECT_TRUE(Ini().m_bDebug);
    // m_bDebug keeps the value read at Init, but IsDebugMode gives false once the file is gone.
    EXPECT_FALSE(Ini().IsDebugMode());
    // Resets the flag so later tests on the shared instance start without debug.
    Ini().m_bDebug = false;
}

TEST_F(IniHelperTest, NoDocumentsFolderCreatesNothing) {
    // With neither XDG_DOCUMENTS_DIR nor HOME set there is no settings folder, and nothing may
    // appear at the root.
    m_docs.Set(nullptr);
    {
        const testsupport::ScopedEnv home("HOME", nullptr);
        Ini().Init(m_ini);
    }
    EXPECT_TRUE(Ini().m_strSingleMultiIni.empty());
    EXPECT_FALSE(Ini().m_bDebug);
    EXPECT_FALSE(std::filesystem::exists("/Tramwell"));
    // The main INI is still the start document's.
    EXPECT_EQ(Ini().GetTranscribeMicCount(), 8);
}

TEST_F(IniHelperTest, EmptyMainPathWritesNoFile) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    // The working directory is the temporary folder, so any file created for the empty path would
    // show up in the loop below.
    Ini().Init("");
    EXPECT_EQ(Ini().GetCrosstalkMicCount(), 8);
    EXPECT_EQ(Ini().GetCrosstalkMicRole(2), G("麦2"));
    std::filesystem::current_path(cwd);
    // Only the documents folder came into being; no file named "" (or anything) beside it.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
        EXPECT_EQ(e.path().filename(), "Documents");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(IniHelperTest, ChinesePathsReachTheFileSystemInUtf8) {
    const std::string folder = m_dir / "配置";
    std::filesystem::create_directory(folder);
    Ini().Init(ASR::ToGbk(folder + "/麦克风.ini"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/麦克风.ini"));
    EXPECT_EQ(Ini().GetAudioCompression(), 1);
}

// A main INI that is no regular file (a FIFO would hold the read for ever, /dev/zero grow it
// without end) or larger than an INI can sensibly be (every setting reads it anew) is not read
// nor written: one log line says why, and every setting is its default.
TEST_F(IniHelperTest, FileThatIsNoSaneIniIsRefusedForTheDefaults) {
    // Appending kMaxIniBytes semicolons after the settings pushes the file past the limit.
    const std::string big = m_dir / "big.ini";
    WriteFile(big, G("[采集设备]\r\n音频压缩=0\r\n[采转麦克风设置]\r\n1号麦角色=审判长\r\n") +
                       std::string(size_t(ASR::IniHelper::kMaxIniBytes), ';'));
    const auto bigSize = std::filesystem::file_size(big);
    const std::string fifo = m_dir / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_dir / "folder.ini";
    std::filesystem::create_directories(folder);
    // The single-microphone file a FIFO too: neither the start-up nor a speaker look-up waits.
    std::filesystem::create_directories(Settings());
    const std::string single = Settings() + "/sigleDeviceultiplyMan.ini";
    ASSERT_EQ(::mkfifo(single.c_str(), 0600), 0);
    // The refused kinds are an oversized file, a FIFO, a character device and a directory.
    for (const std::string& path : {big, fifo, std::string("/dev/zero"), folder}) {
        SCOPED_TRACE(path);
        bridgetest::GlogCapture log;
        Ini().Init(path);
        EXPECT_EQ(Ini().m_nAudioCompression, 1);
        // Every read gives its default, here the role numbers "1" and "2".
        EXPECT_EQ(Ini().GetTranscribeMicRoles(2), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(Ini().ReadMainRaw(G("采集设备"), G("音频压缩")), "");
        // This write must be dropped; the file-size check after the loop shows it was.
        Ini().WriteMainRaw(G("采集设备"), G("新键"), "1");
        EXPECT_EQ(Ini().GetSerialPortIndex(), 1);
        EXPECT_EQ(Ini().ReadSingleMulti("00AB"), "");
        const std::string text = log.Text();
        const std::string refusal = "配置文件不可用：" + path + " (";
        const size_t first = text.find(refusal);
        ASSERT_NE(first, std::string::npos) << text;
        // Each Init logs the refusal exactly once, however many settings are read afterwards.
        EXPECT_EQ(text.find(refusal, first + 1), std::string::npos) << "logged once";
    }
    EXPECT_EQ(std::filesystem::file_size(big), bigSize);  // nothing written
    // Within the limit (with room for the defaults written back) the file is read.
    std::filesystem::resize_file(big, size_t(ASR::IniHelper::kMaxIniBytes) - 4096);
    Ini().Init(big);
    EXPECT_EQ(Ini().m_nAudioCompression, 0);
}

// Leading spaces are skipped and one sign is accepted. Trailing text after the digits is ignored.
// An empty or sign-only text fails, as does a leading non-digit or anything outside int32.
TEST(ParseLeadingInt, Table) {
    struct Row {
        const char* text;
        bool ok;
        int32_t value;
    };
    for (const Row& r :
         {Row{"8", true, 8}, Row{"  -12x", true, -12}, Row{"+7", true, 7},
          Row{"2147483647", true, 2147483647}, Row{"-2147483648", true, -2147483647 - 1},
          Row{"2147483648", false, 0}, Row{"", false, 0}, Row{"-", false, 0}, Row{"x1", false, 0},
          Row{"99999999999999999999999", false, 0}}) {
        int32_t v = 0;
        EXPECT_EQ(ASR::ParseLeadingInt(r.text, v), r.ok) << r.text;
        // v is only checked when parsing succeeds.
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

}  // namespace
