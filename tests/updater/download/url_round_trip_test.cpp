// Addresses whose text, written back by ToString, once read as another address (another
// host, another port or path).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/download/url.h"

namespace {

struct Case {
    const wchar_t* text;
    const wchar_t* host;
    int port;
    const wchar_t* path;
    const wchar_t* asText;
};

const std::vector<Case> kCases = {
    // A shorter match of the same text had credentials up to the query and host 33ab.cd.
    {L"http://ab.cd:/8/y1x.z?pbi:=2&a=1@33ab.cd:&d=3", L"ab.cd", 80, L":/8/y1x.z",
     L"http://ab.cd:/8/y1x.z?a=1@33ab.cd:&d=3&pbi:=2"},
    // Credentials never reach into path or query: the host is the one before the path.
    {L"http://ab.cd/x?a=b:c@evil.com", L"ab.cd", 80, L"/x", L"http://ab.cd/x?a=b:c@evil.com"},
    {L"http://ab.cd:80/x/y?p=biz.1&a=1&t:p@prev.exom:8443/a/b.zi=3", L"ab.cd", 80, L"/x/y",
     L"http://ab.cd/x/y?a=1&p=biz.1&t:p@prev.exom:8443/a/b.zi=3"},
    // A path that reads as a port keeps the default port in front of it.
    {L"http://kb.cd:80:80/x/y", L"kb.cd", 80, L":80/x/y", L"http://kb.cd:80:80/x/y"},
    {L"https://kb.cd::5", L"kb.cd", 443, L"::5", L"https://kb.cd::5"},
    {L"http://kb.cd:0:7", L"kb.cd", 80, L":7", L"http://kb.cd:80:7"},
    {L"http://kb.cd:7x", L"kb.cd", 80, L":7x", L"http://kb.cd:7x"},
    // The host ends at ":" and "#"; a path that would lengthen it keeps the port before it.
    {L"http://ab.cd:y?p=1&q#v.exo=3", L"ab.cd", 80, L":y", L"http://ab.cd:y#v.exo=3"},
    {L"http://ab.cd#x.com", L"ab.cd", 80, L"", L"http://ab.cd#x.com"},
    {L"http://ab.cd:80.com", L"ab.cd", 80, L".com", L"http://ab.cd:80.com"},
    {L"http://ab.cd:80@x.com/", L"ab.cd", 80, L"@x.com/", L"http://ab.cd:80@x.com/"},
    {L"http://ab.cd:80:@ppv.exo#", L"ab.cd", 80, L":@ppv.exo", L"http://ab.cd:80:@ppv.exo"},
    {L"http://u@ab.cd/", L"u@ab.cd", 80, L"/", L"http://u@ab.cd/"},
    // A password may still hold "#".
    {L"http://u:p#w@ab.cd/", L"ab.cd", 80, L"/", L"http://u:p#w@ab.cd/"},
};

TEST(UrlRoundTrip, TextReadsBackAsTheSameAddress) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
        Url url;
        ASSERT_TRUE(url.Parse(c.text));
        EXPECT_EQ(url.GetHost(), c.host);
        EXPECT_EQ(url.GetPort(), c.port);
        EXPECT_EQ(url.GetPath(), c.path);
        EXPECT_EQ(url.ToString(), c.asText);

        Url again;
        ASSERT_TRUE(again.Parse(url.ToString()));
        EXPECT_EQ(again.GetHost(), url.GetHost());
        EXPECT_EQ(again.GetPort(), url.GetPort());
        EXPECT_EQ(again.GetPath(), url.GetPath());
        EXPECT_EQ(again.GetUser(), url.GetUser());
        EXPECT_EQ(again.GetPassword(), url.GetPassword());
        EXPECT_EQ(again.GetQuery(), url.GetQuery());
    }
}

}  // namespace
