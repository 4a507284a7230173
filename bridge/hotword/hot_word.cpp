#include "hotword/hot_word.h"

#include <curl/curl.h>
#include <glog/logging.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/clock.h"
#include "app/ini_helper.h"
#include "app/json_text.h"
#include "app/log_source.h"
#include "app/proxy_address.h"
#include "app/start_param.h"
#include "app/text.h"
#include "hotword/hot_word_file.h"
#include "platform/folders.h"
#include "quillmere/study.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogHotWord, severity)

namespace ASR {

namespace {

constexpr std::chrono::seconds kTransferLimit(10);

// libcurl's global set-up is not safe to race with a first handle on another thread: it
// runs once, when the instance is created on the main thread at start-up.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct Deadline {
    SteadyClock::time_point end;
    bool passed = false;
};

// The transfer limit measured on the bridge's clock as well, so tests move time instead of
// waiting for it.
int TransferProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Deadline* d = static_cast<Deadline*>(userdata);
    if (SteadyNow() < d->end) return 0;
    d->passed = true;
    return 1;
}

bool IsReportedStatus(const std::string& status) {
    return status == "-2" || status == "-1" || status == "-7";
}

}  // namespace

HotWord& HotWord::Instance() {
    static HotWord* instance =
        new HotWord(StartParam::Instance().ipHost, StartParam::Instance().app_id);
    return *instance;
}

HotWord::HotWord(std::string host, std::string appId)
    : m_strHost(std::move(host)), m_strAppId(std::move(appId)) {
    InitCurlOnce();
}

std::string HotWordFilePath() {
    const std::string documents = platform::DocumentsDir();
    return documents.empty() ? std::string() : documents + "/ASR/totalHotword.txt";
}

void HotWord::LoadHotWords() {
    std::lock_guard<std::mutex> g(m_lock);
    LoadLocked();
}

void HotWord::LoadLocked() {
    m_vecWords.clear();
    if (m_Body.isObject() || m_Body.isArray()) m_Body.clear();

    const std::string path = HotWordFilePath();
    std::ifstream file;
    if (!path.empty()) file.open(path, std::ios::binary);
    if (!file.is_open()) {
        LOG(ERROR) << LogText(GBK("热词文件没有找到 :")) << path;
        return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    file.close();
    m_vecWords = SplitHotWords(bytes);

    const StartParam& start = StartParam::Instance();
    Json::Value body(Json::objectValue);
    body["author"] = Member(start.document, "author");
    body["name"] = "hotword";
    body["description"] = "Nodescription";
    if (start.micType == MicType::Iflytek)
        body["identity"] = AnsiToUtf8(IniHelper::Instance().GetDeviceId());
    Json::Value words;  // stays null without a word
    for (const std::string& w : m_vecWords) words.append(Json::Value(w));
    body["words"] = words;
    m_Body = body;

    // The credentials ride in "author": the logged copy goes without it.
    Json::Value logged = m_Body;
    logged.removeMember("author");
    LOG(INFO) << LogText(GBK("热词：") + Utf8ToAnsi(StyledJson(logged)));
}

void HotWord::UploadHotWords() {
    std::lock_guard<std::mutex> g(m_lock);
    LoadLocked();
    IniHelper& ini = IniHelper::Instance();
    if (!ini.m_bSelfLearning) {
        // The links' reading of the address: an address they refuse is not posted to either.
        const ProxyAddress address = ReadProxyAddress(m_strHost);
        if (!address.problem.empty()) {
            LOG(ERROR) << "hot-word upload refused: " << address.problem << " ("
                       << ShortForLog(LogText(HideCredentials(m_strHost))) << ")";
            return;
        }
        const std::string url = "http://" + address.base + "/proxy/hotword/addOrUpdate";
        const int32_t code = HttpPost(url, StyledJson(m_Body));
        LOG(INFO) << "create hotword url: " << ShortForLog(LogText(HideCredentials(url)))
                  << " ,result code:" << code;
        return;
    }
    Study study;
    for (const std::string& word : m_vecWords) {
        const std::string ip = ini.GetSelfLearningIp();
        int32_t port = 0;
        if (!ParseLeadingInt(ini.GetSelfLearningPort(), port)) port = 0;
        const std::string status = study.putInfo(word, m_strAppId, m_strHost, ip, port);
        if (IsReportedStatus(status)) {
            ConsolePrintf(GBK("-2：服务错误,-1：网络错误,-7：参数错误 当前为 %s \n"), status);
        }
    }
}

HotWord::~HotWord() {
    {
        std::lock_guard<std::mutex> g(m_asyncLock);
        m_bQuit = true;
    }
    m_asyncWake.notify_all();
    if (m_uploader.joinable()) m_uploader.join();
}

void HotWord::UploadAsync() {
    std::lock_guard<std::mutex> g(m_asyncLock);
    if (!m_uploader.joinable()) {
        try {
            m_uploader = std::thread([this] { RunUploads(); });
        } catch (const std::system_error& e) {
            LOG(ERROR) << "hot-word upload thread not started: " << e.what();
            return;
        }
    }
    ++m_asyncQueued;
    ++m_asyncRunning;
    m_asyncWake.notify_one();
}

void HotWord::RunUploads() {
    std::unique_lock<std::mutex> g(m_asyncLock);
    for (;;) {
        m_asyncWake.wait(g, [this] { return m_asyncQueued > 0 || m_bQuit; });
        if (m_asyncQueued == 0) return;
        --m_asyncQueued;
        g.unlock();
        UploadHotWords();
        g.lock();
        --m_asyncRunning;
        m_asyncDone.notify_all();
    }
}

void HotWord::WaitForUploads() {
    std::unique_lock<std::mutex> g(m_asyncLock);
    m_asyncDone.wait(g, [this] { return m_asyncRunning == 0; });
}

std::vector<std::string> HotWord::Words() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_vecWords;
}

Json::Value HotWord::Body() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_Body;
}

size_t HttpWriteCallback(char* data, size_t size, size_t count, void* userdata) {
    HttpReply* reply = static_cast<HttpReply*>(userdata);
    const size_t n = size * count;
    const size_t room = HttpReply::kKeep - reply->kept.size();
    reply->kept.append(data, std::min(n, room));
    if (n <= room) return n;
    reply->cut = true;
    return 0;  // libcurl ends the transfer
}

int32_t HttpPost(const std::string& url, const std::string& body) {
    ConsolePrintf("post hotword url: %s \n",
                  Utf8ToAnsi(ShortForLog(LogText(HideCredentials(url)))));
    CURL* curl = curl_easy_init();
    if (!curl) return -1;

    struct Header {
        const char* format;
        const char* value;
    };
    const Header kHeaders[] = {{"accept:%s", "application/json"},
                               {"content-type:%s", "application/json"},
                               {"Accept-Charset:%s", "utf-8"}};
    curl_slist* headers = nullptr;
    for (const Header& h : kHeaders) {
        char line[256];
        std::snprintf(line, sizeof line, h.format, h.value);
        headers = curl_slist_append(headers, line);
    }

    const std::string nativeUrl = AnsiToUtf8(url);
    HttpReply response;
    Deadline deadline{SteadyNow() + kTransferLimit};
    curl_easy_setopt(curl, CURLOPT_URL, nativeUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, HttpWriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kTransferLimit.count()));
    // "user:password@" in the proxy's address would go out as an Authorization header.
    curl_easy_setopt(curl, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
    // Upload threads must not take signals for name look-up time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, TransferProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadline);

    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_ABORTED_BY_CALLBACK && deadline.passed) code = CURLE_OPERATION_TIMEDOUT;
    // The service answered; only the tail of its answer went unread.
    if (code == CURLE_WRITE_ERROR && response.cut) code = CURLE_OK;
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    ConsolePrintf("result=%s%s \n", Utf8ToAnsi(ShortForLog(response.kept)),
                  response.cut ? " (reply longer than " + std::to_string(HttpReply::kKeep) +
                                     " bytes: the rest was not read)"
                               : std::string());
    return static_cast<int32_t>(code);
}

}  // namespace ASR
