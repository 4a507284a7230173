// A multichannel ALSA capture device as a card driver. ALSA's plug converts the device's own
// sample type and rate, so the card delivers 16-bit samples at any rate asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asiodrv/asiodrv.h"
#include "platform/alsa.h"

namespace asiodrv {

class AlsaDriver : public Driver {
public:
    // `device`: the ALSA PCM name; `name`: the driver's name.
    AlsaDriver(std::string device, std::string name);
    ~AlsaDriver() override;

    bool Init(void* systemHandle) override;
    void GetDriverName(char name[32]) override;
    int32_t GetDriverVersion() override { return 1; }
    void GetErrorMessage(char message[124]) override;
    Result Start() override;
    Result Stop() override;
    Result GetChannels(int32_t* inputs, int32_t* outputs) override;
    Result GetLatencies(int32_t* input, int32_t* output) override;
    Result GetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                         int32_t* granularity) override;
    Result CanSampleRate(double rate) override;
    Result GetSampleRate(double* rate) override;
    Result SetSampleRate(double rate) override;
    Result GetChannelInfo(ChannelInfo* info) override;
    Result CreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                         const Callbacks* callbacks) override;
    Result DisposeBuffers() override;
    Result OutputReady() override;

private:
    struct Channel {
        int32_t channel;
        std::vector<unsigned char> halves[2];
    };

    Result Fail(Result code, const std::string& message);
    void Run();
    void StopThread();

    const std::string m_device;
    const std::string m_name;
    std::mutex m_lock;
    std::string m_error;
    bool m_init = false;
    int32_t m_inputs = 0;
    double m_rate = 48000;
    platform::alsa::Capture m_capture;
    std::vector<Channel> m_channels;
    int32_t m_bufferSize = 0;
    Callbacks m_callbacks{};
    bool m_timeInfo = false;
    std::vector<int16_t> m_frames;  // one half, interleaved as read
    bool m_running = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace asiodrv
