/*
 * A glog sink that stores each message and the full source file name it came from in two parallel
 * vectors under one mutex, so line i matches source i. The query methods read copies taken under
 * that lock.
 */
#include "glog_capture.h"

namespace bridgetest {

GlogCapture::GlogCapture() { google::AddLogSink(this); }

GlogCapture::~GlogCapture() { google::RemoveLogSink(this); }

void GlogCapture::send(google::LogSeverity, const char* full_filename, const char*, int,
                       const google::LogMessageTime&, const char* message, size_t message_len) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.emplace_back(message, message_len);
    // A null file name is stored as empty, which keeps both vectors the same length.
    m_sources.emplace_back(full_filename ? full_filename : "");
}

std::string GlogCapture::SourceOf(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].find(needle) != std::string::npos) return m_sources[i];
    return std::string();
}

std::vector<std::string> GlogCapture::Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
}

// Builds the text from the copy returned by Lines, so the lock is not held while joining.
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
