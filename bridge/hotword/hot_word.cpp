#include "hotword/hot_word.h"

#include <curl/curl.h>
#include <glog/logging.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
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
#include "platform/fd.h"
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

// How a styled document whose last member is a null "words" ends.
constexpr std::string_view kNullEnd = "null\n}\n";
// The bytes of the word array a log line shows.
constexpr size_t kLoggedWordsKeep = 16 << 10;
// The styled layout puts an array on one line when it has fewer than 25 elements and the line
// stays under this width.
constexpr size_t kRightMargin = 74;

// Calls f with each word of `words` (each followed by "\n").
template <typename F>
void ForEachWord(const std::string& words, F f) {
    for (size_t pos = 0; pos < words.size();) {
        const size_t end = words.find('\n', pos);
        f(std::string_view(words).substr(pos, end - pos));
        pos = end + 1;
    }
}

// The styled text of `document` (whose "words", its last member, is null) with `count` words
// in "words", written as the styled layout writes an array of strings one level down; the
// words are written straight into the text, never held as JSON values (millions of short
// words would take many times their file).
std::string DocumentText(const Json::Value& document, const std::string& words, size_t count) {
    std::string text = StyledJson(document);
    if (count == 0) return text;
    text.resize(text.size() - kNullEnd.size());
    if (count * 3 < kRightMargin) {
        std::string line = "[ ";
        ForEachWord(words, [&](std::string_view w) {
            if (line.size() > 2) line += ", ";
            AppendJsonString(line, w);
        });
        line += " ]";
        if (line.size() < kRightMargin) return text + line + "\n}\n";
    }
    text.reserve(text.size() + words.size() + count * 10 + 8);
    text += '[';
    ForEachWord(words, [&](std::string_view w) {
        text += text.back() == '[' ? "\n      " : ",\n      ";
        AppendJsonString(text, w);
    });
    text += "\n   ]\n}\n";
    return text;
}

// The array in a DocumentText whose document alone had `headSize` bytes of styled text.
std::string_view ArrayText(const std::string& text, size_t headSize) {
    const size_t from = headSize - kNullEnd.size();
    return std::string_view(text).substr(from, text.size() - 3 - from);
}

// The word file's bytes; nullptr, or why there are none (a path that is no regular file, a
// FIFO say, would hold the read for ever or never end).
const char* ReadWordFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return " (not a regular file)";
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    const ssize_t got = platform::ReadAll(fd, bytes.data(), bytes.size());
    ::close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return nullptr;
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
    // The previous list and text go first: a long list is never held twice.
    std::string().swap(m_strWords);
    std::string().swap(m_strBody);
    m_nWords = 0;
    if (m_Body.isObject() || m_Body.isArray()) m_Body.clear();
    m_strBody = StyledJson(m_Body);

    const std::string path = HotWordFilePath();
    std::string bytes;
    const char* why = path.empty() ? "" : ReadWordFile(path, bytes);
    if (why != nullptr) {
        LOG(ERROR) << LogText(GBK("热词文件没有找到 :")) << path << why;
        return;
    }
    m_nWords = CompactHotWords(bytes);
    m_strWords = std::move(bytes);

    const StartParam& start = StartParam::Instance();
    Json::Value body(Json::objectValue);
    body["author"] = Member(start.document, "author");
    body["name"] = "hotword";
    body["description"] = "Nodescription";
    if (start.micType == MicType::Iflytek)
        body["identity"] = AnsiToUtf8(IniHelper::Instance().GetDeviceId());
    body["words"] = Json::Value();  // null without a word; else the words, in the text only
    m_Body = body;
    std::string().swap(m_strBody);
    m_strBody = DocumentText(m_Body, m_strWords, m_nWords);

    // The credentials ride in "author": the logged copy goes without it. A long list is
    // logged by its beginning.
    Json::Value logged = m_Body;
    logged.removeMember("author");
    std::string loggedText = StyledJson(logged);
    std::string tail;
    if (m_nWords > 0) {
        const std::string_view array = ArrayText(m_strBody, StyledJson(m_Body).size());
        loggedText.resize(loggedText.size() - kNullEnd.size());
        size_t keep = array.size();
        if (keep > kLoggedWordsKeep) {
            keep = array.rfind('\n', kLoggedWordsKeep);
            tail = " ... (" + std::to_string(m_nWords) + " words, " +
                   std::to_string(m_strWords.size()) + " bytes)";
        }
        loggedText.append(array.substr(0, keep));
        loggedText += tail.empty() ? "\n}\n" : "\n";
    }
    LOG(INFO) << LogText(GBK("热词：") + Utf8ToAnsi(loggedText)) << tail;
}

void HotWord::UploadHotWords() { Upload(true); }

void HotWord::Upload(bool startUp) {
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
        const int32_t code = HttpPost(url, m_strBody);
        LOG(INFO) << "create hotword url: " << ShortForLog(LogText(HideCredentials(url)))
                  << " ,result code:" << code;
        return;
    }
    Study study;
    const SteadyClock::time_point end = SteadyNow() + kStartUpSelfLearningLimit;
    size_t sent = 0;
    for (size_t pos = 0; pos < m_strWords.size(); ++sent) {
        if (startUp && SteadyNow() >= end) {
            LOG(WARNING) << m_nWords - sent << " of " << m_nWords
                         << " hot words not sent to the self-learning service: the start-up's "
                         << kStartUpSelfLearningLimit.count() << " s for them have passed";
            break;
        }
        const size_t stop = m_strWords.find('\n', pos);
        const std::string word = m_strWords.substr(pos, stop - pos);
        pos = stop + 1;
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
        Upload(false);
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
    std::vector<std::string> words;
    words.reserve(m_nWords);
    ForEachWord(m_strWords, [&](std::string_view w) { words.emplace_back(w); });
    return words;
}

std::string HotWord::BodyText() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_strBody;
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
