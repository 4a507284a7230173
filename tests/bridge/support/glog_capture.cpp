#include "glog_capture.h"

namespace bridgetest {

GlogCapture::GlogCapture() { google::AddLogSink(this); }

GlogCapture::~GlogCapture() { google::RemoveLogSink(this); }

void GlogCapture::send(google::LogSeverity, const char*, const char*, int,
                       const google::LogMessageTime&, const char* message, size_t message_len) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.emplace_back(message, message_len);
}

std::vector<std::string> GlogCapture::Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
}

std::string GlogCapture::Text() const {
    std::string all;
    for (const std::string& line : Lines()) {
        all += line;
        all += '\n';
    }
    return all;
}

bool GlogCapture::Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
}

}  // namespace bridgetest
