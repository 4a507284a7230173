// Hot-word uploads against the loopback HTTP server: the document and the request on the
// wire, the word file's states, the time-out, serialised uploads, self-learning through
// Quillmere, and credentials kept out of every log and console line.
#include "hotword/hot_word.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/json_text.h"
#include "app/proxy_address.h"
#include "app/start_param.h"
#include "app/text.h"
#include "bridge_seams.h"
#include "glog_capture.h"
#include "http_server.h"
#include "platform/profile.h"
#include "quillmere/study.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::Reply;

constexpr const char* kSecret = "PRI-KEY-SENTINEL-7f3a";
constexpr const char* kUploadPath = "/proxy/hotword/addOrUpdate";

class HotWordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir((m_docs / "ASR").c_str(), 0755);
        m_server.On(kUploadPath, Reply::Ok("{\"code\":0}"));
        m_host = "127.0.0.1:" + std::to_string(m_server.Port());
        StartWith(2);
        InitIni({});
    }
    void TearDown() override { ASR::StartParam::Instance().Reset(); }

    void StartWith(int micType, bool withAuthor = true) {
        Json::Value doc(Json::objectValue);
        if (withAuthor) {
            Json::Value author(Json::objectValue);
            author["app_id"] = "app-1";
            author["license_id"] = "lic-1";
            author["pub_key"] = "pub-1";
            author["pri_key"] = kSecret;
            author["hardwareinfo"] = "hw";
            doc["author"] = author;
        }
        doc["ipHost"] = m_host;
        doc["micType"] = micType;
        ASR::StartParam::Instance().Reset();
        ASSERT_TRUE(ASR::StartParam::Instance().Parse(doc));
    }

    // A fresh main INI holding `entries` ({section, key, value}, UTF-8), then Init.
    void InitIni(const std::vector<std::vector<std::string>>& entries) {
        const std::string ini = m_docs / "main.ini";
        std::remove(ini.c_str());
        for (const auto& e : entries)
            platform::WriteProfileStringA(ini, ASR::ToGbk(e[0]), ASR::ToGbk(e[1]),
                                          ASR::ToGbk(e[2]));
        ASR::IniHelper::Instance().Init(ini);
    }

    void WriteWords(const std::string& bytes) {
        testsupport::WriteFile(m_docs / "ASR/totalHotword.txt", bytes);
    }

    std::vector<testsupport::Request> Uploads() const {
        std::vector<testsupport::Request> out;
        for (const auto& r : m_server.Requests())
            if (r.path == kUploadPath) out.push_back(r);
        return out;
    }

    testsupport::TempDir m_docs;
    testsupport::ScopedEnv m_docsVariable{"XDG_DOCUMENTS_DIR", m_docs.path()};
    HttpServer m_server;
    std::string m_host;
};

const char* const kAuthorText =
    "   \"author\" : {\n"
    "      \"app_id\" : \"app-1\",\n"
    "      \"hardwareinfo\" : \"hw\",\n"
    "      \"license_id\" : \"lic-1\",\n"
    "      \"pri_key\" : \"PRI-KEY-SENTINEL-7f3a\",\n"
    "      \"pub_key\" : \"pub-1\"\n"
    "   },\n";

TEST_F(HotWordTest, RequestOnTheWire) {
    WriteWords("\xEF\xBB\xBF\xE5\x8E\x9F\xE5\x91\x8A\r\n\r\nbeta gamma\r\n");
    ASR::HotWord hw(m_host, "app-1");
    hw.UploadHotWords();

    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const testsupport::Request& r = uploads[0];
    EXPECT_EQ(r.method, "POST");
    const std::string expected = std::string("{\n") + kAuthorText +
                                 "   \"description\" : \"Nodescription\",\n"
                                 "   \"name\" : \"hotword\",\n"
                                 "   \"words\" : [ \"\xE5\x8E\x9F\xE5\x91\x8A\", \"beta gamma\" ]\n"
                                 "}\n";
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));

    // Our three lines, in order, in place of libcurl's own Accept and Content-Type.
    std::vector<std::pair<std::string, std::string>> ours;
    int accepts = 0, contentTypes = 0;
    for (const auto& [name, value] : r.headers) {
        if (name == "accept" || name == "content-type" || name == "Accept-Charset")
            ours.emplace_back(name, value);
        if (strcasecmp(name.c_str(), "accept") == 0) ++accepts;
        if (strcasecmp(name.c_str(), "content-type") == 0) ++contentTypes;
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {"accept", "application/json"},
        {"content-type", "application/json"},
        {"Accept-Charset", "utf-8"}};
    EXPECT_EQ(ours, want);
    EXPECT_EQ(accepts, 1);
    EXPECT_EQ(contentTypes, 1);
}

TEST_F(HotWordTest, IdentityOnlyForTranscriptionAndNullAuthor) {
    WriteWords("w\n");
    InitIni({{"采转麦克风设置", "设备ID", "COURT-42"}});
    StartWith(4, /*withAuthor=*/false);
    ASR::HotWord hw(m_host, "");
    hw.UploadHotWords();
    StartWith(2, /*withAuthor=*/false);
    hw.UploadHotWords();
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].body,
              "{\n"
              "   \"author\" : null,\n"
              "   \"description\" : \"Nodescription\",\n"
              "   \"identity\" : \"COURT-42\",\n"
              "   \"name\" : \"hotword\",\n"
              "   \"words\" : [ \"w\" ]\n"
              "}\n");
    EXPECT_EQ(uploads[1].body.find("identity"), std::string::npos);
}

// The upload reads the proxy's address as the links do: it posts where a link would connect
// and refuses, with the reason logged, what a link refuses.
TEST_F(HotWordTest, AddressReadAsTheLinksReadIt) {
    WriteWords("w\n");
    const std::string port = std::to_string(m_server.Port());
    const struct {
        std::string ipHost;
        bool posted;
    } cases[] = {
        {"127.0.0.1:0" + port, true},
        {"127.0.0.1:000" + port, true},
        {"user:pw@127.0.0.1:" + port, false},
        {"127.0.0.1:" + port + " ", false},
        {"127.0.0.1:" + port + "\r\nX: y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.posted, ASR::ReadProxyAddress(c.ipHost).problem.empty()) << c.ipHost;
        const size_t before = Uploads().size();
        bridgetest::GlogCapture log;
        ASR::HotWord(c.ipHost, "app-1").UploadHotWords();
        EXPECT_EQ(Uploads().size(), before + (c.posted ? 1 : 0)) << c.ipHost;
        EXPECT_EQ(log.Contains("hot-word upload refused"), !c.posted) << c.ipHost;
    }
}

TEST_F(HotWordTest, WordFileStates) {
    ASR::HotWord hw(m_host, "app-1");
    // Missing at the very first load: the document is still null, and that is what goes out.
    hw.UploadHotWords();
    // Blank lines only: no word, "words" null.
    WriteWords("\r\n\n");
    hw.UploadHotWords();
    EXPECT_TRUE(hw.Words().empty());
    // Missing after a successful load: the emptied object goes out.
    std::remove((m_docs / "ASR/totalHotword.txt").c_str());
    hw.UploadHotWords();

    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].body, "null\n");
    EXPECT_NE(uploads[1].body.find("\"words\" : null\n"), std::string::npos);
    EXPECT_EQ(uploads[2].body, "{}\n");
}

TEST_F(HotWordTest, ServerThatNeverAnswersTimesOutOnTheBridgeClock) {
    // The reply waits for a drip pause that never ends: nothing comes back.
    Reply silent;
    silent.body = "x";
    silent.dripPiece = 1;
    m_server.On(kUploadPath, silent);
    m_server.SetDripPause(std::chrono::hours(1));
    bridgetest::FakeClock clock;
    bridgetest::GlogCapture logs;
    ASR::HotWord hw(m_host, "app-1");
    std::thread upload([&] { hw.UploadHotWords(); });
    ASSERT_TRUE(m_server.WaitForRequests(1, 10s));
    clock.Advance(10s);
    upload.join();
    EXPECT_TRUE(logs.Contains(" ,result code:28")) << logs.Text();
}

TEST_F(HotWordTest, UploadsNeverOverlap) {
    Reply held = Reply::Ok("ok");
    held.dripPiece = 1;
    m_server.On(kUploadPath, held);
    m_server.SetDripPause(std::chrono::hours(1));
    WriteWords("a\n");
    ASR::HotWord hw(m_host, "app-1");
    hw.UploadAsync();
    hw.UploadAsync();
    ASSERT_TRUE(m_server.WaitForRequests(1, 10s));
    // While the first reply is held, the second upload waits for it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_server.RequestCount(), 1u);
    m_server.SetDripPause(0us);
    ASSERT_TRUE(m_server.WaitForRequests(2, 10s));
    hw.WaitForUploads();
    EXPECT_EQ(Uploads().size(), 2u);
}

TEST_F(HotWordTest, SelfLearningPutsEachWordAndUploadsNothing) {
    m_server.On("/study/putInfo", Reply::Status(500, "Internal Server Error"));
    InitIni({{"自学习设置", "是否开启", "1"},
             {"自学习设置", "Ip地址", "127.0.0.1"},
             {"自学习设置", "端口", std::to_string(m_server.Port()) + " (test)"}});
    WriteWords("one\ntwo\n\xE4\xB8\x89\n");
    ASR::HotWord hw(m_host, "app-1");
    testing::internal::CaptureStdout();
    hw.UploadHotWords();
    const std::string out = testing::internal::GetCapturedStdout();

    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const char* const words[] = {"one", "two", "\xE4\xB8\x89"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].path, "/study/putInfo");
        EXPECT_EQ(requests[i].body, "{\"appId\":\"app-1\",\"host\":\"" + m_host + "\",\"word\":\"" +
                                        words[i] + "\"}");
    }
    // Each "-2" is printed.
    size_t lines = 0;
    for (size_t p = out.find("当前为 -2 \n"); p != std::string::npos;
         p = out.find("当前为 -2 \n", p + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << out;
}

// The start-up's self-learning upload stops sending words once its limit has passed (here
// while the first word's reply is held): the start-up does not wait a time-out per word.
// The rest are counted in the log.
TEST_F(HotWordTest, StartUpSelfLearningUploadHasOneDeadline) {
    Reply held = Reply::Ok("ok");  // a body to hold: an empty reply would end at once
    held.dripPiece = 1;
    m_server.On("/study/putInfo", held);
    m_server.SetDripPause(std::chrono::hours(1));
    InitIni({{"自学习设置", "是否开启", "1"},
             {"自学习设置", "Ip地址", "127.0.0.1"},
             {"自学习设置", "端口", std::to_string(m_server.Port())}});
    WriteWords("one\ntwo\nthree\n");
    bridgetest::FakeClock clock;
    bridgetest::GlogCapture logs;
    ASR::HotWord hw(m_host, "app-1");
    std::thread upload([&] { hw.UploadHotWords(); });
    ASSERT_TRUE(m_server.WaitForRequests(1, 10s));
    clock.Advance(ASR::HotWord::kStartUpSelfLearningLimit);
    m_server.SetDripPause(0us);
    upload.join();
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_TRUE(logs.Contains("2 of 3 hot words not sent")) << logs.Text();
    // An upload the client asks for later sends every word, however long it takes.
    hw.UploadAsync();
    hw.WaitForUploads();
    EXPECT_EQ(m_server.RequestCount(), 4u);
}

// The document is written straight from the word list: the same text the styled layout gives
// the document with its "words" array, for every shape of list (one line or one word a line,
// either side of the width limit and of 25 elements, with bytes that need escaping).
TEST_F(HotWordTest, DocumentIsTheStyledLayoutOfEveryList) {
    using W = std::vector<std::string>;
    W many;
    for (int i = 0; i < 25; ++i) many.push_back(std::string(1, char('a' + i)));
    const W cases[] = {
        {"w"},
        {std::string(31, 'x'), std::string(32, 'y')},  // 73 columns: one line
        {std::string(32, 'x'), std::string(32, 'y')},  // 74: one word a line
        W(many.begin(), many.begin() + 24),
        many,
        {"tab\there", "quote\"back\\slash", std::string("\x01\x1f\x7f", 3),
         "\xE5\x8E\x9F\xE5\x91\x8A", "\b\f"},
    };
    for (const W& words : cases) {
        std::string file;
        for (const std::string& w : words) file += w + "\n";
        SCOPED_TRACE(file);
        WriteWords(file);
        ASR::HotWord hw(m_host, "app-1");
        hw.LoadHotWords();
        Json::Value expected(Json::objectValue);
        expected["author"] = ASR::Member(ASR::StartParam::Instance().document, "author");
        expected["description"] = "Nodescription";
        expected["name"] = "hotword";
        for (const std::string& w : words) expected["words"].append(w);
        EXPECT_EQ(hw.BodyText(), ASR::StyledJson(expected));
        EXPECT_EQ(hw.Words(), words);
    }
}

// A large word file (here 16 MB of short words) is loaded within a few times its size: the
// load runs under a data limit of five times the file above what the process already uses.
TEST_F(HotWordTest, LargeWordFileLoadsWithinAFewTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own mappings count against a data limit";
#endif
    std::string file;
    const size_t target = 16u << 20;
    file.reserve(target + 32);
    for (int i = 0; file.size() < target; ++i) file += "词语" + std::to_string(i) + "\n";
    WriteWords(file);
    const size_t words = std::count(file.begin(), file.end(), '\n');
    const size_t fileSize = file.size();
    std::string().swap(file);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loadUnderALimit = [&] {
        long dataKb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmData:", 0) == 0) dataKb = std::stol(line.substr(7));
        const rlim_t limit = rlim_t(dataKb) * 1024 + 5 * fileSize;
        const struct rlimit data = {limit, limit};
        if (dataKb == 0 || setrlimit(RLIMIT_DATA, &data) != 0) _exit(3);
        ASR::HotWord hw(m_host, "app-1");
        hw.LoadHotWords();
        _exit(hw.BodyText().size() > fileSize ? 0 : 4);
    };
    EXPECT_EXIT(loadUnderALimit(), testing::ExitedWithCode(0), "");
    ASR::HotWord hw(m_host, "app-1");
    hw.LoadHotWords();
    EXPECT_EQ(hw.Words().size(), words);
}

TEST_F(HotWordTest, QuillmereStatusTable) {
    m_server.On("/study/putInfo", Reply::Ok(""));
    m_server.On("/bad", Reply::Ok(""));
    HttpServer refused;
    const int closedPort = refused.Port();
    refused.Stop();

    struct Case {
        const char* word;
        const char* appId;
        int port;
        int replyStatus;  // 0: leave the 200 reply
        const char* status;
    };
    const int port = m_server.Port();
    const Case cases[] = {
        {"w", "app", port, 0, "0"},        {"w", "app", port, 204, "0"},
        {"w", "app", port, 404, "-2"},     {"w", "app", port, 500, "-2"},
        {"w", "app", closedPort, 0, "-1"}, {"", "app", port, 0, "-7"},
        {"w", "", port, 0, "-7"},          {"w", "app", 0, 0, "-7"},
    };
    Study study;
    for (const Case& c : cases) {
        m_server.On("/study/putInfo",
                    c.replyStatus ? Reply::Status(c.replyStatus, "X") : Reply::Ok(""));
        EXPECT_EQ(study.putInfo(c.word, c.appId, "host", "127.0.0.1", c.port), c.status)
            << c.word << "/" << c.appId << "/" << c.port << "/" << c.replyStatus;
    }
}

TEST_F(HotWordTest, NoCredentialInAnyLogOrConsoleLine) {
    WriteWords("alpha\n");
    bridgetest::GlogCapture logs;
    testing::internal::CaptureStdout();
    ASR::HotWord hw(m_host, "app-1");
    hw.UploadHotWords();
    hw.UploadAsync();
    hw.WaitForUploads();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(Uploads().size(), 2u);
    EXPECT_NE(Uploads()[0].body.find(kSecret), std::string::npos);  // it did go to the service
    EXPECT_EQ(logs.Text().find(kSecret), std::string::npos);
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    EXPECT_TRUE(logs.Contains("alpha"));  // the document was logged, without "author"

    // Credentials in the address are neither sent (libcurl would make them an Authorization
    // header) nor shown: the upload is refused, as the links refuse it.
    bridgetest::GlogCapture logs2;
    testing::internal::CaptureStdout();
    ASR::HotWord withUser("admin:HOST-PW-1@" + m_host, "app-1");
    withUser.UploadHotWords();
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logs2.Contains("hot-word upload refused: credentials")) << logs2.Text();
    EXPECT_TRUE(logs2.Contains("(***@127.0.0.1:")) << logs2.Text();
    EXPECT_EQ(Uploads().size(), 2u);
    EXPECT_EQ(logs2.Text().find("HOST-PW-1"), std::string::npos);
    EXPECT_EQ(out2.find("HOST-PW-1"), std::string::npos);
    for (const auto& r : m_server.Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.target;
}

// The service's reply is printed on one line: at most a few hundred bytes of it, control
// characters escaped; a reply of any length is read only as far as the bridge keeps it.
TEST_F(HotWordTest, RepliesArePrintedShortOnOneLine) {
    struct Case {
        const char* name;
        Reply reply;
        const char* shown;  // expected in the printed line
    };
    const Case cases[] = {
        {"short", Reply::Ok("{\"code\":0}"), "result={\"code\":0} \n"},
        {"lines and escapes", Reply::Ok("ok\r\nresult=forged\n\x1b[2J"),
         "result=ok\\r\\nresult=forged\\n\\x1b[2J \n"},
        {"64 MiB", Reply::Large(64u << 20),
         "(reply longer than 4096 bytes: the rest was not read)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.On(kUploadPath, c.reply);
        bridgetest::GlogCapture logs;
        testing::internal::CaptureStdout();
        ASR::HotWord hw(m_host, "app-1");
        hw.UploadHotWords();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(logs.Contains(" ,result code:0")) << logs.Text();
        const size_t at = out.find("result=");
        ASSERT_NE(at, std::string::npos) << out.substr(0, 1000);
        const std::string line = out.substr(at, out.find('\n', at) + 1 - at);
        EXPECT_NE(line.find(c.shown), std::string::npos) << line.substr(0, 1000);
        EXPECT_EQ(out.find("\nresult=", at), std::string::npos);  // no forged line
        EXPECT_LE(line.size(), 500u);
    }
}

// What the write function keeps: the reply's first bytes up to the fixed size; past it, it
// tells libcurl to stop.
TEST(HttpReplyTest, KeepsAFixedPartAndStopsPastIt) {
    ASR::HttpReply reply;
    std::string piece(1500, 'a');
    EXPECT_EQ(ASR::HttpWriteCallback(piece.data(), 1, piece.size(), &reply), 1500u);
    EXPECT_EQ(ASR::HttpWriteCallback(piece.data(), 1500, 1, &reply), 1500u);
    EXPECT_FALSE(reply.cut);
    EXPECT_EQ(ASR::HttpWriteCallback(piece.data(), 1, piece.size(), &reply), 0u);
    EXPECT_TRUE(reply.cut);
    EXPECT_EQ(reply.kept, std::string(ASR::HttpReply::kKeep, 'a'));
}

}  // namespace
