/*
 * Converts interleaved 16-bit audio between channel counts and rates. Init builds an out-by-in mix
 * matrix. When the rates match, Convert applies the matrix itself with rounding and saturation;
 * when they differ, Init hands the same matrix to a libswresample context that mixes and resamples
 * in one pass. A failed Init leaves no channels, so Convert then does nothing.
 */
#include "platform/audio_convert.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace platform {

namespace {

// Row o holds output o's weights. A mono output averages all inputs (0.5 each for 2 inputs), and a
// mono input feeds every output with 1.0. Otherwise output o copies input o, so 4 to 2 drops
// inputs 2 and 3, and 2 to 4 leaves outputs 2 and 3 silent.
std::vector<double> MixMatrix(int in, int out) {
    std::vector<double> m(size_t(in) * out, 0.0);
    for (int o = 0; o < out; ++o) {
        if (out == 1) {
            for (int i = 0; i < in; ++i) m[size_t(o) * in + i] = 1.0 / in;
        } else if (in == 1) {
            m[size_t(o) * in] = 1.0;
        } else if (o < in) {
            m[size_t(o) * in + o] = 1.0;
        }
    }
    return m;
}

int16_t Clip(double v) {
    // Rounds to nearest and saturates to the int16 range, e.g. 40000.4 gives 32767.
    const long s = std::lround(v);
    return int16_t(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
}

}  // namespace

AudioConverter::~AudioConverter() { swr_free(&m_swr); }

bool AudioConverter::Init(int inChannels, int inRate, int outChannels, int outRate) {
    swr_free(&m_swr);
    // Cleared first so that a refused Init leaves Convert a no-op.
    m_inChannels = m_outChannels = 0;
    if (inChannels < 1 || inChannels > 64 || outChannels < 1 || outChannels > 64) return false;
    if (inRate < 1000 || inRate > 768000 || outRate < 1000 || outRate > 768000) return false;
    m_matrix = MixMatrix(inChannels, outChannels);
    if (inRate != outRate) {
        // The mix is always our own matrix, never libswresample's surround rules.
        AVChannelLayout inLayout, outLayout;
        av_channel_layout_default(&inLayout, inChannels);
        av_channel_layout_default(&outLayout, outChannels);
        // A channel count whose default layout is not in native order is refused.
        if (inLayout.order != AV_CHANNEL_ORDER_NATIVE ||
            outLayout.order != AV_CHANNEL_ORDER_NATIVE) {
            av_channel_layout_uninit(&inLayout);
            av_channel_layout_uninit(&outLayout);
            return false;
        }
        int rc = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout,
                                     AV_SAMPLE_FMT_S16, inRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (rc < 0 || !m_swr) {
            swr_free(&m_swr);
            return false;
        }
        // The stride of inChannels matches MixMatrix's row length; a custom matrix has to be set
        // before swr_init.
        rc = swr_set_matrix(m_swr, m_matrix.data(), inChannels);
        if (rc < 0 || swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            return false;
        }
    }
    m_inChannels = inChannels;
    m_outChannels = outChannels;
    m_inRate = inRate;
    m_outRate = outRate;
    return true;
}

void AudioConverter::Convert(const int16_t* in, size_t frames, std::vector<int16_t>* out) {
    if (m_inChannels == 0 || frames == 0) return;
    if (!m_swr) {
        const size_t base = out->size();
        out->resize(base + frames * m_outChannels);
        int16_t* dst = out->data() + base;
        // Equal counts at equal rates copy the samples untouched.
        if (m_inChannels == m_outChannels) {
            std::copy(in, in + frames * m_inChannels, dst);
            return;
        }
        for (size_t f = 0; f < frames; ++f) {
            for (int o = 0; o < m_outChannels; ++o) {
                double v = 0;
                for (int i = 0; i < m_inChannels; ++i) {
                    v += m_matrix[size_t(o) * m_inChannels + i] * in[f * m_inChannels + i];
                }
                dst[f * m_outChannels + o] = Clip(v);
            }
        }
        return;
    }
    // Room covers the buffered delay plus the new frames at the output rate, rounded up, plus 16:
    // 480 frames from 48000 to 16000 Hz with no delay give 160 + 16 = 176 frames.
    const int64_t room = av_rescale_rnd(swr_get_delay(m_swr, m_inRate) + int64_t(frames), m_outRate,
                                        m_inRate, AV_ROUND_UP) +
                         16;
    const size_t base = out->size();
    out->resize(base + size_t(room) * m_outChannels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out->data() + base);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
    const int got = swr_convert(m_swr, &dst, int(room), &src, int(frames));
    // Trimmed to the frames swr_convert produced; an error appends nothing.
    out->resize(base + size_t(got > 0 ? got : 0) * m_outChannels);
}

}  // namespace platform
