// Converts interleaved signed 16-bit audio between channel counts and rates the way the Windows
// audio engine does for a recording client: a mono request of a multichannel source averages
// its channels, a stereo request of a mono source duplicates it, other counts map channel to
// channel; rates go through libswresample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwrContext;

namespace platform {

class AudioConverter {
public:
    AudioConverter() = default;
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    // False when the counts or rates are out of range (channels 1..64, rates 1000..768000) or
    // libswresample refuses them.
    bool Init(int inChannels, int inRate, int outChannels, int outRate);
    bool IsPassThrough() const { return m_swr == nullptr && m_inChannels == m_outChannels; }
    int InChannels() const { return m_inChannels; }
    int OutChannels() const { return m_outChannels; }

    // Converts `frames` input frames and appends the output frames to `out`. Output lags the
    // input by the resampler's delay; nothing is dropped between calls.
    void Convert(const int16_t* in, size_t frames, std::vector<int16_t>* out);

private:
    SwrContext* m_swr = nullptr;
    int m_inChannels = 0, m_outChannels = 0, m_inRate = 0, m_outRate = 0;
    std::vector<double> m_matrix;  // out x in, used without libswresample when rates match
};

}  // namespace platform
