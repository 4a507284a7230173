// A recognition session's own cost: a stereo waveIn file device (time scale 0) read by the
// session's feed thread, split into two recognizers and sent to a recognition proxy on
// loopback; against the floor of the same two recognizers fed the same audio, already split,
// straight from the benchmark's thread at the feed thread's pace (the per-channel work a session
// cannot avoid). Both with the same proxy, message pipe and recordings. Figure: CPU milliseconds
// per second of audio that reached the proxy on both channels, of the side's own threads (the
// caller's and those it started, the process's CPU less the proxy's and the pipe drain's
// threads): those helpers share the process, and their work is neither side's.
// The two sides run in turn within each iteration, ours first in every other one: this
// machine's speed moves by a third from one second to the next, and run as separate benchmarks
// at different moments the line read 0.96 to 1.23 in sixteen whole runs (1.34 once before).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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
#include "bench/support/paired.h"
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

// Both connections told ready (the link drops audio before it).
bool Ready(World& w, size_t first) {
    return w.proxy.Connection(int(first)).readySent && w.proxy.Connection(int(first + 1)).readySent;
}

size_t FewerFrames(World& w, size_t first) {
    return std::min(w.proxy.Connection(int(first)).audioFrames,
                    w.proxy.Connection(int(first + 1)).audioFrames);
}

// Calls `feed` until the proxy has kFrames of audio on the connections `first` and `first + 1`,
// looking a few times a second (the proxy's own waiting copies every record on every event, a
// cost that would land on whichever side waits longer); what passed its deadline, or null.
template <typename Feed>
const char* FeedUntilHeard(World& w, size_t first, Feed feed) {
    const auto start = std::chrono::steady_clock::now();
    while (FewerFrames(w, first) < kFrames) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > kAudioDeadline) return "the proxy did not get the audio within 30 s";
        if (waited > kReadyDeadline && !Ready(w, first))
            return "the proxy did not tell ready within 10 s";
        feed();
    }
    return nullptr;
}

void Sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// CPU seconds per second of audio that reached the proxy on both channels (counted after the
// stop, when the links have sent everything), or what passed its deadline.
bench::SideCost Measure(World& w, size_t first, double cpu0, const char* error) {
    const double cpu = w.own.Seconds() - cpu0;
    const double audio = double(FewerFrames(w, first)) / 50;
    return {audio > 0 ? cpu / audio : cpu, error};
}

bench::SideCost Ours(World& w) {
    const size_t first = w.proxy.ConnectionCount();
    const double cpu0 = w.own.Seconds();
    ASR::ASRProcess session(1);
    session.Start(2, 0, "left", "right", w.proxy.Host(), &NoResult);
    const char* error = FeedUntilHeard(w, first, Sleep);
    session.Stop();
    return Measure(w, first, cpu0, error);
}

bench::SideCost Floor(World& w) {
    const size_t first = w.proxy.ConnectionCount();
    const double cpu0 = w.own.Seconds();
    ASR::ASRXX l(std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(w.proxy.Host())));
    ASR::ASRXX r(std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(w.proxy.Host())));
    l.Open(1, ASR::ASR_CHANNEL_LEFT, "left", &NoResult);
    r.Open(1, ASR::ASR_CHANNEL_RIGHT, "right", &NoResult);
    l.Start();
    r.Start();
    // From the start, as a session's feed thread, at its pace (one 50 ms stereo buffer per 5 ms
    // round): what the links get before the proxy's ready is recorded and dropped, as a
    // session's is.
    const size_t chunk = 800;
    size_t at = 0;
    const char* error = FeedUntilHeard(w, first, [&] {
        for (int round = 0; round < 10; ++round) {
            l.PutData(&w.left[at], chunk * 2);
            r.PutData(&w.right[at], chunk * 2);
            at = (at + chunk) % w.left.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    l.Stop();
    r.Stop();
    l.Close();
    r.Close();
    return Measure(w, first, cpu0, error);
}

// Target 1.3: above the floor's two recognizers (which measure the volumes too) a session only
// reads the device and splits the channels; that may cost at most 30% more.
void SessionOverhead(benchmark::State& state) {
    World& w = TheWorld();
    bench::Paired(
        state, "floor", [&] { return Ours(w); }, [&] { return Floor(w); });
    bench::Target(state, 1.3);
}

}  // namespace

int main(int argc, char** argv) {
    World& w = TheWorld();
    // Both sides' threads on one core, the idlest: spread over whichever cores were free, each
    // run's figures moved by a sixth. The proxy and the drain, started above, stand for the
    // proxy's machine and the client: they go to the other cores, so that the sides' core runs
    // the sides' work alone.
    cpu_set_t others;
    sched_getaffinity(0, sizeof others, &others);
    CPU_CLR(bench::HoldToIdlestCore(), &others);
    for (pid_t helper : w.own.Helpers()) sched_setaffinity(helper, sizeof others, &others);
    // Once each before the runs: the process's first session paid up to half as much again as
    // later ones (what it sets up once), and its floor would find that ready.
    const char* error = Ours(w).error;
    if (!error) error = Floor(w).error;
    if (error) {
        std::fprintf(stderr, "%s\n", error);
        return 1;
    }
    // Four pairs a repetition: a pair whose two halves met the machine at different speeds read
    // anywhere from 0.77 to 1.46, and with two the line moved by 13% from run to run.
    benchmark::RegisterBenchmark("session_overhead/ours", SessionOverhead)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
