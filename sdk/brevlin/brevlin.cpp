// Microphone gating: in every block, a channel whose energy lies far below the loudest
// channel's only carries what leaks from that microphone, so it is attenuated. The gain moves
// linearly across a block so that a gate opening or closing does not click.
#include "brevlin.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A channel this far below the loudest one counts as leak.
constexpr double kLeakRatio = 0.0316;  // -15 dB in energy
constexpr float kClosedGain = 0.1f;    // -20 dB
// Below this mean square (about -60 dBFS) nobody speaks: every gate stays as it is.
constexpr double kSilence = 1.07;

struct State {
    std::mutex lock;
    std::vector<float> gains;  // gain reached at the end of the previous block, per channel
};

State& TheState() {
    static State s;
    return s;
}

}  // namespace

extern "C" {

int ConstructSphComp(int channels, int bits_per_sample, int block_ms, int sample_rate) {
    if (channels < 0 || bits_per_sample != 16 || block_ms <= 0 || sample_rate <= 0) return -1;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.gains.assign(static_cast<size_t>(channels), 1.0f);
    return 0;
}

int DoSphComp(const BrevlinWaveInfo* in, BrevlinWaveInfo* out) {
    if (!in || !out || !in->data || !out->data || in->channels <= 0 || in->bytes < 0 ||
        out->channels != in->channels || out->bytes < in->bytes ||
        in->bytes % (2 * in->channels) != 0)
        return -1;
#ifdef BREVLIN_PASSTHROUGH
    // Measures the host alone: the block comes out as it went in.
    if (out->data != in->data) std::memcpy(out->data, in->data, static_cast<size_t>(in->bytes));
    return 0;
#endif
    const int channels = in->channels;
    const int frames = in->bytes / 2 / channels;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.gains.size() != static_cast<size_t>(channels)) s.gains.assign(channels, 1.0f);

    double energy[256];
    std::vector<double> heapEnergy;
    double* e = energy;
    if (channels > 256) {
        heapEnergy.resize(channels);
        e = heapEnergy.data();
    }
    double loudest = 0;
    for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (int i = 0; i < frames; ++i) {
            const double v = in->data[static_cast<size_t>(i) * channels + c];
            sum += v * v;
        }
        e[c] = frames ? sum / frames : 0;
        if (e[c] > loudest) loudest = e[c];
    }
    const bool someoneSpeaks = loudest > kSilence;
    for (int c = 0; c < channels; ++c) {
        const float from = s.gains[c];
        float to = from;
        if (someoneSpeaks) to = e[c] < loudest * kLeakRatio ? kClosedGain : 1.0f;
        const float step = frames ? (to - from) / frames : 0;
        float g = from;
        for (int i = 0; i < frames; ++i) {
            g += step;
            const size_t k = static_cast<size_t>(i) * channels + c;
            long v = std::lround(in->data[k] * g);
            if (v > 32767) v = 32767;
            if (v < -32768) v = -32768;
            out->data[k] = static_cast<int16_t>(v);
        }
        s.gains[c] = to;
    }
    return 0;
}

int DestroySphCompAlsAutofe(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.gains.clear();
    return 0;
}

BrevlinWaveInfo* ConstructWaveInfo(int channels, int bytes) {
    if (channels <= 0 || bytes < 0) return nullptr;
    auto* info = new (std::nothrow) BrevlinWaveInfo{};
    if (!info) return nullptr;
    info->data = static_cast<int16_t*>(std::calloc(static_cast<size_t>(bytes) / 2 + 1, 2));
    if (!info->data) {
        delete info;
        return nullptr;
    }
    info->channels = channels;
    info->reserved = 1;
    info->bytes = bytes;
    return info;
}

#ifndef BREVLIN_WITHOUT_RESULT
void DestroySphCompResult(BrevlinWaveInfo* info) {
    if (!info) return;
    std::free(info->data);
    delete info;
}
#endif

}  // extern "C"
