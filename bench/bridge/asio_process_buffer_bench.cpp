// One buffer switch of the multichannel card (48 kHz, 480-sample buffers, every input enabled)
// against libswresample alone converting the same channels: the resampling floor a host cannot
// go below. The crosstalk library passes blocks through so that the host's own work is measured;
// the real stand-in has a line of its own, judged against a budget. "period_share_pct" is the
// share of the 10 ms period one switch takes. A switch and the floor's resampling are timed in
// turn, one after the other (bench/support/paired.h): timed in runs of their own, the same
// figure moved by half between runs as the machine's speed moved.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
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
#include "bench/support/paired.h"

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

// A card with its every channel enabled and read, started, both halves of its buffer holding
// the tones; null when it did not open.
std::unique_ptr<Asio::AsioDev> OpenCard(int channels, const char* library) {
    asiodrv::SetFileDrivers({Card(channels)});
    auto dev = std::make_unique<Asio::AsioDev>(std::string(SAYLOOM_LIBRARY_DIR "/") + library);
    if (dev->Init(0) != 1) return nullptr;
    for (int ch = 0; ch < channels; ++ch) {
        dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &ch, 4);
        int16_t s;
        int64_t used;
        dev->GetData(ch, 0, &s, 2, &used);  // every ring read, as sessions do
    }
    dev->Start();
    asiodrv::Pump(asiodrv::OpenFileDriver(0), 2);
    return dev;
}

void CloseCard(Asio::AsioDev& dev) {
    dev.Stop();
    dev.Close();
    asiodrv::SetFileDrivers({});
}

// One buffer switch at a time, the two halves in turn.
struct Switches {
    Asio::AsioDev& dev;
    int half = 0;
    void operator()() {
        benchmark::DoNotOptimize(dev.ProcessBuffer(half));
        half ^= 1;
    }
};

// The same channels through swr_convert, one context per channel as any host needs.
class Resampling {
public:
    explicit Resampling(int channels) : m_ctx(channels, nullptr), m_in(channels), m_out(kBuffer) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        for (int ch = 0; ch < channels; ++ch) {
            swr_alloc_set_opts2(&m_ctx[ch], &mono, AV_SAMPLE_FMT_S16, 16000, &mono,
                                AV_SAMPLE_FMT_S32, kRate, 0, nullptr);
            swr_init(m_ctx[ch]);
            m_in[ch].resize(kBuffer);
            for (int i = 0; i < kBuffer; ++i)
                m_in[ch][i] = int32_t(0.3 * 2147483647.0 *
                                      std::sin(2 * M_PI * (200.0 + 37 * ch) * i / kRate));
        }
    }
    ~Resampling() {
        for (auto& c : m_ctx) swr_free(&c);
    }
    void operator()() {
        for (size_t ch = 0; ch < m_ctx.size(); ++ch) {
            const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(m_in[ch].data())};
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(m_out.data())};
            benchmark::DoNotOptimize(swr_convert(m_ctx[ch], dst, kBuffer, src, kBuffer));
        }
    }

private:
    std::vector<SwrContext*> m_ctx;
    std::vector<std::vector<int32_t>> m_in;
    std::vector<int16_t> m_out;
};

void SharePerPeriod(benchmark::State& state, double secondsPerSwitch) {
    state.counters["period_share_pct"] = 100.0 * secondsPerSwitch / kPeriodSeconds;
}

// A switch against the floor's resampling of the same channels, in turn, each in the thread's
// CPU time (on a busy machine the wall clock mostly measures the other programs; nothing of a
// switch runs on another thread).
void AgainstFloor(benchmark::State& state, int channels) {
    auto dev = OpenCard(channels, "libBrevlinPassThrough.so");
    if (!dev) {
        state.SkipWithError("card did not open");
        return;
    }
    Resampling floor(channels);
    SharePerPeriod(state, bench::Paired(state, "floor", Switches{*dev}, std::ref(floor),
                                        bench::Clock::ThreadCpu));
    CloseCard(*dev);
    bench::Target(state, kTarget);
}

void WithBrevlin(benchmark::State& state) {
    auto dev = OpenCard(64, "libBrevlin.so");
    if (!dev) {
        state.SkipWithError("card did not open");
        return;
    }
    Switches oneSwitch{*dev};
    double total = 0;
    for (auto _ : state) {
        const double t = bench::Timed(bench::Clock::ThreadCpu, oneSwitch).seconds;
        state.SetIterationTime(t);
        total += t;
    }
    SharePerPeriod(state, state.iterations() ? total / double(state.iterations()) : 0);
    CloseCard(*dev);
    bench::Target(state, 1.0);
    bench::Budget(state, kBrevlinBudgetUs);
}

const int kRegistered = [] {
    for (int channels : {8, 32, 64}) {
        benchmark::RegisterBenchmark(
            ("asio_process_buffer/" + std::to_string(channels) + "/ours").c_str(),
            [channels](benchmark::State& s) { AgainstFloor(s, channels); })
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->MinTime(0.2);
    }
    benchmark::RegisterBenchmark("asio_process_buffer_brevlin/64/ours", WithBrevlin)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->MinTime(0.2);
    return 0;
}();
}  // namespace

BENCHMARK_MAIN();
