// Quillmere: the self-learning client. One Study object registers words, one call per word,
// with the self-learning server at ip:port.
#pragma once

#include <string>

#define QUILLMERE_API __attribute__((visibility("default")))

class QUILLMERE_API Study {
public:
    Study();
    ~Study();
    Study(const Study&) = delete;
    Study& operator=(const Study&) = delete;

    // Posts {"appId", "host", "word"} as JSON to http://ip:port/study/putInfo and returns the
    // status: "0" registered, "-1" network failure, "-2" the server answered with a status
    // outside 2xx, "-7" a parameter error (empty word, app id or ip, port outside 1-65535).
    // Texts go out as the bytes given.
    std::string putInfo(std::string word, std::string appId, std::string host, std::string ip,
                        int port);

private:
    void* m_curl;  // one easy handle for the object's calls, so connections are reused
};
