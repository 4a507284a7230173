// A recognition session's own cost: a stereo waveIn file device (time scale 0) read by the
// session's feed thread, split into two recognizers and sent to a recognition proxy on
// loopback; against the floor of the same two recognizers fed the same audio, already split,
// straight from the benchmark's thread (the per-channel work a session cannot avoid). Both in
// one run, with the same proxy, message pipe and recordings. Figure: CPU milliseconds per
// second of audio that reached the proxy on both channels, of the side's own threads (the
// caller's and those it started, the process's CPU less the proxy's and the pipe drain's
// threads): those helpers share the process, and their work is neither side's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/own_cpu.h"
#include "link/asr_ali.h"
#include "platform/fd.h"
#include "platform/pipe.h"
#include "platform/wav.h"
#include "session/asr_process.h"
#include "test_proxy.h"

namespace {

constexpr int kRate = 16000;
constexpr double kAudioSeconds = 10;  // per channel and iteration
constexpr size_t kFrames = size_t(kAudioSeconds * 50);
constexpr auto kReadyDeadline = std::chrono::seconds(10);
constexpr auto kAudioDeadline = std::chrono::seconds(30);

int NoResult(int64_t, int32_t, uint16_t, std::string, const char*, int32_t) { return 1; }

// What both sides share: folders, settings, the message pipe (drained) and the proxy.
struct World {
    World() {
        char pattern[] = "/tmp/sayloom-bench-XXXXXX";
        dir = mkdtemp(pattern);
        ::setenv("XDG_DOCUMENTS_DIR", (dir + "/docs").c_str(), 1);
        ::setenv("SAYLOOM_TIME_SCALE", "0", 1);
        // Two seconds of 440 Hz left and 1000 Hz right, looped by the device.
        std::vector<int16_t> samples(2 * 2 * kRate);
        for (int i = 0; i < 2 * kRate; ++i) {
            samples[2 * i] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / kRate));
            samples[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 1000 * i / kRate));
        }
        wav = dir + "/stereo.wav";
        platform::WriteWavFile(wav, 2, kRate, samples);
        ::setenv("SAYLOOM_WAVEIN", ("file:" + wav).c_str(), 1);
        left.resize(samples.size() / 2);
        right.resize(samples.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
        ASR::StartParam& p = ASR::StartParam::Instance();
        p.micType = ASR::MicType::WaveIn;
        p.ipHost = proxy.Host();
        p.audioPath = dir + "/audio";
        ASR::IniHelper::Instance().Init(dir + "/main.ini");
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        ASR::SetMessagePipe(std::make_shared<platform::PipeEnd>(platform::UniqueFd(fds[0])));
        clientFd = fds[1];
        drain = std::thread([fd = clientFd] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
        ASR::g_bRunning = true;
        own = bench::OwnCpu();  // now that every helper thread runs
    }
    ~World() {
        ASR::SetMessagePipe(nullptr);
        ::shutdown(clientFd, SHUT_RDWR);
        drain.join();
        ::close(clientFd);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string dir, wav;
    std::vector<int16_t> left, right;
    testsupport::ProxyScript script = [] {
        testsupport::ProxyScript s;
        s.keepMessages = false;
        return s;
    }();
    testsupport::TestProxy proxy{script};
    int clientFd = -1;
    std::thread drain;
    bench::OwnCpu own;
};

World& TheWorld() {
    static World* world = new World;
    return *world;
}

// The connections `first` and `first + 1` both told ready (the link drops audio before it).
bool WaitForReady(World& w, size_t first) {
    return w.proxy.WaitFor(
        [first](const auto& cs) {
            return cs.size() > first + 1 && cs[first].readySent && cs[first + 1].readySent;
        },
        kReadyDeadline);
}

size_t FewerFrames(World& w, size_t first) {
    return std::min(w.proxy.Connection(int(first)).audioFrames,
                    w.proxy.Connection(int(first + 1)).audioFrames);
}

// Polls both connections a few times a second (the proxy's own waiting copies every record on
// every event, a cost that would land on whichever side waits longer), calling `feed` between
// polls; false when kAudioDeadline passes first.
template <typename Feed>
bool WaitForAudio(World& w, size_t first, Feed feed) {
    const auto deadline = std::chrono::steady_clock::now() + kAudioDeadline;
    while (FewerFrames(w, first) < kFrames) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        feed();
    }
    return true;
}

void Sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// CPU per second of audio that reached the proxy on both channels (counted after the stop);
// false, with the run marked failed, when a wait passed its deadline.
bool Report(benchmark::State& state, World& w, size_t first, bool ready, bool fed, double cpu) {
    if (!ready) state.SkipWithError("the proxy did not tell ready within 10 s");
    if (ready && !fed) state.SkipWithError("the proxy did not get the audio within 30 s");
    if (!fed) return false;
    const double audio = double(FewerFrames(w, first)) / 50;
    state.SetIterationTime(audio > 0 ? cpu / audio : cpu);
    return true;
}

// Target 1.3: above the floor's two recognizers a session only reads the device, splits the
// channels and measures volumes; that may cost at most 30% more.
void Ours(benchmark::State& state) {
    World& w = TheWorld();
    for (auto _ : state) {
        const size_t before = w.proxy.ConnectionCount();
        const double c0 = w.own.Seconds();
        ASR::ASRProcess session(1);
        session.Start(2, 0, "left", "right", w.proxy.Host(), &NoResult);
        const bool ready = WaitForReady(w, before);
        const bool fed = ready && WaitForAudio(w, before, Sleep);
        session.Stop();
        const double cpu = w.own.Seconds() - c0;
        if (!Report(state, w, before, ready, fed, cpu)) break;
    }
    bench::Target(state, 1.3);
}

void Floor(benchmark::State& state) {
    World& w = TheWorld();
    // The feed thread's pace: one 50 ms stereo buffer per 5 ms round.
    const size_t chunk = 800;
    for (auto _ : state) {
        const size_t before = w.proxy.ConnectionCount();
        const double c0 = w.own.Seconds();
        ASR::ASRXX l(std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(w.proxy.Host())));
        ASR::ASRXX r(std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(w.proxy.Host())));
        l.Open(1, ASR::ASR_CHANNEL_LEFT, "left", &NoResult);
        r.Open(1, ASR::ASR_CHANNEL_RIGHT, "right", &NoResult);
        l.Start();
        r.Start();
        size_t at = 0;
        // Fed until the proxy has the audio: what the link sent before it read the proxy's
        // ready was dropped, as a session's is.
        auto feed = [&] {
            for (int round = 0; round < 10; ++round) {
                l.PutData(&w.left[at], chunk * 2);
                r.PutData(&w.right[at], chunk * 2);
                at = (at + chunk) % w.left.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        const bool ready = WaitForReady(w, before);
        const bool fed = ready && WaitForAudio(w, before, feed);
        l.Stop();
        r.Stop();
        l.Close();
        r.Close();
        const double cpu = w.own.Seconds() - c0;
        if (!Report(state, w, before, ready, fed, cpu)) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    TheWorld();
    // Both sides' threads on one core, the idlest (the proxy's and the drain's, started above,
    // stay free): spread over whichever cores were free, each run's figures moved by a sixth.
    bench::HoldToIdlestCore();
    benchmark::RegisterBenchmark("session_overhead/ours", Ours)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("session_overhead/floor", Floor)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
