// The bridge's INI settings over any main INI file (ANSI, UTF-16LE or UTF-8 after a
// byte-order mark). The input's last byte picks a microphone number, the rest is the file.
// Properties: nothing crashes; every read gives at most 199 bytes and never an empty text when
// the default is not empty; a value read twice reads the same (the write-back settles); numeric
// settings give the number the file's text starts with, or the default; angles are two numbers
// of the file or the default pair; the file stays readable by the profile layer.
#include <fuzzer/FuzzedDataProvider.h>
#include <glog/logging.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/ini_helper.h"
#include "app/text.h"
#include "fuzz_check.h"
#include "platform/profile.h"

namespace {

const std::string& Folder() {
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string d = std::string(base) + "/velmora-fuzz-ini.XXXXXX";
        FUZZ_CHECK(mkdtemp(d.data()) != nullptr);
        static const std::string keep = d;
        atexit([] { std::filesystem::remove_all(keep); });
        return d;
    }();
    return dir;
}

void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

void CheckText(const std::string& value, bool mayBeEmpty) {
    FUZZ_CHECK(value.size() <= 199);
    FUZZ_CHECK(mayBeEmpty || !value.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;
    setenv("XDG_DOCUMENTS_DIR", (Folder() + "/Documents").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int n = fdp.ConsumeIntegralInRange<int>(-2, 12);
    const std::string file = fdp.ConsumeRemainingBytesAsString();
    const std::string path = Folder() + "/mic.ini";
    Write(path, file);

    ASR::IniHelper& ini = ASR::IniHelper::Instance();
    ini.Init(path);
    FUZZ_CHECK(!ini.m_bDebug);

    // Numbers: what the text starts with, else the default; the same on a second read.
    struct Numeric {
        int32_t (ASR::IniHelper::*get)();
        const std::string& section;
        const std::string& key;
        int32_t def;
    };
    const Numeric numbers[] = {
        {&ASR::IniHelper::GetAudioCompression, ini.m_secCapture, ini.m_keyAudioCompression, 1},
        {&ASR::IniHelper::GetTranscribeMicCount, ini.m_secTranscribe, ini.m_keyMicCount, 8},
        {&ASR::IniHelper::GetCrosstalkMicCount, ini.m_secCrosstalk, ini.m_keyMicCount, 8},
        {&ASR::IniHelper::GetConferenceRoleCount, ini.m_secConference, ini.m_keyRoleCount, 2},
        {&ASR::IniHelper::GetSerialBaudRate, ini.m_secSerial, ini.m_keyBaudRate, 9600},
        {&ASR::IniHelper::GetSerialDataLength, ini.m_secSerial, ini.m_keyDataLength, 11},
    };
    for (const Numeric& num : numbers) {
        const int32_t got = (ini.*num.get)();
        std::string text;
        platform::GetProfileStringA(path, num.section, num.key, "", text, 200);
        int32_t expected = num.def;
        if (!ASR::ParseLeadingInt(text, expected)) expected = num.def;
        FUZZ_CHECK(got == expected);
        FUZZ_CHECK((ini.*num.get)() == got);
    }

    const std::string role = ini.GetCrosstalkMicRole(n);
    CheckText(role, false);
    FUZZ_CHECK(ini.GetCrosstalkMicRole(n) == role);
    CheckText(ini.GetTranscribeMicRole(n), false);
    CheckText(ini.GetConferenceRoleName(n), false);
    CheckText(ini.GetSerialCommand(), true);
    CheckText(ini.GetSerialMicFlagBits(), false);
    CheckText(ini.GetDeviceId(), false);
    CheckText(ini.GetSelfLearningIp(), false);

    int start = 0, end = 0;
    ini.GetConferenceRoleAngles(n, start, end);
    const bool defaults = start == (n - 1) * 90 && end == n * 90;
    if (!defaults) {
        std::string text;
        platform::GetProfileStringA(path, ini.m_secConference,
                                    std::to_string(n) + ini.m_keyRoleAngleSuffix, "", text, 200);
        const size_t comma = text.find(',');
        FUZZ_CHECK(comma != std::string::npos);
        int32_t a = 0, b = 0;
        FUZZ_CHECK(ASR::ParseLeadingInt(text.substr(0, comma), a) && a == start);
        FUZZ_CHECK(ASR::ParseLeadingInt(text.substr(comma + 1), b) && b == end);
    }
    return 0;
}
