// One input channel of the multichannel card converted to 16 kHz mono 16-bit.
#pragma once

#include <cstdint>
#include <mutex>

extern "C" {
#include <libavutil/channel_layout.h>
}

struct SwrContext;

namespace Asio {

class Resampler {
public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // `format`: libavutil sample format (0..10); `rate`: 8000..128000 Hz. 1, or -1 when already
    // set up, out of range, or refused by libswresample.
    int Init(int format, int rate);
    // Converts `bytes` bytes of mono input. Returns the 16-bit output samples (valid until the
    // next call) and their byte count in `outBytes`, or null when not set up or nothing came out.
    const int16_t* Convert(const void* input, int bytes, int* outBytes);
    // Back to not set up.
    void Free();

private:
    std::mutex m_lock;
    SwrContext* m_ctx = nullptr;
    uint8_t** m_out = nullptr;  // output planes (one)
    AVChannelLayout m_inLayout;
    int m_inRate = 0;
    int m_inChannels = 1;
    int m_inSamples = 1024;  // sizes the first output allocation
    AVChannelLayout m_outLayout;
    int m_outRate = 16000;
    int m_outChannels = 1;
    int m_outCapacity = 0;  // samples
    int m_outSamples = 0;   // of the last call
    int m_outLineSize = 0;
    int m_inFormat = 0;
    int m_outFormat = 1;  // signed 16-bit
};

}  // namespace Asio
