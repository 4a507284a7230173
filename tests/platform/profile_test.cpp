/*
 * Tests the profile (INI) API on real files. Writes keep unrelated bytes, use CRLF for new lines,
 * keep a UTF-16 file UTF-16, refuse line breaks, write nothing on refusal and keep permission
 * bits. Reads match names case-insensitively after trimming, strip one pair of quotes, and cut to
 * the buffer only at character boundaries. Integer reads clamp overflow.
 */
#include "platform/profile.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "platform/text.h"
#include "temp_dir.h"

using namespace platform;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// GBK bytes of UTF-8 source text.
std::string G(const char* utf8) { return Utf8ToAnsi(utf8); }

// Prefixes the bytes FF FE, the UTF-16 little-endian byte order mark, so the profile code takes
// the file as UTF-16.
std::string Utf16File(const std::wstring& text) { return "\xFF\xFE" + WideToUtf16Le(text); }

}  // namespace

// Writing to a missing file creates it with the section header and key line, each ended by CRLF;
// '=' and '?' in the value stay verbatim.
TEST(ProfileWrite, NewFileGetsSectionAndKeyWithCrlf) {
    TempDir dir;
    std::string path = dir / "Velmora.ini";
    ASSERT_TRUE(WriteProfileStringA(path, "update", "ServerHttpUrl", "http://a/b?c=d"));
    EXPECT_EQ(ReadFile(path), "[update]\r\nServerHttpUrl=http://a/b?c=d\r\n");

    // The folder is not created.
    std::string nested = dir / "missing/Velmora.ini";
    // errno is cleared first so the ENOENT seen below comes from this call.
    errno = 0;
    EXPECT_FALSE(WriteProfileStringA(nested, "update", "k", "v"));
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    // The missing folder is not created as a side effect.
    EXPECT_NE(stat((dir / "missing").c_str(), &st), 0);
}

TEST(ProfileWrite, SequenceKeepsOtherLinesByteForByte) {
    TempDir dir;
    std::string path = dir / "main.ini";
    // Comment, blank line, a bare-LF line end, a last line without one, a line the
    // code page cannot decode, and a line before any section.
    WriteFile(path,
              "orphan=1\r\n"
              "; settings\r\n"
              "[update]\r\n"
              "  ServerHttpUrl = http://old  \r\n"
              "junk=\xFF\xFF\r\n"
              "\r\n"
              "; audio\r\n" +
                  G("[采集设备]") + "\n" + G("音频压缩=1"));

    // Section and key match without regard to case or the spaces around them; the line is
    // rewritten in place as Name=value, keeping the file's spelling of the key.
    ASSERT_TRUE(WriteProfileStringA(path, "UPDATE", "serverhttpurl", "http://new"));
    // A new key goes after the last key line of its section, here after the undecodable line and
    // before the blank line and comment.
    ASSERT_TRUE(WriteProfileStringA(path, "update", "DownloadUrl", "http://dl"));
    // A trailing space in a value is written as given.
    ASSERT_TRUE(WriteProfileStringA(path, G("采集设备"), G("新键"), G("值 ")));
    // The wide form writes GBK into this ANSI file. The new section goes at the end, so the last
    // line, which had no line end, first gets CRLF.
    ASSERT_TRUE(WriteProfileStringW(path, L"串口设置", L"波特率", L"9600"));
    // An empty value writes "key=" rather than removing the key.
    ASSERT_TRUE(WriteProfileStringW(path, L"串口设置", L"发送指令", L""));
    // A key added earlier in the sequence is replaced where it stands.
    ASSERT_TRUE(WriteProfileStringW(path, L"update", L"DownloadUrl", L"http://dl2"));

    // The bare LF after the GBK section header survives; only the missing final line end was
    // added.
    EXPECT_EQ(ReadFile(path),
              "orphan=1\r\n"
              "; settings\r\n"
              "[update]\r\n"
              "ServerHttpUrl=http://new\r\n"
              "junk=\xFF\xFF\r\n"
              "DownloadUrl=http://dl2\r\n"
              "\r\n"
              "; audio\r\n" +
                  G("[采集设备]") + "\n" + G("音频压缩=1") + "\r\n" + G("新键=值 ") + "\r\n" +
                  G("[串口设置]") + "\r\n" + G("波特率=9600") + "\r\n" + G("发送指令=") + "\r\n");
}

// Several keys in one rewrite: each lands as its own write would put it (an existing one
// replaced in place, new ones at the end of the section, a new section at the end); a line
// break in any of them writes nothing.
TEST(ProfileWrite, SeveralKeysOfOneSection) {
    TempDir dir;
    std::string path = dir / "main.ini";
    WriteFile(path, "[mics]\r\n2=old\r\n[other]\r\nx=1\r\n");
    // Key "2" is replaced in place; "1" and "3" are appended after it in the order given, before
    // [other].
    ASSERT_TRUE(WriteProfileStringsA(path, "mics", {{"1", "a"}, {"2", "b"}, {"3", "c"}}));
    EXPECT_EQ(ReadFile(path), "[mics]\r\n2=b\r\n1=a\r\n3=c\r\n[other]\r\nx=1\r\n");
    ASSERT_TRUE(WriteProfileStringsA(path, "new", {{"k", "v"}, {"l", "w"}}));
    EXPECT_EQ(ReadFile(path),
              "[mics]\r\n2=b\r\n1=a\r\n3=c\r\n[other]\r\nx=1\r\n[new]\r\nk=v\r\nl=w\r\n");
    const std::string before = ReadFile(path);
    errno = 0;
    // One value with a line break rejects the whole batch, including the valid key "4", so the
    // file matches the earlier snapshot.
    EXPECT_FALSE(WriteProfileStringsA(path, "mics", {{"4", "d"}, {"5", "e\n[x]"}}));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ReadFile(path), before);
}

TEST(ProfileWrite, Utf16FileStaysUtf16) {
    TempDir dir;
    std::string path = dir / "wide.ini";
    WriteFile(path, Utf16File(L"; c\r\n[更新]\r\nURL=old\r\n"));
    // Key "url" matches "URL", whose spelling is kept; the non-BMP character is stored as a
    // surrogate pair in the UTF-16 file.
    ASSERT_TRUE(WriteProfileStringW(path, L"更新", L"url", L"新\U0001F600"));
    // The ANSI form converts the GBK section and value into the file's UTF-16.
    ASSERT_TRUE(WriteProfileStringA(path, G("更新"), "Extra", G("中")));
    ASSERT_TRUE(WriteProfileStringW(path, L"其他", L"k", L"v"));
    EXPECT_EQ(ReadFile(path),
              Utf16File(L"; c\r\n[更新]\r\nURL=新\U0001F600\r\nExtra=中\r\n[其他]\r\nk=v\r\n"));
}

TEST(ProfileWrite, RefusesLineBreaksAndKeepsFileMode) {
    TempDir dir;
    std::string path = dir / "a.ini";
    WriteFile(path, "[s]\r\nk=v\r\n");
    // Setting 0640 here lets the final check show that a successful rewrite keeps these permission
    // bits.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    errno = 0;
    EXPECT_FALSE(WriteProfileStringA(path, "s", "k", "x\r\n[evil]\r\ny=1"));
    EXPECT_EQ(errno, EINVAL);
    // A line break in the section name is refused too; after both refusals the file bytes are
    // unchanged.
    EXPECT_FALSE(WriteProfileStringA(path, "s\nt", "k", "x"));
    EXPECT_EQ(ReadFile(path), "[s]\r\nk=v\r\n");

    ASSERT_TRUE(WriteProfileStringA(path, "s", "k", "w"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

namespace {

const char* const kAnsiFixture =
    "top=before any section\r\n"
    "[Update]\r\n"
    " Key1 =  value with spaces  \r\n"
    "Quoted=\"  padded  \"\r\n"
    "Single='x'\r\n"
    "Unbalanced=\"abc\r\n"
    "Dup=first\r\n"
    "dup=second\r\n"
    "Empty=\r\n"
    "; Commented=no\r\n"
    "Long=a\xD6\xD0\xCE\xC4\r\n"  // a中文
    "[update]\r\n"
    "Other=in the second section of that name\r\n"
    "[\x81\x41]\r\n"  // a GBK character whose trail byte is 'A'
    "X=upper\r\n"
    "[\x81\x61]\r\n"  // the same lead byte with trail byte 'a'
    "X=lower\r\n"
    "[  \xCA\xFD\xBE\xDD  ]\n"            // [  数据  ]
    "\xC3\xFB\xB3\xC6=\xD6\xD0\xCE\xC4";  // 名称=中文, no line end

// buffer counts room for a terminator, as the table shows: the value of 5 bytes needs 6.
struct ReadCase {
    const char* name;
    const char* section;
    const char* key;
    const char* def;
    size_t buffer;
    std::string expected;
    ProfileStatus status;
};

}  // namespace

TEST(ProfileRead, AnsiTable) {
    TempDir dir;
    std::string path = dir / "read.ini";
    WriteFile(path, kAnsiFixture);
    // Buffer 5 leaves 4 bytes, but the second double-byte character would end at byte 5, so 3
    // bytes come back; buffer 4 leaves exactly 3, and buffer 3 leaves 2, which would split a
    // character, so only "a" remains. Only the first section of a repeated name counts, keys
    // before any section are unreachable, and the default is trimmed and cut the same way.
    const ReadCase cases[] = {
        {"case-insensitive names", "UPDATE", "key1", "d", 200, "value with spaces",
         ProfileStatus::Found},
        {"quotes removed, inside kept", "Update", "Quoted", "", 200, "  padded  ",
         ProfileStatus::Found},
        {"single quotes", "Update", "Single", "", 200, "x", ProfileStatus::Found},
        {"lone quote kept", "Update", "Unbalanced", "", 200, "\"abc", ProfileStatus::Found},
        {"first duplicate wins", "Update", "DUP", "", 200, "first", ProfileStatus::Found},
        {"empty value is found", "Update", "Empty", "d", 200, "", ProfileStatus::Found},
        {"comment is no key", "Update", "; Commented", "d", 200, "d", ProfileStatus::NoKey},
        {"second section ignored", "update", "Other", "d", 200, "d", ProfileStatus::NoKey},
        {"no section before the first", "", "top", "d", 200, "d", ProfileStatus::NoSection},
        {"whole value", "Update", "Long", "", 6, "a\xD6\xD0\xCE\xC4", ProfileStatus::Found},
        {"cut before a double-byte char", "Update", "Long", "", 5, "a\xD6\xD0",
         ProfileStatus::Found},
        {"cut at a char boundary", "Update", "Long", "", 4, "a\xD6\xD0", ProfileStatus::Found},
        {"cut to the single byte", "Update", "Long", "", 3, "a", ProfileStatus::Found},
        {"buffer of one", "Update", "Long", "", 1, "", ProfileStatus::Found},
        {"buffer of zero", "Update", "Long", "", 0, "", ProfileStatus::Found},
        {"trail bytes never fold (upper)", "\x81\x41", "x", "", 200, "upper", ProfileStatus::Found},
        {"trail bytes never fold (lower)", "\x81\x61", "x", "", 200, "lower", ProfileStatus::Found},
        {"GBK names, trimmed section", "\xCA\xFD\xBE\xDD", "\xC3\xFB\xB3\xC6", "", 200,
         "\xD6\xD0\xCE\xC4", ProfileStatus::Found},
        {"caller's names trimmed", " Update ", " Dup ", "", 200, "first", ProfileStatus::Found},
        {"missing section", "nosuch", "k", "def", 200, "def", ProfileStatus::NoSection},
        {"missing key", "Update", "nosuch", "def  ", 200, "def", ProfileStatus::NoKey},
        {"default cut too", "Update", "nosuch", "default", 4, "def", ProfileStatus::NoKey},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts as "garbage" so each case proves the call replaces it, even when the result
        // is empty.
        std::string out = "garbage";
        EXPECT_EQ(GetProfileStringA(path, c.section, c.key, c.def, out, c.buffer), c.status);
        EXPECT_EQ(out, c.expected);
    }

    std::string out;
    errno = 0;
    EXPECT_EQ(GetProfileStringA(dir / "none.ini", "Update", "Key1", "d", out, 200),
              ProfileStatus::NoFile);
    // A missing file yields the default with status NoFile and sets errno to ENOENT.
    EXPECT_EQ(out, "d");
    EXPECT_EQ(errno, ENOENT);

    // The wide form reads the same ANSI file.
    std::wstring wout;
    // The wide form decodes the ANSI file as GBK and matches the padded section header after
    // trimming.
    EXPECT_EQ(GetProfileStringW(path, L"数据", L"名称", L"", wout, 260), ProfileStatus::Found);
    EXPECT_EQ(wout, L"中文");
}

TEST(ProfileRead, Utf16File) {
    TempDir dir;
    std::string path = dir / "wide.ini";
    WriteFile(path, Utf16File(L"[更新]\r\n URL = \"http://x/\u4E2D\" \r\nEmoji=ab\U0001F600\r\n"
                              L"[Other]\nk=v"));
    struct WideCase {
        const wchar_t* section;
        const wchar_t* key;
        size_t buffer;
        std::wstring expected;
        ProfileStatus status;
    };
    // Buffer counts UTF-16 units with room for a terminator: "ab" plus a pair is 4 units, so 5
    // fits all; 4 leaves 3, which would split the pair, so it is dropped. "other" and "K" match
    // case-insensitively across an LF-ended section with no final line end.
    const WideCase cases[] = {
        {L"更新", L"url", 1024, L"http://x/\u4E2D", ProfileStatus::Found},
        {L"更新", L"emoji", 5, L"ab\U0001F600", ProfileStatus::Found},
        {L"更新", L"emoji", 4, L"ab", ProfileStatus::Found},  // the pair is not split
        {L"other", L"K", 1024, L"v", ProfileStatus::Found},
        {L"更新", L"none", 1024, L"", ProfileStatus::NoKey},
    };
    for (const WideCase& c : cases) {
        // The trace is converted to UTF-8 because gtest messages take narrow text.
        SCOPED_TRACE(WideToUtf8(std::wstring(c.section) + L"/" + c.key));
        std::wstring out = L"garbage";
        EXPECT_EQ(GetProfileStringW(path, c.section, c.key, L"", out, c.buffer), c.status);
        EXPECT_EQ(out, c.expected);
    }
    // The ANSI form converts to GBK.
    std::string out;
    // Key "URL" matches the padded " URL " in the file, the quotes are removed, and the result is
    // converted to GBK.
    EXPECT_EQ(GetProfileStringA(path, G("更新"), "URL", "", out, 200), ProfileStatus::Found);
    EXPECT_EQ(out, "http://x/\xD6\xD0");
}

// Leading digits after optional spaces and a sign are parsed and trailing text is ignored. Text
// with no digits gives 0, while an empty value gives the default. Quotes are stripped first, and
// values beyond int range clamp to INT_MAX or INT_MIN.
TEST(ProfileRead, Integers) {
    TempDir dir;
    std::string path = dir / "int.ini";
    WriteFile(path,
              "[n]\r\n"
              "count=8 and more\r\n"
              "neg= -12\r\n"
              "plus=+7\r\n"
              "text=abc\r\n"
              "empty=\r\n"
              "quoted=\"5\"\r\n"
              "huge=99999999999\r\n"
              "tiny=-99999999999\r\n");
    const struct {
        const char* key;
        int expected;
    } cases[] = {
        {"count", 8},  {"NEG", -12},    {"plus", 7},       {"text", 0},       {"empty", 42},
        {"quoted", 5}, {"missing", 42}, {"huge", INT_MAX}, {"tiny", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(GetProfileIntA(path, "n", c.key, 42), c.expected);
    }
    // A missing section and a missing file both give the default.
    EXPECT_EQ(GetProfileIntA(path, "none", "count", -1), -1);
    EXPECT_EQ(GetProfileIntA(dir / "none.ini", "n", "count", -1), -1);
}
