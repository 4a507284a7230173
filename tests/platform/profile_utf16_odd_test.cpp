// A UTF-16 profile file that ends in half a unit (a cut-off copy, a stray byte).
#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/text.h"
#include "temp_dir.h"

using namespace platform;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ProfileUtf16OddLength, WrittenLinesStayAlignedAndReadBack) {
    TempDir dir;
    const std::string path = dir / "odd.ini";
    const std::string head = "\xFF\xFE" + WideToUtf16Le(L"[update]\r\nURL=http://a.example.com");
    WriteFile(path, head + "X");

    ASSERT_TRUE(WriteProfileStringW(path, L"更新", L"K", L"v\U0001F600"));
    ASSERT_TRUE(WriteProfileStringW(path, L"update", L"Extra", L"中"));

    std::wstring value;
    EXPECT_EQ(GetProfileStringW(path, L"更新", L"k", L"", value, 100), ProfileStatus::Found);
    EXPECT_EQ(value, L"v\U0001F600");
    EXPECT_EQ(GetProfileStringW(path, L"update", L"extra", L"", value, 100), ProfileStatus::Found);
    EXPECT_EQ(value, L"中");
    EXPECT_EQ(GetProfileStringW(path, L"update", L"URL", L"", value, 100), ProfileStatus::Found);
    EXPECT_EQ(value, L"http://a.example.com");
    // The stray byte goes; what came before it stays.
    const std::string bytes = ReadFile(path);
    const std::string crlf("\r\0\n\0", 4);
    EXPECT_EQ(bytes.compare(0, head.size() + crlf.size(), head + crlf), 0);
    EXPECT_EQ(bytes.size() % 2, 0u);
}

// Completing the stray byte to a unit would have made "[更新" a section header ("]" is 0x5D).
TEST(ProfileUtf16OddLength, StrayByteNeverBecomesText) {
    TempDir dir;
    const std::string path = dir / "odd.ini";
    WriteFile(path, "\xFF\xFE" + WideToUtf16Le(L"[x]\r\na=1\r\n[更新") + "]");

    ASSERT_TRUE(WriteProfileStringW(path, L"更新", L"K", L"v"));
    std::wstring value;
    EXPECT_EQ(GetProfileStringW(path, L"更新", L"K", L"", value, 100), ProfileStatus::Found);
    EXPECT_EQ(value, L"v");
}
