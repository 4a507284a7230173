#include "updater/download/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const wchar_t* text;
    bool valid;
    const wchar_t* asText;  // ToString
    const wchar_t* host;
    int port;
    const wchar_t* path;
    const wchar_t* directory;
    const wchar_t* fileName;
};

const std::vector<Case> kCases = {
    // Not addresses: the object stays empty.
    {L"HTTP://ab.com/x", false, L"", L"", 0, L"", L"", L""},
    {L"http://ab.COM/x", false, L"", L"", 0, L"", L"", L""},
    {L"http://localhost/x", false, L"", L"", 0, L"", L"", L""},
    {L"ftp://ab.com/x", false, L"", L"", 0, L"", L"", L""},
    {L"http://ab.com/a b", false, L"", L"", 0, L"", L"", L""},
    {L" http://ab.com/", false, L"", L"", 0, L"", L"", L""},
    {L"http://\u4E2D\u6587.com/", false, L"", L"", 0, L"", L"", L""},
    {L"http://ab.com/\u4E2D", false, L"", L"", 0, L"", L"", L""},
    {L"http://ab.com/x?a=\u4E2D", false, L"", L"", 0, L"", L"", L""},
    {L"http://ab.com/x#\u4E2D", false, L"", L"", 0, L"", L"", L""},
    {L"", false, L"", L"", 0, L"", L"", L""},
    // Six port digits: no port matches before a word boundary, so they become the path.
    {L"http://ab.com:123456", true, L"http://ab.com:123456", L"ab.com", 80, L":123456", L"",
     L":123456"},
    // Default ports.
    {L"http://ab.com", true, L"http://ab.com", L"ab.com", 80, L"", L"", L""},
    {L"https://ab.com/x", true, L"https://ab.com/x", L"ab.com", 443, L"/x", L"", L"x"},
    {L"http://ab.com:80/x", true, L"http://ab.com/x", L"ab.com", 80, L"/x", L"", L"x"},
    {L"https://ab.com:443/x", true, L"https://ab.com/x", L"ab.com", 443, L"/x", L"", L"x"},
    {L"http://ab.com:0/x", true, L"http://ab.com/x", L"ab.com", 80, L"/x", L"", L"x"},
    {L"http://ab.com:443/x", true, L"http://ab.com:443/x", L"ab.com", 443, L"/x", L"", L"x"},
    {L"https://ab.com:80/x", true, L"https://ab.com:80/x", L"ab.com", 80, L"/x", L"", L"x"},
    {L"https://127.0.0.1:99999", true, L"https://127.0.0.1:99999", L"127.0.0.1", 99999, L"", L"",
     L""},
    // Paths, queries, fragments.
    {L"http://ab.com:8080/dir/sub/pkg.zip?b=2&a=1#frag", true,
     L"http://ab.com:8080/dir/sub/pkg.zip?a=1&b=2#frag", L"ab.com", 8080, L"/dir/sub/pkg.zip",
     L"/dir/sub", L"pkg.zip"},
    {L"http://ab.com/?a=1&a=2", true, L"http://ab.com/?a=1", L"ab.com", 80, L"/", L"", L""},
    {L"http://ab.com/p?a=1&b", true, L"http://ab.com/p", L"ab.com", 80, L"/p", L"", L"p"},
    {L"http://ab.com/p?a=1=2", true, L"http://ab.com/p", L"ab.com", 80, L"/p", L"", L"p"},
    {L"http://ab.com/p?", true, L"http://ab.com/p", L"ab.com", 80, L"/p", L"", L"p"},
    {L"http://ab.com/a%20b", true, L"http://ab.com/a%20b", L"ab.com", 80, L"/a%20b", L"", L"a%20b"},
    // Credentials.
    {L"http://:secret@ab.com/x", true, L"http://:secret@ab.com/x", L"ab.com", 80, L"/x", L"", L"x"},
    {L"http://us\u00E9r:p%w#d@ab.com/", true, L"http://us\u00E9r:p%w#d@ab.com/", L"ab.com", 80,
     L"/", L"", L""},
    {L"http://user:@ab.com/", true, L"http://user:@ab.com/", L"ab.com", 80, L"/", L"", L""},
};

}  // namespace

TEST(Url, ParsesTheTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "text #" << (&c - kCases.data()));
        Url byCtor(c.text);
        Url parsed;
        EXPECT_EQ(parsed.Parse(c.text), c.valid);
        for (const Url* u : {&byCtor, &parsed}) {
            EXPECT_EQ(u->IsValid(), c.valid);
            EXPECT_EQ(u->ToString(), c.asText);
            EXPECT_EQ(u->GetHost(), c.host);
            EXPECT_EQ(u->GetPort(), c.port);
            EXPECT_EQ(u->GetPath(), c.path);
            EXPECT_EQ(u->GetDirectory(), c.directory);
            EXPECT_EQ(u->GetFileName(), c.fileName);
        }
    }
}

TEST(Url, KeepsEveryPart) {
    Url u(L"https://bob:s3cret@up.example.com:8443/a/b.zip?x=1&k=v#top");
    ASSERT_TRUE(u.IsValid());
    EXPECT_EQ(u.GetScheme(), L"https");
    EXPECT_EQ(u.GetUser(), L"bob");
    EXPECT_EQ(u.GetPassword(), L"s3cret");
    EXPECT_EQ(u.GetFragment(), L"top");
    EXPECT_EQ(u.GetQuery(), (Url::QueryMap{{L"k", L"v"}, {L"x", L"1"}}));
}

TEST(Url, DisplayFormMasksThePassword) {
    struct {
        const wchar_t* text;
        const wchar_t* display;
    } cases[] = {
        {L"https://bob:s3cret@up.example.com:8443/a?x=1",
         L"https://bob:***@up.example.com:8443/a?x=1"},
        {L"http://:s3cret@ab.com/", L"http://:***@ab.com/"},
        {L"http://bob:@ab.com/", L"http://bob:@ab.com/"},
        {L"http://ab.com/p", L"http://ab.com/p"},
        {L"not an address", L""},
    };
    for (const auto& c : cases) {
        Url u(c.text);
        EXPECT_EQ(u.ToDisplayString(), c.display) << u.ToString();
        EXPECT_EQ(u.ToDisplayString().find(L"s3cret"), std::wstring::npos);
    }
}

TEST(Url, ReplacedQueryComesOutSortedAndUnencoded) {
    Url u(L"http://ab.com/api?old=1");
    u.SetQueryParams({{L"ver", L"1.2.3"}, {L"uid", L"a b&c"}});
    EXPECT_EQ(u.ToString(), L"http://ab.com/api?uid=a b&c&ver=1.2.3");
}

TEST(Url, ReparseOverwritesAndFailedParseKeepsOldFields) {
    Url u(L"http://bob:pw@ab.com:81/d/f.zip?a=1#frag");
    ASSERT_TRUE(u.IsValid());
    EXPECT_FALSE(u.Parse(L"http://bad host.com/"));
    EXPECT_EQ(u.ToString(), L"http://bob:pw@ab.com:81/d/f.zip?a=1#frag");

    ASSERT_TRUE(u.Parse(L"https://cd.org"));
    EXPECT_EQ(u.ToString(), L"https://cd.org");
    EXPECT_EQ(u.GetUser(), L"");
    EXPECT_EQ(u.GetPassword(), L"");
    EXPECT_TRUE(u.GetQuery().empty());
    EXPECT_EQ(u.GetFragment(), L"");
    EXPECT_EQ(u.GetFileName(), L"");
    EXPECT_EQ(u.GetDirectory(), L"");
}

TEST(Url, OverLongTextIsNoAddress) {
    const std::wstring head = L"http://ab.com/";
    Url atLimit(head + std::wstring(Url::kMaxLength - head.size(), L'a'));
    EXPECT_TRUE(atLimit.IsValid());

    Url u(L"http://ab.com/keep");
    for (size_t n : {Url::kMaxLength + 1, size_t(100000), size_t(1000000)}) {
        EXPECT_FALSE(u.Parse(head + std::wstring(n - head.size(), L'a')));
        EXPECT_FALSE(u.Parse(std::wstring(n, L'a')));
    }
    EXPECT_EQ(u.ToString(), L"http://ab.com/keep");
}
