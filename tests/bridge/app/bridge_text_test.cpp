// The bridge's text rule: GBK inside, UTF-8 at every edge.
#include <gtest/gtest.h>

#include <string>

#include "app/text.h"

namespace {

const std::string& Literal() { return GBK("与服务器连接错误"); }

TEST(BridgeText, GbkLiteralsAreConvertedOnce) {
    EXPECT_EQ(GBK("麦"), "\xc2\xf3");
    EXPECT_EQ(&Literal(), &Literal());
    EXPECT_EQ(ASR::LogText(Literal()), "与服务器连接错误");
}

TEST(BridgeText, ConsoleLinesAreUtf8) {
    testing::internal::CaptureStdout();
    ASR::ConsolePrintf(GBK("串口数据 %s \n"), std::string("00AB"));
    ASR::ConsolePrintf(GBK("识别结果发送: :  %s\n"), ASR::ToGbk("审判长：开庭"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "串口数据 00AB \n识别结果发送: :  审判长：开庭\n");
}

// Outside text in a log or console line: control characters escaped, long text cut (never
// inside a character or an escape) and followed by its length.
TEST(BridgeText, OutsideTextStaysOnOneShortLine) {
    struct Case {
        std::string in;
        size_t keep;
        std::string out;
    };
    const std::string han = "审判长";  // three 3-byte characters
    const Case cases[] = {
        {"plain", 300, "plain"},
        {"a\r\nb\tc\x1b[2J\x7f", 300, "a\\r\\nb\\tc\\x1b[2J\\x7f"},
        {"x\xc2\x9b"
         "1m",
         300, "x\\u009b1m"},                // a C1 control: a terminal's CSI
        {"\xc2\xa0ok", 300, "\xc2\xa0ok"},  // U+00A0 is no control
        {std::string(301, 'a'), 300, std::string(300, 'a') + "... (301 bytes)"},
        {han, 7, "审判... (9 bytes)"},
        {"ab\ncd", 3, "ab... (5 bytes)"},
        {std::string(1000000, '\n'), 300,
         [] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "\\n";
             return s + "... (1000000 bytes)";
         }()},
    };
    for (const Case& c : cases) EXPECT_EQ(ASR::ShortForLog(c.in, c.keep), c.out) << c.in.size();
    EXPECT_EQ(ASR::ShortForLog(std::string(5000, 'z')).size(),
              ASR::kOutsideTextKeep + std::string("... (5000 bytes)").size());
}

TEST(BridgeText, PathsAndRoundTrips) {
    // A GBK character whose second byte is "\" stays whole; the separator becomes "/".
    const std::string gbk = ASR::ToGbk("D:\\录音\\") + "\x95\x5c" + ".mp3";
    const std::string native = ASR::NativePath(gbk);
    EXPECT_EQ(native, "D:/录音/" + ASR::AnsiToUtf8("\x95\x5c") + ".mp3");
    EXPECT_EQ(ASR::AnsiToUtf8("\x95\x5c").find('\\'), std::string::npos);
    EXPECT_TRUE(ASR::SurvivesGbk("/home/审判/录音"));
    EXPECT_FALSE(ASR::SurvivesGbk("/home/\xf0\x9f\x98\x80"));  // no such character in GBK
    EXPECT_FALSE(ASR::SurvivesGbk(std::string("a\0b", 3)));
}

}  // namespace
