// Test tones and what a test measures of the signal that came through: frequency, level and
// continuity (a lost or repeated stretch breaks a sine's recurrence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// `frames` samples of a sine at `freq` Hz, starting at `phase` radians.
std::vector<int16_t> Tone(double freq, int rate, size_t frames, double amplitude = 8000,
                          double phase = 0);
// Interleaves equal-length channels.
std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels);
// Channel `ch` of interleaved samples.
std::vector<int16_t> Channel(const std::vector<int16_t>& interleaved, int channels, int ch);

// Frequency from the mean spacing of rising zero crossings (interpolated). 0 when fewer than
// two crossings.
double EstimateFrequency(const std::vector<int16_t>& mono, int rate);
// Amplitude of the component at `freq` (Goertzel over the whole block).
double ToneLevel(const std::vector<int16_t>& mono, double freq, int rate);
// Places where a sine of `freq` breaks: |x[n+1] - 2cos(w)x[n] + x[n-1]| above `tolerance`.
// Returns the indices (n) of the breaks.
std::vector<size_t> Breaks(const std::vector<int16_t>& mono, double freq, int rate,
                           double tolerance = 400);

// Writes a tone file (16-bit PCM) with one tone per channel; returns the path.
std::string WriteToneWav(const std::string& path, const std::vector<double>& freqs, int rate,
                         double seconds, double amplitude = 8000);

}  // namespace testsupport
