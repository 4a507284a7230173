#include "updater/download/package_download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "http_server.h"
#include "platform/text.h"
#include "temp_dir.h"
#include "updater/update_logger.h"

using testing::HasSubstr;
using testing::Not;
using testsupport::HttpServer;
using testsupport::Reply;
using namespace std::chrono_literals;

namespace {

TEST(ConvertByteTest, Table) {
    const std::pair<uint64_t, const wchar_t*> cases[] = {
        // clang-format off
        {0, L"0Bytes"},           {1023, L"1023Bytes"},      {1024, L"1.00KB"},
        {1536, L"1.50KB"},        {1048575, L"1024.00KB"},   {1048576, L"1.00MB"},
        {1073741823, L"1024.00MB"}, {1073741824, L"1.00GB"}, {5ull << 40, L"5120.00GB"},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertByte(c.first), c.second) << c.first;
}

TEST(DisplayAddressTest, MasksPasswords) {
    EXPECT_EQ(DisplayAddress(L"http://user:secret@example.com/pkg.zip"),
              L"http://user:***@example.com/pkg.zip");
    EXPECT_EQ(DisplayAddress(L"http://example.com/pkg.zip"), L"http://example.com/pkg.zip");
    // Not a valid address, still no password in the clear.
    EXPECT_EQ(DisplayAddress(L"http://user:secret@nodot/x y"), L"http://user:***@nodot/x y");
}

// ---- progress throttle with an injected clock ----

struct ProgressFixture : testing::Test {
    std::chrono::steady_clock::time_point t{};
    std::vector<int> bar;
    PackageDownloadProgress progress{[this] { return t; }, [this](int p) { bar.push_back(p); }};
};

TEST_F(ProgressFixture, ReportsAtMostEvery20msAndAtEveryCompleteCall) {
    progress.Restart();
    t += 50ms;
    EXPECT_FALSE(progress.ReportDownloadProgress(100, 10)) << "nothing before a 2xx reply";
    progress.SetStarted();

    struct Step {
        std::chrono::milliseconds advance;
        int64_t total, now;
        bool reported;
    };
    const Step steps[] = {
        {0ms, 100, 10, true},    // 50 ms since the start
        {20ms, 100, 20, false},  // exactly the interval: not more than it
        {1ms, 100, 30, true},    // 21 ms
        {5ms, 100, 40, false},
        {0ms, 100, 100, true},  // whole body: always
        {0ms, 100, 100, true},
        {21ms, 100, 250, true},  // more than announced: the bar stays at its end
    };
    for (const auto& s : steps) {
        t += s.advance;
        EXPECT_EQ(progress.ReportDownloadProgress(s.total, s.now), s.reported) << s.now;
    }
    EXPECT_THAT(bar, testing::ElementsAre(10, 30, 100, 100, 100));
}

TEST_F(ProgressFixture, WithoutASizeThePercentStaysZero) {
    progress.Restart();
    progress.SetStarted();
    EXPECT_TRUE(progress.ReportDownloadProgress(0, 0));  // before the first body byte: always
    EXPECT_TRUE(progress.ReportDownloadProgress(0, 0));
    EXPECT_FALSE(progress.ReportDownloadProgress(0, 500));
    t += 21ms;
    EXPECT_TRUE(progress.ReportDownloadProgress(0, 800));
    EXPECT_THAT(bar, testing::ElementsAre(0, 0, 0));
}

// ---- the step against the loopback server ----

// Collects the logger's entries; Drain waits until everything logged so far has arrived.
class LogCapture {
public:
    LogCapture() {
        GetLogger()->AddSink(L"~capture", [this](std::shared_ptr<const LoggerLogInfo> e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(*e);
            m_cv.notify_all();
        });
        Drain();  // whatever earlier tests left in the queue
    }
    ~LogCapture() { GetLogger()->RemoveSink(L"~capture"); }

    std::vector<LoggerLogInfo> Drain() {
        static std::atomic<int> counter{0};
        const std::wstring marker = L"-- drained " + std::to_wstring(++counter);
        GetLogger()->LogDebug(L"%s", marker);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, 10s,
                      [&] { return !m_entries.empty() && m_entries.back().text == marker; });
        std::vector<LoggerLogInfo> out(m_entries.begin(),
                                       m_entries.end() - (m_entries.empty() ? 0 : 1));
        m_entries.clear();
        return out;
    }
    // The texts of the entries at one level, joined.
    static std::wstring Text(const std::vector<LoggerLogInfo>& entries, LogType type) {
        std::wstring out;
        for (const auto& e : entries)
            if (e.type == type) out += e.text + L"|";
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LoggerLogInfo> m_entries;
};

class PackageDownloadTest : public testing::Test {
protected:
    struct Result {
        int code;
        std::wstring savePath, md5;
        std::wstring info, ok;
        std::vector<int> bar;
    };

    Result Run(const std::wstring& url, std::function<bool()> isRunning = {},
               PackageDigest* digest = nullptr) {
        Result r;
        r.md5 = L"unchanged";
        PackageDownloadContext context;
        context.tempDir = platform::Utf8ToWide(temp.path());
        context.isRunning = std::move(isRunning);
        context.progress = [&r](int p) { r.bar.push_back(p); };
        r.code = DownloadPackage(context, url, r.savePath, r.md5, digest);
        const auto entries = log.Drain();
        r.info = LogCapture::Text(entries, LOG_TYPE_INFO);
        r.ok = LogCapture::Text(entries, LOG_TYPE_OK);
        return r;
    }

    LogCapture log;
    testsupport::TempDir temp;
    HttpServer server;
};

TEST_F(PackageDownloadTest, OutcomesTable) {
    const std::string body(300000, 'p');
    server.On("/304", Reply::Raw("HTTP/1.1 304 Not Modified\r\n\r\n"));
    server.On("/404", Reply::Status(404, "Not Found", "error page"));
    server.On("/update", Reply::Redirect(302, "/files/real-name.zip"));
    server.On("/files/real-name.zip",
              Reply::Ok(body, {{"Content-MD5", "9e107d9d372bb6826bd81d3542a419d6"}}));
    server.On("/nomd5.zip", Reply::Ok(body));
    server.On("/ssh", Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n"));

    struct Case {
        const char* name;
        std::string target;
        int code;
        std::wstring md5;
        std::wstring infoHas, okHas;
        const char* savedName;  // nullptr: no package content to check
        bool progress;
    };
    const Case cases[] = {
        // clang-format off
        {"304: nothing to update", "/304?uid=1&ver=2", 2, L"unchanged", L"", L"当前已经是最新版本，不需要升级。\n\n", nullptr,
         false},
        {"404", "/404", 1, L"unchanged", L"下载过程中发生错误： 404 Not Found", L"", nullptr, false},
        {"not HTTP", "/ssh", 1, L"unchanged", L"下载过程中发生错误： Reply is not HTTP", L"", nullptr, false},
        {"redirect to the package", "/update?ver=5.1", 0, L"9e107d9d372bb6826bd81d3542a419d6",
         L"升级包 MD5： 9e107d9d372bb6826bd81d3542a419d6 \n", L"下载升级包成功。\n\n", "package_update", true},
        {"no Content-MD5", "/nomd5.zip", 0, L"", L"升级包 MD5：  \n", L"下载升级包成功。\n\n", "package_nomd5.zip", true},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Run(server.WUrl(c.target));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.md5, c.md5);
        EXPECT_THAT(r.info, HasSubstr(L"下载升级包： " + server.WUrl(c.target) + L" \n"));
        EXPECT_THAT(r.info, HasSubstr(c.infoHas));
        EXPECT_THAT(r.ok, HasSubstr(L"\r\n|"));
        EXPECT_THAT(r.ok, HasSubstr(c.okHas));
        EXPECT_EQ(r.info.find(L"正在下载升级包") != std::wstring::npos, c.progress);
        if (c.savedName) {
            EXPECT_EQ(r.savePath, platform::Utf8ToWide(temp / c.savedName));
            EXPECT_TRUE(testsupport::ReadFile(temp / c.savedName) == body);
            ASSERT_FALSE(r.bar.empty());
            EXPECT_EQ(r.bar.back(), 100);
        } else {
            EXPECT_TRUE(r.bar.empty());
        }
        for (int p : r.bar) EXPECT_TRUE(p >= 0 && p <= 100) << p;
    }
}

TEST_F(PackageDownloadTest, FailuresBeforeAnyTransfer) {
    Result r = Run(L"");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.info, HasSubstr(L"下载过程中发生错误： Failed initialization"));
    r = Run(server.WUrl("/folder/"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(PackageDownloadTest, LoggedAddressMasksThePassword) {
    server.On("/pkg.zip", Reply::Ok("x"));
    const std::string target = "/pkg.zip";
    const std::wstring url =
        L"http://updater:s3cret@127.0.0.1:" + std::to_wstring(server.Port()) + L"/pkg.zip";
    Result r = Run(url);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.info, Not(HasSubstr(L"s3cret")));
    EXPECT_THAT(r.info, HasSubstr(L"updater:***@127.0.0.1"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Basic dXBkYXRlcjpzM2NyZXQ=")
        << "credentials still sent";
}

TEST_F(PackageDownloadTest, StopDuringTheBodyEndsStoppedWithoutAnErrorLine) {
    server.SetDripPause(2ms);
    server.On("/slow.zip", Reply::Ok(std::string(100000, 's')).Dripping(100));
    std::atomic<int> calls{0};
    Result r = Run(server.WUrl("/slow.zip"), [&] { return ++calls < 5; });
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.info, Not(HasSubstr(L"下载过程中发生错误")));
    EXPECT_THAT(r.ok, Not(HasSubstr(L"下载升级包成功")));
    EXPECT_LT(testsupport::ReadFile(temp / "package_slow.zip").size(), 100000u);
}

TEST_F(PackageDownloadTest, StopAtTheMomentTheTransferEndsStillCountsAsStopped) {
    server.On("/pkg.zip", Reply::Ok("whole"));
    // The user's stop arrives as the last body byte is written.
    const std::string saved = temp / "package_pkg.zip";
    Result r = Run(server.WUrl("/pkg.zip"), [&] {
        FILE* f = fopen(saved.c_str(), "rb");
        if (!f) return true;
        fseek(f, 0, SEEK_END);
        const long size = ftell(f);
        fclose(f);
        return size < 5;
    });
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.ok, Not(HasSubstr(L"下载升级包成功")));
}

// The digest is computed while the body arrives, over exactly the bytes of the saved file: not
// a redirect's body, not a stopped attempt's, and it is not trusted once the file has changed.
TEST_F(PackageDownloadTest, DigestOfTheSavedFileIsComputedWhileItArrives) {
    std::string body(3 << 20, '\0');
    uint32_t x = 12345;
    for (char& c : body) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    server.SetDripPause(1ms);
    server.On("/slow.zip", Reply::Ok(body).Dripping(4096));
    server.On("/update", Reply::Redirect(302, "/files/pkg.zip"));
    server.On("/files/pkg.zip", Reply::Ok(body).Dripping(100000));
    const std::string saved = temp / "package_update";
    auto md5Of = [](const std::string& path, const PackageDigest& d) {
        return PackageFileMd5(MD5::File(fopen(path.c_str(), "rb")), d);
    };

    PackageDigest digest;
    digest.hex = "stale";
    std::atomic<int> calls{0};
    EXPECT_EQ(Run(
                  server.WUrl("/slow.zip"), [&] { return ++calls < 20; }, &digest)
                  .code,
              2);
    EXPECT_EQ("", digest.hex) << "a stopped download has none";

    ASSERT_EQ(Run(server.WUrl("/update"), {}, &digest).code, 0);
    std::string bytes = testsupport::ReadFile(saved);
    ASSERT_EQ(body.size(), bytes.size());
    const std::string whole = MD5(MD5::File(fopen(saved.c_str(), "rb"))).hex_digest();
    EXPECT_EQ(whole, digest.hex);
    EXPECT_EQ(whole, md5Of(saved, digest));

    // Changed after the download: read again, whatever the change.
    PackageDigest forged = digest;
    forged.hex = std::string(32, '0');
    EXPECT_EQ(forged.hex, md5Of(saved, forged)) << "the unchanged file takes the digest";
    FILE* f = fopen(saved.c_str(), "r+b");
    fputc('!', f);
    fclose(f);
    const struct timespec times[2] = {{1, 0}, {1, 0}};
    utimensat(AT_FDCWD, saved.c_str(), times, 0);
    bytes[0] = '!';
    testsupport::WriteFile(temp / "copy", bytes);
    const std::string changed = MD5(MD5::File(fopen((temp / "copy").c_str(), "rb"))).hex_digest();
    EXPECT_EQ(changed, md5Of(saved, forged));
    testsupport::WriteFile(saved, body + "x");
    EXPECT_NE(forged.hex, md5Of(saved, forged));
}

// More than the hashing thread may have waiting (a write then waits for it), and a body that is
// not a whole number of its pieces: the digest is still the saved file's.
TEST_F(PackageDownloadTest, DigestOfAPackageLargerThanTheHashersQueue) {
    const uint64_t size = (48u << 20) + 12345;
    server.On("/large.zip", Reply::Large(size));
    PackageDigest digest;
    const Result r = Run(server.WUrl("/large.zip"), {}, &digest);
    ASSERT_EQ(r.code, 0);
    const std::string saved = platform::NativePath(r.savePath);
    EXPECT_EQ(MD5(MD5::File(fopen(saved.c_str(), "rb"))).hex_digest(), digest.hex);
    EXPECT_EQ(digest.size, static_cast<int64_t>(size));
}

// Bodies around the size of the pieces the file is written and hashed in (1 MiB), and an
// empty one: the saved file is the body and the digest is the saved file's.
TEST_F(PackageDownloadTest, BodiesAroundThePieceSizeAreSavedAndDigestedWhole) {
    for (const size_t size : {size_t{0}, size_t{1}, (size_t{1} << 20) - 1, size_t{1} << 20,
                              (size_t{1} << 20) + 1, (size_t{2} << 20) + 5}) {
        SCOPED_TRACE(size);
        server.On("/pkg.zip", Reply::Large(size));
        PackageDigest digest;
        const Result r = Run(server.WUrl("/pkg.zip"), {}, &digest);
        ASSERT_EQ(r.code, 0);
        const std::string saved = platform::NativePath(r.savePath);
        EXPECT_TRUE(testsupport::ReadFile(saved) == testsupport::GeneratedBody(size));
        EXPECT_EQ(MD5(MD5::File(fopen(saved.c_str(), "rb"))).hex_digest(), digest.hex);
        EXPECT_EQ(digest.size, static_cast<int64_t>(size));
    }
}

// A file that refuses what arrives fails the step with the write error, wherever the refusal
// falls: during the transfer or at the last write once the transfer has ended (a body shorter
// than one of the pieces collected for writing is written only then).
TEST_F(PackageDownloadTest, AFileThatRefusesTheBodyFailsTheStep) {
    server.On("/small.zip", Reply::Large(300000));
    server.On("/large.zip", Reply::Large((3u << 20) + 17));
    struct Case {
        const char* target;
        bool withDigest;
    };
    const Case cases[] = {
        {"/small.zip", true}, {"/small.zip", false}, {"/large.zip", true}, {"/large.zip", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.withDigest ? " with a digest" : " without"));
        PackageDigest digest;
        digest.hex = "stale";
        Result r;
        {
            // Writes past 100000 bytes fail with EFBIG, as on a full disk.
            rlimit saved{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = saved;
            limited.rlim_cur = 100000;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            r = Run(server.WUrl(c.target), {}, c.withDigest ? &digest : nullptr);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, oldHandler);
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(
            r.info,
            HasSubstr(L"下载过程中发生错误： Failed writing received data to disk/application"));
        EXPECT_THAT(r.ok, Not(HasSubstr(L"下载升级包成功")));
        if (c.withDigest) {
            EXPECT_EQ("", digest.hex);
        }
    }
}

}  // namespace
