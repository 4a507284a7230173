// Collects every glog line logged while it lives (any severity, any thread), e.g. to show
// that no credential ever reaches a log.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace bridgetest {

class GlogCapture : public google::LogSink {
public:
    GlogCapture();
    ~GlogCapture() override;
    GlogCapture(const GlogCapture&) = delete;
    GlogCapture& operator=(const GlogCapture&) = delete;

    void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
              int line, const google::LogMessageTime& time, const char* message,
              size_t message_len) override;

    // The messages so far (without glog's line prefix), in order.
    std::vector<std::string> Lines() const;
    // All messages, one per line.
    std::string Text() const;
    bool Contains(const std::string& needle) const;
    // The source a line was logged under (e.g. "CommonSrc\\ASR"), for the first line that
    // contains `needle`; "" when none does.
    std::string SourceOf(const std::string& needle) const;

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_sources;
};

}  // namespace bridgetest
