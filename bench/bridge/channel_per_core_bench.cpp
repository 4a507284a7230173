// CPU cost of one channel's whole per-frame path (ring, volume, LAME, Opus, websocket to the
// loopback proxy), with the process held on one core, against the encoder floor: the same
// libmp3lame and libopus calls on the same frames in a plain loop. Reported as CPU
// milliseconds per second of audio (ratio = ours / floor); the counter channels_per_core is
// how many channels one core keeps up with in real time. Counted: the process's CPU less the
// thread of the proxy that shares it (its receiving is not the channel's work), read after the
// channel has stopped (what it finishes late, its recording, is its work too); the floor counts
// its one thread. Counted as the whole process's CPU up to the last frame's arrival instead, the
// line moved between 0.94 and 1.29 in four runs; counted so, 1.18, 1.21 and 1.24 in three.
// The two sides run in turn within each iteration, ours first in every other one: this
// machine's speed moves from one second to the next, and timed as separate benchmarks at
// different moments the line read 1.13 to 1.35 in fifteen whole runs. The proxy stays on the
// sides' core: on another, its wake-ups for every frame crossed cores and the line read 1.30 to
// 1.43.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <opus/opus.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/start_param.h"
#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/own_cpu.h"
#include "bench/support/paired.h"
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

std::string TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sayloom-bench-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "/tmp";
}

// One channel through the proxy: CPU seconds per audio second of its threads from the first
// PutData until it has stopped.
class Channel {
public:
    explicit Channel(const std::string& pcm) : m_pcm(pcm) {
        ASR::StartParam::Instance().audioPath = m_folder;
        ASR::IniHelper::Instance().m_nAudioCompression = 1;
        m_proxy.SetObserver(
            [this](int, const testsupport::ProxyMessage& m) { m_frames += m.binary; });
    }
    ~Channel() { (void)std::system(("rm -rf '" + m_folder + "'").c_str()); }

    bench::SideCost operator()() {
        // Volumes go the real way (no client: writes fail).
        ASR::ASRXX link(std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(m_proxy.Host())));
        const int id = m_links++;
        link.Open(1, 100, "bench" + std::to_string(id), nullptr);
        link.Start();
        m_proxy.WaitFor([&](const auto& cs) { return int(cs.size()) > id && cs[id].readySent; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t want = m_frames + size_t(kFrames);
        const double cpu0 = m_own.Seconds();
        for (size_t at = 0; at < m_pcm.size(); at += 96000)
            link.PutData(m_pcm.data() + at, uint32_t(std::min<size_t>(96000, m_pcm.size() - at)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_frames < want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Stopped first: what the channel still had to finish (its recording) is its work too.
        link.Stop();
        link.Close();
        const double cpu = m_own.Seconds() - cpu0;
        if (m_frames < want) return {0, "the proxy did not get the audio within 30 s"};
        return {cpu / kSeconds, nullptr};
    }

private:
    const std::string& m_pcm;
    const std::string m_folder = TempFolder();
    testsupport::TestProxy m_proxy{[] {
        testsupport::ProxyScript script;
        script.keepMessages = false;
        script.decodeAudio = false;
        return script;
    }()};
    std::atomic<size_t> m_frames{0};
    int m_links = 0;
    const bench::OwnCpu m_own;  // the proxy's thread runs already: left out
};

// The same libmp3lame and libopus calls on the same frames in a plain loop: the calling thread's
// CPU seconds per audio second.
bench::SideCost Encoders(const std::string& pcm) {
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
    return {(ThreadCpuSeconds() - cpu0) / kSeconds, nullptr};
}

// Both sides' state, built once before the runs (held to one core, with the threads they start).
struct World {
    std::string pcm = Speechlike();
    Channel channel{pcm};
};

World* g_world = nullptr;

void ChannelPerCore(benchmark::State& state) {
    World& w = *g_world;
    const double perAudioSecond =
        bench::Paired(state, "floor", std::ref(w.channel), [&] { return Encoders(w.pcm); });
    if (perAudioSecond > 0) state.counters["channels_per_core"] = 1 / perAudioSecond;
    // Target 1.3: above the two encoders a channel only moves frames through its ring, measures
    // volumes and writes a websocket; that may cost at most 30% more. Most of that 30% is
    // handing each frame between threads (recognition, link, client messages, the proxy: about
    // 8 context switches a frame, against none in the floor's loop), kernel work that slows more
    // than the encoders when the host slows the core. Timed in turn: 1.19 to 1.24 on a core at
    // full speed (the floor about 9 ms), 1.27 to 1.34 on a slowed one (the floor 11 to 13 ms; the
    // threads that hand frames on took two thirds more CPU there, the encoders a quarter more).
    // A busy loop sharing the core slowed both sides alike (1.17 and 1.21).
    bench::Target(state, 1.3);
}

}  // namespace

int main(int argc, char** argv) {
    // Both sides on one core, the idlest, with every thread they start.
    bench::HoldToIdlestCore();
    g_world = new World;
    // Once each before the runs: the process's first channel and encoders pay for what later
    // ones find ready (a few per cent).
    const char* error = g_world->channel().error;
    Encoders(g_world->pcm);
    if (error) {
        std::fprintf(stderr, "%s\n", error);
        return 1;
    }
    benchmark::RegisterBenchmark("channel_per_core/ours", ChannelPerCore)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_world;
    return 0;
}
