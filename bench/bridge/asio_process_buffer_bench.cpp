// One buffer switch of the multichannel card (48 kHz, 480-sample buffers, every input enabled)
// against libswresample alone converting the same channels: the resampling floor a host cannot
// go below. The crosstalk library passes blocks through so that the host's own work is measured;
// the real stand-in has a line of its own, judged against a budget. "period_share_pct" is the
// share of the 10 ms period one switch takes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "asiodrv/asiodrv.h"
#include "audio/asio_dev.h"
#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"

namespace {

// Ours and its reference on one core, before any figure runs.
const int kCore [[maybe_unused]] = bench::HoldToIdlestCore();

constexpr int kRate = 48000;
constexpr int kBuffer = 480;
constexpr double kPeriodSeconds = double(kBuffer) / kRate;
// Target 1.5: above the floor's resampling a switch only converts the driver's samples and
// writes each channel's ring (about a fifth more on a quiet machine); half again is the most
// that may cost.
constexpr double kTarget = 1.5;
// With the real crosstalk stand-in there is no peer: the switch runs on the driver's thread,
// which must hand the buffer back well within its 10 ms period; a twentieth of it (500 us)
// leaves the rest of the period to a busy machine.
constexpr double kBrevlinBudgetUs = 500;

asiodrv::FileDriverConfig Card(int channels) {
    asiodrv::FileDriverConfig c;
    c.name = "Bench Card";
    c.inputs = channels;
    c.sampleType = asiodrv::kInt32LSB;
    c.preferredSize = kBuffer;
    c.pump = true;
    for (int ch = 0; ch < channels; ++ch) c.tones.push_back({200.0 + 37 * ch, 0.3});
    return c;
}

// Each switch is timed in the thread's CPU time: on a busy machine the wall clock mostly
// measures the other programs. Nothing of a switch runs on another thread.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <typename Switch>
void TimeSwitches(benchmark::State& state, Switch oneSwitch) {
    double total = 0;
    for (auto _ : state) {
        const double t0 = ThreadCpuSeconds();
        oneSwitch();
        const double t = ThreadCpuSeconds() - t0;
        state.SetIterationTime(t);
        total += t;
    }
    state.counters["period_share_pct"] =
        100.0 * total / double(state.iterations()) / kPeriodSeconds;
}

void Ours(benchmark::State& state, int channels, const char* library) {
    asiodrv::SetFileDrivers({Card(channels)});
    Asio::AsioDev dev(std::string(SAYLOOM_LIBRARY_DIR "/") + library);
    if (dev.Init(0) != 1) {
        state.SkipWithError("card did not open");
        return;
    }
    for (int ch = 0; ch < channels; ++ch) {
        dev.SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &ch, 4);
        int16_t s;
        int64_t used;
        dev.GetData(ch, 0, &s, 2, &used);  // every ring read, as sessions do
    }
    dev.Start();
    asiodrv::Pump(asiodrv::OpenFileDriver(0), 2);  // both halves hold the tones
    int half = 0;
    TimeSwitches(state, [&] {
        benchmark::DoNotOptimize(dev.ProcessBuffer(half));
        half ^= 1;
    });
    dev.Stop();
    dev.Close();
    asiodrv::SetFileDrivers({});
}

// The same channels through swr_convert, one context per channel as any host needs.
void Floor(benchmark::State& state, int channels) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    std::vector<SwrContext*> ctx(channels, nullptr);
    for (auto& c : ctx) {
        swr_alloc_set_opts2(&c, &mono, AV_SAMPLE_FMT_S16, 16000, &mono, AV_SAMPLE_FMT_S32, kRate, 0,
                            nullptr);
        swr_init(c);
    }
    std::vector<std::vector<int32_t>> in(channels, std::vector<int32_t>(kBuffer));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < kBuffer; ++i)
            in[ch][i] =
                int32_t(0.3 * 2147483647.0 * std::sin(2 * M_PI * (200.0 + 37 * ch) * i / kRate));
    std::vector<int16_t> out(kBuffer);
    TimeSwitches(state, [&] {
        for (int ch = 0; ch < channels; ++ch) {
            const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in[ch].data())};
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
            benchmark::DoNotOptimize(swr_convert(ctx[ch], dst, kBuffer, src, kBuffer));
        }
    });
    for (auto& c : ctx) swr_free(&c);
}

const int kRegistered = [] {
    for (int channels : {8, 32, 64}) {
        const std::string n = std::to_string(channels);
        benchmark::RegisterBenchmark(("asio_process_buffer/" + n + "/ours").c_str(),
                                     [channels](benchmark::State& s) {
                                         Ours(s, channels, "libBrevlinPassThrough.so");
                                         bench::Target(s, kTarget);
                                     })
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->MinTime(0.2);
        benchmark::RegisterBenchmark(("asio_process_buffer/" + n + "/floor").c_str(),
                                     [channels](benchmark::State& s) { Floor(s, channels); })
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->MinTime(0.2);
    }
    benchmark::RegisterBenchmark("asio_process_buffer_brevlin/64/ours",
                                 [](benchmark::State& s) {
                                     Ours(s, 64, "libBrevlin.so");
                                     bench::Target(s, 1.0);
                                     bench::Budget(s, kBrevlinBudgetUs);
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->MinTime(0.2);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
