// The profile (INI) layer on any file: the input holds a section, a key, a value, a second
// key to watch, buffer sizes and, last, the file's bytes (ANSI, or UTF-16LE or UTF-8 after a
// byte-order mark). Every read path runs on it; then a write of the value.
// Properties: reads never exceed their buffer and a cut read is a prefix of the whole value;
// GetProfileIntA agrees with the string read; a write with a line break is refused and
// leaves the file alone; any other write succeeds, reads back as written (trimmed, one pair
// of quotes removed) and leaves other keys' values as they were.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

enum class Encoding { Ansi, Utf8, Utf16Le };

const std::string& ProfilePath() {
    static const std::string path = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string dir = std::string(base) + "/velmora-fuzz-profile.XXXXXX";
        FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
        static const std::string keep = dir;
        atexit([] { std::filesystem::remove_all(keep); });
        return dir + "/p.ini";
    }();
    return path;
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

void WriteAll(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f'; }

std::wstring UpToNul(const std::wstring& s) { return s.substr(0, s.find(L'\0')); }

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::wstring Fold(std::wstring s) {
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return s;
}

bool HasLineBreak(const std::wstring& s) { return s.find_first_of(L"\r\n") != std::wstring::npos; }

// Whether the text survives the file's encoding unchanged.
bool Representable(const std::wstring& s, Encoding enc) {
    switch (enc) {
    case Encoding::Utf16Le: return platform::Utf16LeToWide(platform::WideToUtf16Le(s)) == s;
    case Encoding::Utf8: return platform::Utf8ToWide(platform::WideToUtf8(s)) == s;
    case Encoding::Ansi: break;
    }
    return platform::AnsiToWide(platform::WideToAnsi(s)) == s;
}

Encoding EncodingOf(const std::string& bytes) {
    if (bytes.compare(0, 2, "\xFF\xFE") == 0) return Encoding::Utf16Le;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return Encoding::Utf8;
    return Encoding::Ansi;
}

size_t Utf16Units(const std::wstring& s) {
    size_t n = 0;
    for (wchar_t c : s) n += static_cast<uint32_t>(c) >= 0x10000 ? 2 : 1;
    return n;
}

// GetPrivateProfileInt's reading of a value.
int IntOf(const std::wstring& value, int def) {
    if (value.empty()) return def;
    size_t i = 0;
    bool negative = false;
    if (value[0] == L'+' || value[0] == L'-') negative = value[i++] == L'-';
    long long n = 0;
    while (i < value.size() && value[i] >= L'0' && value[i] <= L'9') {
        n = n * 10 + (value[i++] - L'0');
        if (n > 1LL << 32) n = 1LL << 32;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    return static_cast<int>(n);
}

std::wstring Wide(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    // Names and values come as UTF-8; the ANSI reads take them in the ANSI code page.
    const std::wstring section = Wide(fdp.ConsumeRandomLengthString(64));
    const std::wstring key = Wide(fdp.ConsumeRandomLengthString(64));
    const std::wstring value = Wide(fdp.ConsumeRandomLengthString(128));
    const std::wstring otherKey = Wide(fdp.ConsumeRandomLengthString(64));
    const size_t bufferChars = fdp.ConsumeIntegralInRange<size_t>(0, 80);
    const int intDefault = fdp.ConsumeIntegral<int>();
    const std::string file = fdp.ConsumeRemainingBytesAsString();

    const std::string& path = ProfilePath();
    WriteAll(path, file);
    const Encoding enc = EncodingOf(file);
    // clang-format off
    const std::wstring def = L"\x01" L"default";
    // clang-format on
    const std::string ansiSection = platform::WideToAnsi(section);
    const std::string ansiKey = platform::WideToAnsi(key);

    // Reads: whole, cut to the buffer, ANSI, integer.
    std::wstring whole;
    const platform::ProfileStatus status =
        platform::GetProfileStringW(path, section, key, def, whole, 1 << 20);
    std::wstring cut;
    FUZZ_CHECK(platform::GetProfileStringW(path, section, key, def, cut, bufferChars) == status);
    FUZZ_CHECK(Utf16Units(cut) <= (bufferChars ? bufferChars - 1 : 0));
    FUZZ_CHECK(whole.compare(0, cut.size(), cut) == 0);
    if (status != platform::ProfileStatus::Found) FUZZ_CHECK(whole == def);

    std::string ansiWhole, ansiCut;
    const platform::ProfileStatus ansiStatus =
        platform::GetProfileStringA(path, ansiSection, ansiKey, "", ansiWhole, 1 << 20);
    platform::GetProfileStringA(path, ansiSection, ansiKey, "", ansiCut, bufferChars);
    FUZZ_CHECK(ansiCut.size() <= (bufferChars ? bufferChars - 1 : 0));
    FUZZ_CHECK(ansiWhole.compare(0, ansiCut.size(), ansiCut) == 0);

    std::wstring ansiNamesValue;
    const platform::ProfileStatus viaAnsiNames =
        platform::GetProfileStringW(path, platform::AnsiToWide(ansiSection),
                                    platform::AnsiToWide(ansiKey), L"", ansiNamesValue, 1 << 20);
    FUZZ_CHECK(viaAnsiNames == ansiStatus);
    FUZZ_CHECK(platform::GetProfileIntA(path, ansiSection, ansiKey, intDefault) ==
               (viaAnsiNames == platform::ProfileStatus::Found ? IntOf(ansiNamesValue, intDefault)
                                                               : intDefault));

    std::wstring otherBefore;
    platform::GetProfileStringW(path, section, otherKey, def, otherBefore, 1 << 20);

    // A write.
    const bool refused = HasLineBreak(UpToNul(section)) || HasLineBreak(UpToNul(key)) ||
                         HasLineBreak(UpToNul(value));
    errno = 0;
    const bool written = platform::WriteProfileStringW(path, section, key, value);
    if (refused) {
        FUZZ_CHECK(!written && errno == EINVAL);
        FUZZ_CHECK(ReadAll(path) == file);
        return 0;
    }
    FUZZ_CHECK(written);

    // What the file can hold as written: a key that reads as a key (not a comment, a
    // section header or a key with "=" in it) and text the file's encoding can carry.
    const std::wstring s = Trim(UpToNul(section));
    const std::wstring k = Trim(UpToNul(key));
    const std::wstring v = UpToNul(value);
    const bool keyReadsBack =
        k.find(L'=') == std::wstring::npos && (k.empty() || (k[0] != L';' && k[0] != L'['));
    if (!keyReadsBack || !Representable(s, enc) || !Representable(k, enc) || !Representable(v, enc))
        return 0;

    std::wstring expected = Trim(v);
    if (expected.size() >= 2 && (expected[0] == L'"' || expected[0] == L'\'') &&
        expected.back() == expected[0])
        expected = expected.substr(1, expected.size() - 2);
    std::wstring readBack;
    FUZZ_CHECK(platform::GetProfileStringW(path, section, key, def, readBack, 1 << 20) ==
               platform::ProfileStatus::Found);
    FUZZ_CHECK(readBack == expected);

    if (Fold(Trim(UpToNul(otherKey))) != Fold(k)) {
        std::wstring otherAfter;
        platform::GetProfileStringW(path, section, otherKey, def, otherAfter, 1 << 20);
        FUZZ_CHECK(otherAfter == otherBefore);
    }
    return 0;
}
