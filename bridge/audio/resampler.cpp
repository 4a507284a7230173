/*
 * Wraps libswresample to turn audio of one channel at a given sample format and rate into 16 kHz
 * mono signed 16-bit. Init builds the context and a first output buffer once. Convert may then run
 * any number of times, reusing that buffer and growing it when a call needs more, and Free returns
 * to the state before Init. One mutex serialises all three.
 */
#include "audio/resampler.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace Asio {

Resampler::Resampler() {
    m_inLayout = AV_CHANNEL_LAYOUT_MONO;
    m_outLayout = AV_CHANNEL_LAYOUT_MONO;
}

Resampler::~Resampler() { Free(); }

int Resampler::Init(int format, int rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_ctx || rate < 8000 || rate > 128000 || format < 0 || format > 10) return -1;
    m_inRate = rate;
    m_inFormat = format;
    SwrContext* ctx = nullptr;
    if (swr_alloc_set_opts2(&ctx, &m_outLayout, static_cast<AVSampleFormat>(m_outFormat), m_outRate,
                            &m_inLayout, static_cast<AVSampleFormat>(format), rate, 0,
                            nullptr) < 0 ||
        !ctx)
        return -1;
    if (swr_init(ctx) < 0) {
        swr_free(&ctx);
        return -1;
    }
    // Sized for 1024 input samples: at 48000 Hz that is 1024 × 16000 / 48000 = 341.3, rounded up
    // to 342.
    const int capacity =
        static_cast<int>(av_rescale_rnd(m_inSamples, m_outRate, rate, AV_ROUND_UP));
    if (av_samples_alloc_array_and_samples(&m_out, &m_outLineSize, m_outChannels, capacity,
                                           static_cast<AVSampleFormat>(m_outFormat), 0) < 0) {
        m_out = nullptr;
        swr_free(&ctx);
        return -1;
    }
    m_outCapacity = capacity;
    m_ctx = ctx;
    return 1;
}

const int16_t* Resampler::Convert(const void* input, int bytes, int* outBytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_ctx || !input || bytes <= 0) return nullptr;
    // Trailing bytes short of a whole sample are ignored; 4096 bytes of 4-byte samples give 1024.
    const int inSamples =
        bytes / av_get_bytes_per_sample(static_cast<AVSampleFormat>(m_inFormat)) / m_inChannels;
    // Samples still held inside the converter count too, so the buffer fits everything this call
    // can flush.
    const int outSamples = static_cast<int>(av_rescale_rnd(
        swr_get_delay(m_ctx, m_inRate) + inSamples, m_outRate, m_inRate, AV_ROUND_UP));
    if (outSamples > m_outCapacity) {
        // Only the sample plane is freed and reallocated; the pointer array from Init is kept.
        av_freep(&m_out[0]);
        if (av_samples_alloc(m_out, &m_outLineSize, m_outChannels, outSamples,
                             static_cast<AVSampleFormat>(m_outFormat), 1) < 0) {
            m_outCapacity = 0;
            return nullptr;
        }
        m_outCapacity = outSamples;
    }
    const uint8_t* in[1] = {static_cast<const uint8_t*>(input)};
    const int n = swr_convert(m_ctx, m_out, outSamples, in, inSamples);
    if (n <= 0) return nullptr;
    m_outSamples = n;
    const int size = av_samples_get_buffer_size(&m_outLineSize, m_outChannels, n,
                                                static_cast<AVSampleFormat>(m_outFormat), 1);
    if (size <= 0) return nullptr;
    if (outBytes) *outBytes = size;
    return reinterpret_cast<const int16_t*>(m_out[0]);
}

// Frees the plane, then the pointer array; swr_free nulls m_ctx, so Init may run again.
void Resampler::Free() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_out) {
        av_freep(&m_out[0]);
        av_freep(&m_out);
    }
    swr_free(&m_ctx);
    m_outCapacity = 0;
    m_outSamples = 0;
}

}  // namespace Asio
