#include "updater/download/filedownloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "http_server.h"
#include "temp_dir.h"
#include "updater/string_convert.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::HttpServer;
using testsupport::Reply;

namespace {

// ---- header blocks ----

struct BlockCase {
    const char* name;
    std::string block;
    std::string version, code, reason;
    bool success;
    std::vector<std::pair<std::string, std::string>> headers;  // lookups, any case
};

TEST(HttpResponseTest, ParsesHeaderBlocks) {
    const BlockCase cases[] = {
        // clang-format off
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", "HTTP/1.1", "200", "", true, {}},
        {"reason with spaces", "HTTP/1.1 404 Not  Found here\r\nServer: x\r\n\r\n", "HTTP/1.1", "404",
         "Not  Found here", false, {{"server", "x"}, {"SERVER", "x"}}},
        {"duplicate names in mixed case", "HTTP/1.1 200 OK\r\nContent-MD5: abc\r\ncontent-md5: def\r\n\r\n",
         "HTTP/1.1", "200", "OK", true, {{"Content-MD5", "def"}, {"CONTENT-md5", "def"}}},
        {"no space after colon", "HTTP/1.1 200 OK\r\nX-Test:1\r\n\r\n", "HTTP/1.1", "200", "OK", true,
         {{"X-Test", ""}, {"x-test:1", ""}, {"missing", ""}}},
        {"bare line ends", "HTTP/1.0 302 Found\nLocation: /a\n\n", "HTTP/1.0", "302", "Found", false,
         {{"location", "/a"}}},
        {"empty block", "", "", "", "", false, {{"anything", ""}}},
        {"only line ends", "\r\n\r\n", "", "", "", false, {}},
        {"status line only, no code", "HTTP/1.1\r\n\r\n", "HTTP/1.1", "", "", false, {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r(c.block);
        EXPECT_EQ(r.GetRaw(), c.block);
        EXPECT_EQ(r.GetVersion(), c.version);
        EXPECT_EQ(r.GetStatusCode(), c.code);
        EXPECT_EQ(r.GetReason(), c.reason);
        EXPECT_EQ(r.IsSuccess(), c.success);
        for (const auto& h : c.headers) EXPECT_EQ(r.GetHeader(h.first), h.second) << h.first;
    }
    EXPECT_EQ(HttpResponse("HTTP/1.1 200 OK\r\nX-Test:1\r\n\r\n").GetHeaders().count("x-test:1"),
              1u);
}

TEST(CurlErrorTextTest, GivesLibcurlsTextAndTheStatusForAbortedTransfers) {
    EXPECT_EQ(CurlErrorText(2), L"Failed initialization");
    EXPECT_EQ(CurlErrorText(0), L"No error");
    EXPECT_EQ(DownloadFailureText(42, HttpResponse("HTTP/1.1 404 Not Found\r\n\r\n")),
              L"404 Not Found");
    EXPECT_EQ(DownloadFailureText(28, HttpResponse("HTTP/1.1 200 OK\r\n\r\n")), CurlErrorText(28));
}

// ---- transfers against the loopback server ----

// A port nobody listens on.
uint16_t RefusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Outcome {
    int code = -1;
    std::wstring failureText;
    std::string saved;  // file content, "<none>" when no file
    std::vector<std::string> statuses;
    HttpResponse last;
    std::vector<std::string> md5s;  // Content-MD5 of each response callback
    std::wstring fileNameBefore, urlAfter;
};

class DownloadTest : public testing::Test {
protected:
    Outcome Fetch(const std::wstring& url, const std::string& savePath = "") {
        Outcome o;
        const std::string path = savePath.empty() ? dir / "out.bin" : savePath;
        FileDownloader d(url);
        if (!caFile.empty()) d.SetCaFile(caFile);
        d.SetResponseCallback(
            [&](const HttpResponse& r) { o.md5s.push_back(r.GetHeader("content-md5")); });
        o.fileNameBefore = d.GetFileName();
        o.last = HttpResponse("marker\r\n\r\n");
        o.code = d.SimpleSaveAsFile(platform::Utf8ToWide(path), &o.last);
        o.failureText = o.code ? d.FailureText(o.code, o.last) : L"";
        if (savePath.empty())
            o.saved = access(path.c_str(), F_OK) == 0 ? testsupport::ReadFile(path) : "<none>";
        for (const auto& r : d.GetResponses()) o.statuses.push_back(r.GetStatusCode());
        o.urlAfter = d.GetUrl();
        return o;
    }

    testsupport::TempDir dir;
    HttpServer server;
    std::string caFile;
};

TEST_F(DownloadTest, RepliesTable) {
    const std::string body = "PK-package-bytes";
    server.On("/md5.zip", Reply::Ok(body, {{"Content-MD5", "0123abcd"}}));
    server.On("/plain.zip", Reply::Ok(body));
    server.On("/old/pkg.zip", Reply::Redirect(302, "/new/target.zip"));
    server.On("/new/target.zip", Reply::Ok(body, {{"Content-MD5", "feed"}}));
    server.On("/304", Reply::Raw("HTTP/1.1 304 Not Modified\r\n\r\n"));
    server.On("/404",
              Reply::Status(404, "Not Found", "<html>an error page that is no package</html>"));
    server.On("/500", Reply::Status(500, "Internal Server Error", "oops"));
    for (int i = 0; i < 11; ++i)
        server.On("/r" + std::to_string(i), Reply::Redirect(302, "/r" + std::to_string(i + 1)));
    server.On("/r11", Reply::Ok(body));
    server.On("/barelf",
              Reply::Raw("HTTP/1.1 200 OK\nContent-Length: 16\nContent-MD5: lf\n\n" + body));
    server.On("/early", Reply::Raw("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" +
                                   body));
    server.On("/chunked",
              Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" +
                         Reply::Chunked({"PK-pack", "", "age-bytes"}, "X-Sum: 1\r\n")));
    server.On("/noheaders",
              Reply::Raw("HTTP/1.1 200 OK\r\n\r\n" + body));  // body ends with the close
    // The connection closes before the header block ends: no reply block ever arrives.
    server.On("/cut10", Reply::Raw("HTTP/1.0 200 OK\r\nX-Part: 1\r\n"));
    server.On("/cut11", Reply::Raw("HTTP/1.1 200 OK\r\n"));
    // Replies libcurl cannot take: what was wrong is said, not a lack of memory or protocol.
    server.On("/hugeline", Reply::Raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') +
                                      "\r\nContent-Length: 0\r\n\r\n"));
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    while (manyLines.size() < (400 << 10)) manyLines += "X-Many: " + std::string(90, 'a') + "\r\n";
    server.On("/manylines", Reply::Raw(manyLines + "Content-Length: 0\r\n\r\n"));
    server.On("/ssh", Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n"));
    server.On("/toftp", Reply::Redirect(302, "ftp://127.0.0.1/pkg.zip"));

    const std::string refused = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/pkg.zip";
    struct Case {
        const char* name;
        std::wstring url;
        int code;
        std::wstring text;
        std::string saved;
        std::vector<std::string> statuses;
        std::vector<std::string> md5s;
    };
    const Case cases[] = {
        // clang-format off
        {"200 with Content-MD5", server.WUrl("/md5.zip"), 0, L"", body, {"200"}, {"0123abcd"}},
        {"200 without Content-MD5", server.WUrl("/plain.zip"), 0, L"", body, {"200"}, {""}},
        {"302 then 200", server.WUrl("/old/pkg.zip?b=2&a=1"), 0, L"", body, {"302", "200"}, {"feed"}},
        {"304", server.WUrl("/304"), 0, L"", "", {"304"}, {}},
        {"404 body never saved", server.WUrl("/404"), 42, L"404 Not Found", "", {"404"}, {}},
        {"500", server.WUrl("/500"), 42, L"500 Internal Server Error", "", {"500"}, {}},
        {"11 redirects", server.WUrl("/r0"), 47, CurlErrorText(47), "",
         {"302", "302", "302", "302", "302", "302", "302", "302", "302", "302", "302"}, {}},
        {"empty URL", L"", 3, CurlErrorText(3), "", {}, {}},
        {"refused port", platform::Utf8ToWide(refused), 7, CurlErrorText(7), "", {}, {}},
        {"bare-LF header ends", server.WUrl("/barelf"), 0, L"", body, {"200"}, {"lf"}},
        {"103 then 200", server.WUrl("/early"), 0, L"", body, {"200"}, {""}},
        {"chunked with trailers", server.WUrl("/chunked"), 0, L"", body, {"200"}, {""}},
        {"body ended by close", server.WUrl("/noheaders"), 0, L"", body, {"200"}, {""}},
        {"no reply block, HTTP/1.0", server.WUrl("/cut10"), 8, CurlErrorText(8), "", {}, {}},
        {"no reply block, HTTP/1.1", server.WUrl("/cut11"), 8, CurlErrorText(8), "", {}, {}},
        {"2 MB header line", server.WUrl("/hugeline"), 27, L"Reply header too large", "", {}, {}},
        {"400 KB of header lines", server.WUrl("/manylines"), 56, L"Reply header too large", "", {}, {}},
        {"not HTTP", server.WUrl("/ssh"), 1, L"Reply is not HTTP", "", {}, {}},
        {"redirect to ftp", server.WUrl("/toftp"), 1, CurlErrorText(1), "", {"302"}, {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Fetch(c.url);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.failureText, c.text);
        EXPECT_EQ(o.saved, c.saved);
        EXPECT_THAT(o.statuses, ElementsAreArray(c.statuses));
        EXPECT_THAT(o.md5s, ElementsAreArray(c.md5s));
        if (!c.statuses.empty())
            EXPECT_EQ(o.last.GetStatusCode(), c.statuses.back());
        else
            EXPECT_EQ(o.last.GetRaw(), "marker\r\n\r\n") << "last keeps what the caller put in";
    }
}

TEST_F(DownloadTest, RedirectKeepsTheRequestedNameAndReportsTheTarget) {
    server.On("/old/pkg.zip", Reply::Redirect(302, "/new/target.zip"));
    server.On("/new/target.zip", Reply::Ok("x"));
    Outcome o = Fetch(server.WUrl("/old/pkg.zip?b=2&a=1"));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.fileNameBefore, L"pkg.zip");
    EXPECT_EQ(o.urlAfter, server.WUrl("/new/target.zip"));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/old/pkg.zip");
    EXPECT_EQ(requests[0].query, "a=1&b=2") << "query pairs go out in key order";
    EXPECT_EQ(requests[0].Header("User-Agent"), "OrvexUpdate");
    EXPECT_EQ(requests[1].path, "/new/target.zip");
}

TEST_F(DownloadTest, FolderAsSavePathFailsWithoutARequest) {
    server.On("/pkg.zip", Reply::Ok("x"));
    Outcome o = Fetch(server.WUrl("/pkg.zip"), dir.path());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.failureText, L"Failed initialization");
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(DownloadTest, FullDiskIsAWriteError) {
    server.On("/pkg.zip", Reply::Large(256 * 1024));
    Outcome o = Fetch(server.WUrl("/pkg.zip"), "/dev/full");
    EXPECT_EQ(o.code, 23);
}

TEST_F(DownloadTest, LargeBodyArrivesWhole) {
    const size_t size = 3 * 1024 * 1024 + 17;
    server.On("/big.zip", Reply::Large(size));
    Outcome o = Fetch(server.WUrl("/big.zip"));
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(o.saved == testsupport::GeneratedBody(size));
}

TEST_F(DownloadTest, CancelBeforeTheTransferStopsIt) {
    server.On("/pkg.zip", Reply::Ok("x"));
    FileDownloader d(server.WUrl("/pkg.zip"));
    d.Cancel();
    EXPECT_EQ(d.SimpleSaveAsFile(platform::Utf8ToWide(dir / "p"), nullptr), 42);
}

TEST_F(DownloadTest, ACallbackExceptionEndsTheTransferAsAFailure) {
    server.On("/pkg.zip", Reply::Ok("x"));
    FileDownloader d(server.WUrl("/pkg.zip"));
    d.SetResponseCallback([](const HttpResponse&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(d.SimpleSaveAsFile(platform::Utf8ToWide(dir / "p"), nullptr), 2);
    FileDownloader d2(server.WUrl("/pkg.zip"));
    d2.SetResponseCallback([](const HttpResponse&) { throw std::runtime_error("boom"); });
    EXPECT_THROW(d2.DownloadTo(nullptr, nullptr), std::runtime_error);
}

// Silence and a trickle of a few bytes a second are both no progress: the transfer ends once
// either has lasted the stall time, and its failure says so.
TEST_F(DownloadTest, AStalledTransferTimesOut) {
    struct Case {
        const char* title;
        std::chrono::milliseconds pause;
        size_t size, piece;
    } cases[] = {
        {"silence", std::chrono::seconds(30), 1000, 100},
        {"two bytes a second", std::chrono::milliseconds(500), 40, 1},  // 20 s in all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        server.SetDripPause(c.pause);
        server.On("/slow.zip", Reply::Ok(std::string(c.size, 'x')).Dripping(c.piece));
        FileDownloader d(server.WUrl("/slow.zip"));
        d.SetStallTimeout(1);
        HttpResponse last;
        EXPECT_EQ(d.SimpleSaveAsFile(platform::Utf8ToWide(dir / "p"), &last), 28);
        EXPECT_EQ(last.GetStatusCode(), "200");
        EXPECT_EQ(d.FailureText(28, last),
                  L"Transfer stalled: less than 1024 bytes a second for 1 s");
    }
}

// ---- TLS ----

TEST(HttpsDownloadTest, SelfSignedCertificateIsRefused) {
    HttpServer server(HttpServer::Mode::Https);
    server.On("/pkg.zip", Reply::Ok("x"));
    testsupport::TempDir dir;
    FileDownloader d(server.WUrl("/pkg.zip"));
    EXPECT_EQ(d.SimpleSaveAsFile(platform::Utf8ToWide(dir / "p"), nullptr), 60);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpsDownloadTest, RedirectsFromHttpsStayOnHttps) {
    HttpServer tls(HttpServer::Mode::Https);
    HttpServer plain;
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "ca.pem", tls.CertificatePem());
    tls.On("/pkg.zip", Reply::Ok("secure"));
    tls.On("/down", Reply::Redirect(302, plain.Url("/pkg.zip")));
    tls.On("/across", Reply::Redirect(302, tls.Url("/pkg.zip")));
    plain.On("/pkg.zip", Reply::Ok("plain"));

    auto fetch = [&](const std::string& target) {
        FileDownloader d(tls.WUrl(target));
        d.SetCaFile(dir / "ca.pem");
        return d.SimpleSaveAsFile(platform::Utf8ToWide(dir / "p"), nullptr);
    };
    EXPECT_EQ(fetch("/across"), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "p"), "secure");
    EXPECT_EQ(fetch("/down"), 1) << "CURLE_UNSUPPORTED_PROTOCOL";
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_EQ(testsupport::ReadFile(dir / "p"), "");
}

}  // namespace
