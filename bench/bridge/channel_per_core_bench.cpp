// CPU cost of one channel's whole per-frame path (ring, volume, LAME, Opus, websocket to the
// loopback proxy), with the process held on one core, against the encoder floor: the same
// libmp3lame and libopus calls on the same frames in a plain loop. Reported as CPU
// milliseconds per second of audio (ratio = ours / floor); the counter channels_per_core is
// how many channels one core keeps up with in real time. Counted: the process's CPU less the
// thread of the proxy that shares it (its receiving is not the channel's work), read after the
// channel has stopped (what it finishes late, its recording, is its work too); the floor counts
// its one thread. Counted as the whole process's CPU up to the last frame's arrival instead, the
// line moved between 0.94 and 1.29 in four runs; counted so, 1.18, 1.21 and 1.24 in three.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <opus/opus.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/start_param.h"
#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/own_cpu.h"
#include "link/asr_ali.h"
#include "session/asr_process.h"
#include "test_proxy.h"

namespace {

constexpr int kSeconds = 20;  // of audio per iteration (the ring holds 30)
constexpr int kFrames = kSeconds * 50;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::string Speechlike() {
    std::string pcm(size_t(kFrames) * 640, '\0');
    uint32_t noise = 12345;
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / 16000;
        const double v =
            6000 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
            2000 * std::sin(2 * M_PI * 1250 * t) + double(int(noise >> 20) - 2048);
        const int16_t s = int16_t(v);
        std::memcpy(&pcm[i * 2], &s, 2);
    }
    return pcm;
}

// Both sides on the same core, the idlest when the first of them began; the threads ours starts
// inherit it.
void OneCore() { static const int core [[maybe_unused]] = bench::HoldToIdlestCore(); }

std::string TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sayloom-bench-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "/tmp";
}

void ChannelOurs(benchmark::State& state) {
    OneCore();
    const std::string pcm = Speechlike();
    const std::string folder = TempFolder();
    ASR::StartParam::Instance().audioPath = folder;
    ASR::IniHelper::Instance().m_nAudioCompression = 1;
    testsupport::ProxyScript script;
    script.keepMessages = false;
    script.decodeAudio = false;
    testsupport::TestProxy proxy(script);
    std::atomic<size_t> frames{0};
    proxy.SetObserver([&](int, const testsupport::ProxyMessage& m) { frames += m.binary; });
    const bench::OwnCpu own;  // the proxy's thread runs already: left out
    int n = 0;
    for (auto _ : state) {
        // Volumes go the real way (no client: writes fail).
        ASR::ASRXX link(std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(proxy.Host())));
        link.Open(1, 100, "bench" + std::to_string(n), nullptr);
        const int id = n++;
        link.Start();
        proxy.WaitFor([&](const auto& cs) { return int(cs.size()) > id && cs[id].readySent; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double cpu0 = own.Seconds();
        for (int at = 0; at < int(pcm.size()); at += 96000) {
            link.PutData(pcm.data() + at, uint32_t(std::min<size_t>(96000, pcm.size() - at)));
        }
        const size_t want = size_t(kFrames) * size_t(id + 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (frames < want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stopped first: what the channel still had to finish (its recording) is its work too.
        link.Stop();
        link.Close();
        const double cpu = own.Seconds() - cpu0;
        if (frames < want) {
            state.SkipWithError("the proxy did not get the audio within 30 s");
            break;
        }
        state.SetIterationTime(cpu / kSeconds);  // CPU seconds per audio second
        state.counters["channels_per_core"] = kSeconds / cpu;
    }
    std::string cmd = "rm -rf '" + folder + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup");
    // Target 1.3: above the two encoders a channel only moves frames through its ring, measures
    // volumes and writes a websocket; that may cost at most 30% more. Most of that 30% is
    // handing each frame between threads (recognition, link, client messages, the proxy: about
    // 8 context switches a frame, against none in the floor's loop), which costs more on a core
    // that other work shares or slows: measured 1.19 to 1.24 in most runs, 1.27 to 1.34 in runs
    // on such a core (the floor there up to a third slower).
    bench::Target(state, 1.3);
}

void ChannelFloor(benchmark::State& state) {
    OneCore();
    const std::string pcm = Speechlike();
    for (auto _ : state) {
        const double cpu0 = ThreadCpuSeconds();
        lame_global_flags* lame = lame_init();
        lame_set_num_channels(lame, 1);
        lame_set_in_samplerate(lame, 16000);
        lame_set_brate(lame, 64);
        lame_set_mode(lame, JOINT_STEREO);
        lame_set_quality(lame, 2);
        lame_init_params(lame);
        int err = 0;
        OpusEncoder* opus = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(opus, OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(opus, OPUS_SET_VBR(0));
        std::vector<unsigned char> mp3(32000);
        unsigned char packet[320];
        size_t bytes = 0;
        for (int f = 0; f < kFrames; ++f) {
            const auto* s = reinterpret_cast<const int16_t*>(pcm.data() + size_t(f) * 640);
            const int m = lame_encode_buffer(lame, s, s, 320, mp3.data(), int(mp3.size()));
            const int o = opus_encode(opus, s, 320, packet, sizeof packet);
            bytes += size_t(std::max(m, 0) + std::max(o, 0));
        }
        bytes += size_t(std::max(0, lame_encode_flush(lame, mp3.data(), int(mp3.size()))));
        benchmark::DoNotOptimize(bytes);
        lame_close(lame);
        opus_encoder_destroy(opus);
        const double cpu = ThreadCpuSeconds() - cpu0;
        state.SetIterationTime(cpu / kSeconds);
    }
}

}  // namespace

BENCHMARK(ChannelOurs)
    ->Name("channel_per_core/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(ChannelFloor)
    ->Name("channel_per_core/floor")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
