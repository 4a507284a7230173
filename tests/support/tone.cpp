/*
 * Generates 16-bit sine test signals, merges and splits interleaved channels, measures frequency,
 * level and breaks in continuity, and writes tones as a PCM WAV file. WriteToneWav makes one Tone
 * per frequency and merges them with Interleave. It then writes the header fields and samples
 * little-endian. The measurements expect one channel, so interleaved input goes through Channel
 * first.
 */
#include "tone.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::vector<int16_t> Tone(double freq, int rate, size_t frames, double amplitude, double phase) {
    std::vector<int16_t> s(frames);
    // w is the phase step per sample in radians: 1000 Hz at 48000 Hz gives about 0.131.
    const double w = 2 * M_PI * freq / rate;
    for (size_t i = 0; i < frames; ++i)
        s[i] = int16_t(std::lround(amplitude * std::sin(phase + w * double(i))));
    return s;
}

std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels) {
    // The frame count is taken from the first channel; no channels give an empty result.
    const size_t n = channels.empty() ? 0 : channels[0].size();
    std::vector<int16_t> out(n * channels.size());
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < channels.size(); ++c) out[i * channels.size() + c] = channels[c][i];
    return out;
}

std::vector<int16_t> Channel(const std::vector<int16_t>& interleaved, int channels, int ch) {
    std::vector<int16_t> out;
    out.reserve(interleaved.size() / channels);
    // Starts at sample ch and steps one whole frame each time: with 2 channels and ch 1, the
    // indices are 1, 3, 5 and so on.
    for (size_t i = size_t(ch); i < interleaved.size(); i += size_t(channels))
        out.push_back(interleaved[i]);
    return out;
}

double EstimateFrequency(const std::vector<int16_t>& s, int rate) {
    double first = -1, last = -1;
    size_t count = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        // A rising crossing is a negative sample followed by a non-negative one, placed by linear
        // interpolation: -100 then 300 gives t = (i-1) + 0.25.
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double t = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    }
    if (count < 2) return 0;
    // The first and last of count crossings are count-1 periods apart: 11 crossings spread over
    // 480 samples at 48000 Hz give 10*48000/480 = 1000 Hz.
    return double(count - 1) * rate / (last - first);
}

double ToneLevel(const std::vector<int16_t>& s, double freq, int rate) {
    if (s.empty()) return 0;
    // Runs the Goertzel recurrence s0 = x + 2cos(w)s1 - s2 over every sample; the power formula
    // below turns the last two states into the squared magnitude of the DFT term at freq.
    const double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // Doubling and dividing by N turns that magnitude into a sine amplitude. The max with 0 keeps
    // rounding from passing a tiny negative value to sqrt.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(s.size());
}

std::vector<size_t> Breaks(const std::vector<int16_t>& s, double freq, int rate, double tolerance) {
    std::vector<size_t> out;
    const double c = 2 * std::cos(2 * M_PI * freq / rate);
    for (size_t n = 1; n + 1 < s.size(); ++n) {
        // For a pure sine x[n+1] + x[n-1] = 2cos(w)x[n], so r stays small apart from int16
        // rounding, and a jump or a lost stretch makes it large. The first and last samples lack a
        // neighbour and are never reported.
        const double r = double(s[n + 1]) - c * s[n] + s[n - 1];
        if (std::fabs(r) > tolerance) out.push_back(n);
    }
    return out;
}

std::string WriteToneWav(const std::string& path, const std::vector<double>& freqs, int rate,
                         double seconds, double amplitude) {
    // 0.5 s at 44100 Hz gives 22050 frames.
    const size_t frames = size_t(std::lround(seconds * rate));
    std::vector<std::vector<int16_t>> ch;
    for (double f : freqs) ch.push_back(Tone(f, rate, frames, amplitude));
    const std::vector<int16_t> data = Interleave(ch);
    const uint16_t channels = uint16_t(freqs.size());
    auto le = [](std::string& b, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b += char(v >> (8 * i));
    };
    std::string b = "RIFF";
    // The RIFF size counts everything after this field: 36 bytes of header fields plus 2 bytes per
    // sample.
    le(b, uint32_t(36 + data.size() * 2), 4);
    b += "WAVEfmt ";
    le(b, 16, 4);
    le(b, 1, 2);
    le(b, channels, 2);
    le(b, uint32_t(rate), 4);
    // Byte rate and block align: each frame holds one 2-byte sample per channel, so stereo at
    // 48000 Hz gives 192000 bytes per second and 4 bytes per frame.
    le(b, uint32_t(rate) * channels * 2, 4);
    le(b, channels * 2u, 2);
    le(b, 16, 2);
    b += "data";
    le(b, uint32_t(data.size() * 2), 4);
    // The cast to uint16_t keeps the two's-complement bits of negative samples for the byte
    // writer.
    for (int16_t v : data) le(b, uint16_t(v), 2);
    std::ofstream f(path, std::ios::binary);
    f.write(b.data(), std::streamsize(b.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace testsupport
