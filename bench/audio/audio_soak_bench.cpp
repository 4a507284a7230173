// Soak of the waveIn path: ten minutes of 16 kHz stereo audio from a looping file device at
// time scale 0, collected by a feed thread through AudioCapute2 as a session collects it.
// The left channel counts samples (so every lost or repeated sample shows), the right one is
// a 500 Hz tone (so a break in phase shows). A lost, repeated or broken sample fails the run;
// the figure is the soak's time against a budget.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_audio2.h"
#include "bench/support/figure.h"
#include "platform/thread_messages.h"
#include "platform/wav.h"

namespace {

constexpr int kRate = 16000;
constexpr int kPeriod = 32000;  // the file: 2 s, a whole number of tone cycles
constexpr int64_t kTotalFrames = int64_t(kRate) * 600;
// No peer reads a waveIn device this way. Budget: a hundredth of real time (6 s for the ten
// minutes), so that one core keeps a hundred devices fed with room to spare.
constexpr double kBudgetSeconds = 6;

int16_t Tone(int64_t i) {
    return int16_t(std::lround(8000 * std::sin(2 * M_PI * 500.0 * double(i % kPeriod) / kRate)));
}

void WaveInSoak(benchmark::State& state) {
    char dirTemplate[] = "/tmp/sayloom_soak_XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string wav = dir + "/soak.wav";
    std::vector<int16_t> file(2 * kPeriod);
    for (int i = 0; i < kPeriod; ++i) {
        file[size_t(2 * i)] = int16_t(i);
        file[size_t(2 * i + 1)] = Tone(i);
    }
    platform::WriteWavFile(wav, 2, kRate, file);
    setenv("SAYLOOM_WAVEIN", ("file:" + wav).c_str(), 1);
    setenv("SAYLOOM_TIME_SCALE", "0", 1);

    int64_t lost = 0, repeated = 0, breaks = 0, received = 0;
    for (auto _ : state) {
        lost = repeated = breaks = received = 0;
        ASR::AudioCapute2 capture;
        const uint32_t feedId = platform::CreateThreadQueue();
        std::thread feed([&] {
            platform::AttachThreadQueue(feedId);
            std::vector<char> buf(32000);
            int64_t expect = 0;  // position of the next sample in the stream
            bool first = true;
            while (received < kTotalFrames) {
                uint32_t got = 0;
                if (capture.GetData(buf.data(), uint32_t(buf.size()), &got) != 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const int16_t* s = reinterpret_cast<const int16_t*>(buf.data());
                for (uint32_t k = 0; k + 1 < got / 2; k += 2) {
                    const int64_t at = s[k];
                    const int64_t want = expect % kPeriod;
                    if (!first && at != want) {
                        const int64_t gap = ((at - want) % kPeriod + kPeriod) % kPeriod;
                        // A short step back is a repeat, anything else samples skipped.
                        if (gap > kPeriod / 2)
                            repeated += kPeriod - gap;
                        else
                            lost += gap;
                        expect += gap;
                    }
                    if (s[k + 1] != Tone(at)) ++breaks;
                    first = false;
                    ++expect;
                    ++received;
                }
            }
        });
        if (capture.Init(feedId, 0, kRate, 2, 16, 3200) != 1 || capture.Start() != 1) {
            state.SkipWithError("the file device did not start");
            received = kTotalFrames;
        }
        feed.join();
        capture.Stop();
    }
    if (lost + repeated + breaks > 0) {
        const std::string what = std::to_string(lost) + " samples lost, " +
                                 std::to_string(repeated) + " repeated, " + std::to_string(breaks) +
                                 " phase breaks";
        state.SkipWithError(what.c_str());
    }
    bench::Target(state, 1.0);
    bench::Budget(state, kBudgetSeconds);
    state.counters["samples_lost"] = double(lost);
    state.counters["samples_repeated"] = double(repeated);
    state.counters["phase_breaks"] = double(breaks);
    state.counters["audio_seconds"] = double(received) / kRate;
    unlink(wav.c_str());
    rmdir(dir.c_str());
    unsetenv("SAYLOOM_WAVEIN");
}

BENCHMARK(WaveInSoak)
    ->Name("WaveInSoak/ours")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
