// Hot words: the operator's word list (Documents/ASR/totalHotword.txt), registered with the
// recognition proxy in one HTTP POST, or word by word with the self-learning server through
// Quillmere when the INI switches self-learning on.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ASR {

class HotWord {
public:
    // The one instance, created on first use from the start document's "ipHost" and
    // "author"."app_id". It lives as long as the process (which ends with _exit), so an
    // upload thread never outlives it.
    static HotWord& Instance();

    // host: the proxy's host[:port]; appId: the self-learning application id (both GBK).
    HotWord(std::string host, std::string appId);
    // Lets the uploads asked for finish, then joins the upload thread.
    ~HotWord();
    HotWord(const HotWord&) = delete;
    HotWord& operator=(const HotWord&) = delete;

    // The start-up's self-learning upload sends no word once this long has passed since it
    // began: a server that takes each word's whole time-out holds the start-up that long (and
    // the word under way) however long the list.
    static constexpr std::chrono::seconds kStartUpSelfLearningLimit{10};

    // Reads the word file anew and rebuilds the word list and the upload document. Memory
    // stays within a few times the file's size, however many words it holds.
    void LoadHotWords();
    // The start-up's upload: LoadHotWords, then the upload; reports through logs and the
    // console only. Word by word (self-learning), within kStartUpSelfLearningLimit. Uploads on
    // one instance run one after another.
    void UploadHotWords();
    // The upload on the instance's upload thread, every word however long it takes; returns
    // at once.
    void UploadAsync();
    // Waits until no upload started by UploadAsync is running (tests).
    void WaitForUploads();

    std::vector<std::string> Words() const;
    // The text the upload posts.
    std::string BodyText() const;

private:
    void LoadLocked();
    void Upload(bool startUp);

    mutable std::mutex m_lock;  // held for a whole load or upload
    // The document without its words (its "words" is null), and the text posted: that
    // document with the words in its "words".
    Json::Value m_Body;
    std::string m_strBody;
    std::string m_strHost;
    // The words, each followed by "\n" (one string, not one per word: a list of millions of
    // short words would cost many times its file), and how many.
    std::string m_strWords;
    size_t m_nWords = 0;
    std::string m_strAppId;

    void RunUploads();

    std::mutex m_asyncLock;  // the counts, m_bQuit, m_uploader's start
    std::condition_variable m_asyncWake;
    std::condition_variable m_asyncDone;
    int m_asyncQueued = 0;   // asked for, not begun
    int m_asyncRunning = 0;  // asked for, not finished
    bool m_bQuit = false;
    std::thread m_uploader;  // started by the first UploadAsync, joined by the destructor
};

// Path of the word file (UTF-8): the documents folder + "/ASR/totalHotword.txt"; empty when
// no documents folder is known.
std::string HotWordFilePath();

// POSTs body to url (both as the bridge holds them; url GBK) with the hot-word service's
// headers and a 10-second limit for the whole transfer. The libcurl result (0 for a
// completed transfer, whatever the status, also one whose over-long reply was cut), or -1
// without a transfer handle. Prints the url and the reply's beginning on one line, never the
// body (it carries the credentials). Credentials in the url are never sent: such a url is
// refused (CURLE_LOGIN_DENIED).
int32_t HttpPost(const std::string& url, const std::string& body);

// What the bridge keeps of a reply: an answer needs a few KB; the rest of a longer one is not
// read (a server could send any amount).
struct HttpReply {
    static constexpr size_t kKeep = 4096;
    std::string kept;  // the reply's first kKeep bytes at most
    bool cut = false;  // the reply went on past them
};

// libcurl write function for the HttpReply at userdata: keeps what fits, and stops the
// transfer (returns less than given) once the reply goes past HttpReply::kKeep.
size_t HttpWriteCallback(char* data, size_t size, size_t count, void* userdata);

}  // namespace ASR
