// The file/generator driver: plays a multichannel WAV file or generated tones as a card's inputs.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asiodrv/asiodrv.h"
#include "platform/wav.h"

namespace asiodrv {

class FileDriver : public Driver {
public:
    explicit FileDriver(FileDriverConfig config);
    ~FileDriver() override;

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

    bool Pump(int32_t halves);
    int32_t CallCount(Call call) const;

private:
    struct Channel {
        int32_t channel;
        int32_t type;
        std::vector<unsigned char> halves[2];
    };

    // Counts the call; true (with the error message set) when a fault is injected for it.
    bool Fails(Call call, const char* what);
    Result Fail(Result code, const std::string& message);
    bool Accepts(double rate) const;
    int32_t TypeOf(int32_t channel) const;
    void DeliverHalf();
    void FillSource();
    void Run();
    Result StopLocked();
    Result ReleaseBuffers();

    const FileDriverConfig m_config;
    const std::shared_ptr<CallCounts> m_calls;
    std::mutex m_lock;  // guards the state below against the host's calls from several threads
    std::string m_error;
    bool m_init = false;
    int32_t m_inputs = 0;
    double m_rate = 0;
    int32_t m_rateReports = 0;
    platform::WavReader m_wav;
    std::vector<double> m_phase;        // generator phase per input channel
    std::vector<int16_t> m_fileFrames;  // one half of the file, interleaved
    std::vector<double> m_source;       // one half of every input channel, planar, -1..1
    std::vector<Channel> m_channels;
    int32_t m_bufferSize = 0;
    Callbacks m_callbacks{};
    bool m_timeInfo = false;
    int32_t m_half = 0;
    int64_t m_position = 0;
    bool m_running = false;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_pumpLock;  // held while a pumped half is delivered; Stop waits for it
};

}  // namespace asiodrv
