// Sessions on the multichannel card: each reads one input's ring at its own byte position.
#include <glog/logging.h>

#include "app/log_source.h"
#include "audio/asio_dev.h"
#include "audio/capture_source.h"

// The card's read failures are logged with the sessions' lines, under their name.
#define SESSION_LOG(severity) SAYLOOM_LOG_AS(kLogAsrProcess, severity)

namespace ASR {

namespace {

class AsioSource final : public CaptureSource {
public:
    static constexpr uint32_t kReadBytes = 1280;

    explicit AsioSource(int32_t channel) : m_channel(channel) {}
    int32_t SessionType(int32_t) const override { return 1; }

    uint32_t Read(uint8_t* buffer, uint32_t capacity) override {
        if (capacity < kReadBytes) return 0;
        int r = -1;
        int64_t used = m_position;
        try {
            r = Asio::AsioDev::Instance().GetData(m_channel, m_position, buffer, kReadBytes, &used);
        } catch (...) {
            SESSION_LOG(ERROR) << "AsioDev_GetData __Error";
            r = 0;
        }
        if (r <= 0) return 0;
        // The card moves a position older than its ring forward to its oldest data.
        m_position = used + kReadBytes;
        return kReadBytes;
    }

    uint64_t Arrivals() override { return Asio::AsioDev::Instance().DataArrived().Seen(); }
    void WaitPast(uint64_t seen, std::chrono::milliseconds timeout) override {
        Asio::AsioDev::Instance().DataArrived().WaitPast(seen, timeout);
    }
    void Wake(uint32_t) override { Asio::AsioDev::Instance().DataArrived().Notify(); }

private:
    const int32_t m_channel;
    int64_t m_position = 0;  // feed thread only
};

}  // namespace

std::unique_ptr<CaptureSource> MakeAsioSource(int32_t channel) {
    return std::make_unique<AsioSource>(channel);
}

}  // namespace ASR
