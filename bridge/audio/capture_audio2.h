// Recording from one waveIn device (microphone type 2). The device posts its notices to the
// session's feed thread, which collects one filled buffer per GetData call and hands the
// buffer back to the device.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wave_in.h"

namespace ASR {

class AudioCapute2 {
public:
    static constexpr int kBufferCount = 10;

    AudioCapute2();
    virtual ~AudioCapute2();
    AudioCapute2(const AudioCapute2&) = delete;
    AudioCapute2& operator=(const AudioCapute2&) = delete;

    // 1, or -1 when already initialised (also after Stop: a capture is used once), with more
    // than 2 channels or a rate above 96000.
    virtual int Init(uint32_t callbackThread, uint32_t device, uint32_t sampleRate,
                     uint32_t channels, uint32_t bitsPerSample, uint32_t bufferSize);
    // Opens the device and queues the buffers: 1, or -1 (not initialised, already started,
    // the device refuses the format, a buffer cannot be queued).
    virtual int Start();
    // Takes at most one message of the calling thread's queue without waiting. A filled
    // buffer of this device: copies it (at most `capacity` bytes) into `buffer`, stores the
    // count in `*length`, queues the buffer again and returns 1. Anything else: -1. The
    // device closing underneath reports error -8 and ends the process (unless debug mode).
    virtual int GetData(void* buffer, uint32_t capacity, uint32_t* length);
    virtual int Stop();
    // Stops and closes the device and frees the buffers; harmless when closed. Takes no lock:
    // callers hold it or own the object alone.
    virtual int Close();

    uint32_t m_uPerSampleSize = 2048;

private:
    uint32_t m_uCallbackThread = 0;
    uint32_t m_uDevice = 0;
    uint32_t m_uSampleRate = 0;
    uint32_t m_uChannels = 0;
    uint32_t m_uBitsPerSample = 0;
    platform::HWAVEIN m_hWaveIn = 0;
    std::vector<platform::WaveHdr> m_headers;
    std::vector<std::vector<char>> m_blocks;
    bool m_bInit = false;
    std::mutex m_lock;
};

// The name the capture is known by in the bridge's module list.
using CaptureAudio2 = AudioCapute2;

// The waveIn devices as the bridge sees them: SAYLOOM_WAVEIN chooses them and
// SAYLOOM_TIME_SCALE paces file devices (a capture names them too, before it opens).
uint32_t WaveInDeviceCount();
platform::MMRESULT WaveInDeviceCaps(uint32_t device, platform::WaveInCaps* caps);

}  // namespace ASR
