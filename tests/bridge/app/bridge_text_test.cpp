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
