// A session on a waveIn device of its own: the device posts its filled buffers to the session's
// feed thread, which takes one per read.
#include <glog/logging.h>

#include "app/log_source.h"
#include "app/text.h"
#include "audio/capture_audio2.h"
#include "audio/capture_source.h"
#include "client/error.h"
#include "platform/wave_in.h"

// The device's opening is logged with the sessions' lines, under their name.
#define SESSION_LOG(severity) SAYLOOM_LOG_AS(kLogAsrProcess, severity)

namespace ASR {

namespace {

class WaveInSource final : public CaptureSource {
public:
    static constexpr uint32_t kBufferBytes = 3200;  // 100 ms of 16 kHz mono

    explicit WaveInSource(int32_t device) : m_device(device) {}

    bool CanStart() override {
        if (WaveInDeviceCount() != 0) return true;
        SESSION_LOG(ERROR) << LogText(GBK("没有音频采集设备....."));
        ReportError(kErrNoMicrophone);
        return false;
    }

    bool Open(uint32_t feedThread, uint32_t channels) override {
        const bool initFailed = m_capture.Init(feedThread, static_cast<uint32_t>(m_device), 16000,
                                               channels, 16, kBufferBytes) < 0;
        if (initFailed || m_capture.Start() < 0) {
            ConsoleWrite(initFailed ? GBK("Capture_Init失败2 .....\n")
                                    : GBK("Capture_Start失败2 .....\n"));
            SESSION_LOG(ERROR) << LogText(GBK("采集Capture_Init失败2 ....."));
            return false;
        }
        SESSION_LOG(INFO) << LogText(GBK("采集Capture_Ini开启成功 ....."));
        return true;
    }

    // One notice a call; the feed thread's wait ends at once while more are queued.
    uint32_t Read(uint8_t* buffer, uint32_t capacity) override {
        uint32_t got = 0;
        return m_capture.GetData(buffer, capacity, &got) > 0 ? got : 0;
    }

protected:
    void ReleaseOwn() override { m_capture.Stop(); }

private:
    const int32_t m_device;
    AudioCapute2 m_capture;
};

}  // namespace

std::unique_ptr<CaptureSource> MakeWaveInSource(int32_t device) {
    return std::make_unique<WaveInSource>(device);
}

}  // namespace ASR
