// The multichannel sound card (microphone type 1): one driver from the card driver list, every
// enabled input converted to 16 kHz mono 16-bit, crosstalk between the inputs removed by the
// Brevlin library in 10 ms blocks, and per input channel a ring of the result that sessions read
// at 64-bit byte positions. One card for the process: closing it ends card capture for every
// session.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "asiodrv/asiodrv.h"
#include "audio/data_signal.h"
#include "audio/resampler.h"
#include "brevlin.h"

namespace Asio {

constexpr int ASIO_OPT_ENABLE_CHANNEL = 0x11010101;
constexpr int ASIO_OPT_CHANNEL_COUNT = 0x21010101;
constexpr int ASIO_OPT_CHANNEL_NAME = 0x21010102;

constexpr int kMaxAsioChannels = 64;

class AsioDev {
public:
    // The process-wide card, created (and the crosstalk library loaded) on first use.
    static AsioDev& Instance();
    // Whether the process-wide card exists and is initialised; never creates it.
    static bool IsInstanceInit();

    // Loads the crosstalk library `library` (a file name is looked for beside the program, see
    // platform::LoadLibraryBesideProgram; a path is used as it is).
    explicit AsioDev(const std::string& library = "libBrevlin.so");
    ~AsioDev();
    AsioDev(const AsioDev&) = delete;
    AsioDev& operator=(const AsioDev&) = delete;

    bool IsInit() const { return m_bInit.load(); }
    int Init(int driverIndex, int reserved = 0);
    int Start();
    int SetOpt(int id, const void* value, int size);
    int GetOpt(int id, void* value, int size, int* inOut);
    int GetData(int channel, int64_t position, void* buffer, uint32_t length,
                int64_t* usedPosition);
    void Stop();
    void Close();
    int ProcessBuffer(int half);
    // Notified whenever the rings have new audio (readers wait on it rather than poll).
    ASR::DataSignal& DataArrived() { return m_dataArrived; }

    // Driver callbacks.
    static void OnBufferSwitch(int32_t index, int32_t processNow);
    static void OnSampleRateChanged(double rate);
    static int32_t OnAsioMessage(int32_t selector, int32_t value, void* message, double* opt);
    static asiodrv::Time* OnBufferSwitchTimeInfo(asiodrv::Time* params, int32_t index,
                                                 int32_t processNow);

    // Whether the crosstalk library loaded with all its entry points.
    bool HasLibrary() const { return m_library != nullptr; }
    double SampleRate() const { return m_sampleRate; }
    int InputChannels() const { return m_inputChannels; }

private:
    using ConstructSphCompFn = int (*)(int, int, int, int);
    using DoSphCompFn = int (*)(const BrevlinWaveInfo*, BrevlinWaveInfo*);
    using DestroySphCompFn = int (*)();
    using ConstructWaveInfoFn = BrevlinWaveInfo* (*)(int, int);
    using DestroySphCompResultFn = void (*)(BrevlinWaveInfo*);

    struct Ring {
        std::mutex lock;
        std::vector<uint8_t> data;  // empty until the channel is first read
        uint32_t capacity = 0;
        int64_t written = 0;
    };

    int FailDriverCall(int line, const char* call);
    void LoadLibrary(const std::string& library);
    void OpenDumps(int channel);
    void WriteBlock(int channel, const int16_t* samples);

    std::atomic<bool> m_crosstalk{false};
    int m_driverIndex = 0;
    asiodrv::Driver* m_driver = nullptr;
    asiodrv::DriverInfo m_driverInfo{};
    int m_inputChannels = 0;
    int m_outputChannels = 0;
    int m_bufferSizes[4] = {};  // minimum, maximum, preferred, granularity
    double m_sampleRate = 0;
    asiodrv::BufferInfo m_bufferInfos[2 * kMaxAsioChannels] = {};
    asiodrv::ChannelInfo m_channelInfos[2 * kMaxAsioChannels] = {};
    int m_inputLatency = 0;
    int m_outputLatency = 0;
    asiodrv::Callbacks m_callbacks{};
    Ring m_rings[kMaxAsioChannels];
    ASR::DataSignal m_dataArrived;
    std::atomic<bool> m_enabled[kMaxAsioChannels] = {};
    std::atomic<int> m_enabledCount{0};
    std::vector<int16_t> m_blockIn;  // interleaved enabled channels awaiting crosstalk removal
    size_t m_blockFill = 0;          // in samples
    std::vector<int16_t> m_blockOut;
    std::vector<int16_t> m_slotSamples;  // one slot's 160 samples of a block
    Resampler m_resamplers[kMaxAsioChannels];
    std::atomic<bool> m_bInit{false};
    bool m_running = false;
    std::mutex m_lock;
    std::FILE* m_dumpBefore[kMaxAsioChannels] = {};
    std::FILE* m_dumpAfter[kMaxAsioChannels] = {};

    void* m_library = nullptr;
    ConstructSphCompFn m_constructSphComp = nullptr;
    DoSphCompFn m_doSphComp = nullptr;
    DestroySphCompFn m_destroySphComp = nullptr;
    ConstructWaveInfoFn m_constructWaveInfo = nullptr;
    DestroySphCompResultFn m_destroySphCompResult = nullptr;
};

}  // namespace Asio
