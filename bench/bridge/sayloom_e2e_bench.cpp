// The real program end to end: a copy of Sayloom on one core, in PCM mode, the test proxy on
// loopback. Every channel carries a sample counter that the proxy reads back from each frame it
// receives. Two sources: the multichannel card's file driver (micType 1, one input per channel,
// 30 ms periods) and ordinary recording devices (micType 2: waveIn file devices, two channels
// each, 3200-byte buffers of 50 ms).
//
// - latency: for each frame, its receipt minus the moment the device had delivered its last
//   sample (the device's start plus that sample's position). The start is not seen from
//   outside, so it is taken from the frame that came soonest (of the card's, of each recording
//   device's: they start one after another): the figure is the p99 above that best frame at 8
//   channels. Most of it is the devices' own fixed cycle, the same however fast the program:
//   - the card delivers 30 ms periods and a session takes 1280 bytes (40 ms) from it at a
//     time, so reads come 60, 30 and 30 ms apart and their frames had waited 40 and 20, 30 and
//     10, 20 and 0 ms for the read (measured: exactly this cycle, plus the program's delay);
//   - a recording device hands over 50 ms buffers, cut into 20 ms frames: its frames had
//     waited 40, 20 and 0, then 30 and 10 ms for their buffer.
//   What is the program's on top of that cycle is the time from a delivery to the proxy's
//   receipt, the same for every frame of one read: 8 channels' work on one core (driver
//   thread, feed threads, recognition threads with their MP3 encoding, link threads), about
//   2 ms of CPU per read at today's cpu_ms, and the wake-ups between them, which wait for
//   whatever else runs on that core. Measured on top of the cycle (medians of five p99s):
//   0.7 to 1.5 ms at load 5 on 8 cores; 1.0 to 5.1 ms at loads 8 to 16, when no core was idle.
//   Budgets, card and recording devices alike: 50 ms, the 40 ms cycle, 5 ms for the program's
//   work (two and a half times its work per read) and 5 ms for sharing its one core with the
//   machine's other work.
//   Further figure of the card run: cpu_ms, the program's CPU time per second of audio and
//   channel, within today's 10 ms (measured before frames were woken on arrival, when the
//   threads polled).
// - 64 channels' share of one core: the program's CPU time per second of audio with 64 card
//   channels (its most) on one core, in ms (1000: the whole core). 64 is the program's own
//   maximum, so a count of channels cannot show headroom; the share does. Budget 500 ms: the
//   program shares the machine's cores with the client's video and the operating system, and
//   at half a core 64 channels still keep up with room for the rest (measured outside at 33 to
//   37 %, so a regression of a third misses). How many channels kept real time (64, or the
//   most found by halving when 64 fail) is printed as information.
//
// The crosstalk library beside the copy is the pass-through build, so that the counters reach
// the proxy unchanged (the gating stand-in silences channels by design).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/figure.h"
#include "../support/idle_cores.h"
#include "platform/text.h"
#include "temp_dir.h"
#include "test_proxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
// The window opens this long after every channel's first frame reached the proxy: the frames
// the ring held while the links connected come in a burst and are not the pipeline's delay.
constexpr double kSettleSeconds = 0.5;
// 8 channels send 400 frames a second: 5 s give 2,000 frames to each p99.
constexpr double kLatencyWindowSeconds = 5.0;
// Keeping pace needs no p99: a shorter look at every channel's counter does.
constexpr double kPaceWindowSeconds = 1.5;
// The 64-channel run's window: its CPU share is read from the kernel's 10 ms ticks, and a
// longer window averages over a busy machine's bursts (1.5 s moved the share by a half).
constexpr double kShareWindowSeconds = 4.0;
// How long the program may take to start streaming on every channel.
constexpr int kStreamingDeadlineMs = 20000;

enum class Source { kCard, kWaveIn };

void WriteCounterWav(const std::string& path, int channels) {
    const uint32_t frames = 32768 * 5;  // a whole number of counter turns: the loop is seamless
    const uint32_t bytes = frames * uint32_t(channels) * 2;
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(uint16_t(channels));
    u32(kRate);
    u32(uint32_t(kRate * channels * 2));
    u16(uint16_t(channels * 2));
    u16(16);
    h += "data";
    u32(bytes);
    std::vector<int16_t> samples(size_t(frames) * size_t(channels));
    for (uint32_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples[size_t(i) * channels + c] = int16_t(i & 0x7fff);
    std::ofstream f(path, std::ios::binary);
    f << h;
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
}

int Listen(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Accept(int listener, int timeoutMs) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Held while a run copies its program and while one starts it.
std::mutex& SpawnLock() {
    static std::mutex lock;
    return lock;
}

struct RunResult {
    bool ok = false;
    std::string why;
    bool realTime = false;
    double p99Ms = 0;
    double cpuMs = 0;  // per second of audio and channel
};

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// User and system time of process `pid` so far, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(line.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Where the programs of one run go: each on a core of its own, the idlest this process may use
// (a core that every benchmark of a busy machine picks by number is seldom free), and the proxy
// and the other threads of this process on the remaining ones, so that the measuring peer takes
// no time from what it measures.
struct Placement {
    cpu_set_t all;
    std::vector<int> program;
    cpu_set_t others;
};

Placement Place(int programs) {
    Placement p;
    sched_getaffinity(0, sizeof p.all, &p.all);
    const std::vector<int> idlest = bench::IdlestCores(p.all);
    for (int i = 0; i < programs; ++i) p.program.push_back(idlest[size_t(i) % idlest.size()]);
    p.others = p.all;
    for (int c : p.program) CPU_CLR(c, &p.others);
    if (CPU_COUNT(&p.others) == 0) p.others = p.all;
    return p;
}

// One run of the program at `channels` channels of `source`, measured over `windowSeconds`, on
// program core `slot` of `placement`.
RunResult RunProgram(int channels, Source source, double windowSeconds, const Placement& placement,
                     int slot = 0) {
    RunResult r;
    char pattern[] = "/tmp/sayloom-bench-XXXXXX";
    if (!mkdtemp(pattern)) return r;
    const std::string dir = pattern;
    for (const char* sub : {"bin", "home", "run", "audio", "tmp"})
        fs::create_directories(dir + "/" + sub);
    {
        // The run beside must not start its program while this copy is open for writing: the
        // copy's descriptor is not closed on exec, so that program would hold it, and this one
        // could not start (ETXTBSY) while the other ran.
        std::lock_guard<std::mutex> g(SpawnLock());
        testsupport::CopyProgramWithLibraries(SAYLOOM_PROGRAM, dir + "/bin");
        fs::copy_file(std::string(SAYLOOM_LIBRARY_DIR) + "/libBrevlinPassThrough.so",
                      dir + "/bin/libBrevlin.so", fs::copy_options::overwrite_existing);
    }
    std::string ini = "[采集设备]\n音频压缩=0\n";
    std::string device;
    if (source == Source::kCard) {
        WriteCounterWav(dir + "/counter.wav", channels);
        ini += "[防串音设置]\n麦克风数量=" + std::to_string(channels) + "\n";
        device = "SAYLOOM_ASIO=file:" + dir + "/counter.wav";
    } else {
        device = "SAYLOOM_WAVEIN=file:";
        for (int d = 0; d < channels / 2; ++d) {
            const std::string name = "w" + std::to_string(d);
            WriteCounterWav(dir + "/" + name + ".wav", 2);
            device += (d ? "," : "") + dir + "/" + name + ".wav";
            ini += "[" + name + "]\n声道类型=2\n左声道角色=L" + std::to_string(d) +
                   "\n右声道角色=R" + std::to_string(d) + "\n";
        }
    }
    std::ofstream(dir + "/mic.ini") << platform::Utf8ToAnsi(ini);

    // The proxy's thread inherits this.
    sched_setaffinity(0, sizeof placement.others, &placement.others);

    testsupport::ProxyScript script;
    script.decodeAudio = false;  // only the frames' arrival and last sample are read
    testsupport::TestProxy proxy(script);
    // Which links have sent audio: the window opens once all have.
    std::mutex streamingLock;
    std::set<int> streaming;
    proxy.SetObserver([&](int id, const testsupport::ProxyMessage& m) {
        if (!m.binary) return;
        std::lock_guard<std::mutex> g(streamingLock);
        streaming.insert(id);
    });
    const int commandListener = Listen(dir + "/run/bench-cmd");
    const int messageListener = Listen(dir + "/run/bench-msg");

    const std::string doc =
        R"({"pipeName":{"sendPipe":"bench-cmd","receivePipe":"bench-msg"},"author":{"app_id":"b"},)"
        R"("micConfigPath":")" +
        dir + R"(/mic.ini","audioPath":")" + dir + R"(/audio","ipHost":")" + proxy.Host() +
        R"(","micType":)" + (source == Source::kCard ? "1" : "2") + "}";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const std::string& s :
         {"HOME=" + dir + "/home", "XDG_RUNTIME_DIR=" + dir + "/run", "TMPDIR=" + dir + "/tmp",
          device, std::string("SAYLOOM_TIME_SCALE=1"),
          std::string("SAYLOOM_COM_TEMPLATE=/nonexistent/ttySAYLOOM%d"),
          std::string("XDG_DOCUMENTS_DIR=")})
        env.push_back(s);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = dir + "/bin/Sayloom";
    std::string arg = doc;
    char* argv[] = {program.data(), arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int input[2];
    pipe2(input, O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    bench::HoldTo(placement.program[size_t(slot)]);
    pid_t pid = -1;
    int rc;
    {
        std::lock_guard<std::mutex> g(SpawnLock());
        rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    }
    sched_setaffinity(0, sizeof placement.others, &placement.others);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);

    int command = -1, message = -1;
    std::atomic<bool> stop{false};
    std::thread drain;
    if (rc == 0) {
        command = Accept(commandListener, 20000);
        message = Accept(messageListener, 10000);
    }
    bool streams = false;
    if (command >= 0 && message >= 0) {
        // Volume messages must be read, as a client does.
        drain = std::thread([&] {
            char buf[65536];
            while (!stop && read(message, buf, sizeof buf) > 0) {
            }
        });
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::milliseconds(kStreamingDeadlineMs);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(streamingLock);
                streams = streaming.size() >= size_t(channels);
            }
            if (streams || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!streams) r.why = "not every channel streamed within the deadline";
    }
    if (streams) {
        const auto start = Clock::now();
        const auto windowBegin = start + std::chrono::duration<double>(kSettleSeconds);
        const auto windowEnd = windowBegin + std::chrono::duration<double>(windowSeconds);
        std::this_thread::sleep_until(windowBegin);
        const double cpuBegin = CpuSeconds(pid);
        std::this_thread::sleep_until(windowEnd);
        r.cpuMs = 1000 * (CpuSeconds(pid) - cpuBegin) / windowSeconds / channels;
        // Frames stamped before the window closed are all recorded by now.
        std::this_thread::sleep_until(windowEnd + std::chrono::milliseconds(100));

        const std::vector<testsupport::ProxyConnection> cs = proxy.Connections();
        std::vector<double> offsets;  // receipt minus the last sample's position, seconds
        bool continuous = cs.size() == size_t(channels);
        if (!continuous)
            r.why = std::to_string(cs.size()) + " links of " + std::to_string(channels);
        for (const auto& c : cs) {
            int64_t k = -1;
            std::vector<double> own;          // this link's offsets
            std::vector<double> early, late;  // those of the window's first and last thirds
            for (const auto& m : c.messages) {
                if (!m.binary || m.payload.size() < 2) continue;
                int16_t v;
                std::memcpy(&v, m.payload.data() + m.payload.size() - 2, 2);
                const int64_t samples = int64_t(m.payload.size() / 2);
                if (k < 0) {
                    k = v;
                } else {
                    const int64_t step = (int64_t(v) - k) & 0x7fff;
                    if (m.received >= windowBegin && m.received < windowEnd && step != samples)
                        continuous = false;
                    k += step;
                }
                if (m.received < windowBegin || m.received >= windowEnd) continue;
                const double t = std::chrono::duration<double>(m.received - start).count();
                own.push_back(t - double(k + 1) / kRate);
                const double into = std::chrono::duration<double>(m.received - windowBegin).count();
                if (into < windowSeconds / 3) early.push_back(own.back());
                if (into >= windowSeconds * 2 / 3) late.push_back(own.back());
            }
            if (source == Source::kWaveIn && !own.empty()) {
                // Every recording device starts on its own: its frames are measured from its
                // own soonest one.
                const double best = *std::min_element(own.begin(), own.end());
                for (double& o : own) o -= best;
            }
            offsets.insert(offsets.end(), own.begin(), own.end());
            // Keeping pace: from the first third of the window to the last, the counter kept
            // within 5 % of the clock, i.e. the typical delay grew by no more than 5 % of the
            // time between the thirds (medians: the spread of single frames is not lag).
            if (early.empty() || late.empty() ||
                Median(late) - Median(early) > 0.05 * windowSeconds * 2 / 3)
                continuous = false;
        }
        if (!offsets.empty()) {
            const double best = *std::min_element(offsets.begin(), offsets.end());
            for (double& o : offsets) o -= best;
            std::sort(offsets.begin(), offsets.end());
            r.p99Ms = 1000.0 * offsets[std::min(offsets.size() - 1, offsets.size() * 99 / 100)];
        }
        r.realTime = continuous;
        r.ok = !offsets.empty();
    } else if (r.why.empty()) {
        r.why = rc != 0 ? std::string("the program did not start: ") + std::strerror(rc)
                        : "the program did not connect its pipes";
    }
    if (command >= 0) {
        const std::string close = R"({"commnadType":0}$)";
        // A program that has died already must not take this process with it (SIGPIPE).
        (void)!send(command, close.data(), close.size(), MSG_NOSIGNAL);
    }
    if (pid > 0) {
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    stop = true;
    if (message >= 0) shutdown(message, SHUT_RDWR);
    if (drain.joinable()) drain.join();
    for (int fd : {command, message, commandListener, messageListener, input[1]})
        if (fd >= 0) close(fd);
    proxy.Stop();
    fs::remove_all(dir);
    sched_setaffinity(0, sizeof placement.all, &placement.all);
    return r;
}

// A latency run of `source` at 8 channels. The card's and the recording devices' runs are made
// side by side, each on a core of its own (the window that gives a stable p99 is long): the one
// not asked for waits here for its own benchmark.
RunResult LatencyRun(Source source) {
    static std::map<Source, std::deque<RunResult>> waiting;
    std::deque<RunResult>& mine = waiting[source];
    if (!mine.empty()) {
        const RunResult r = mine.front();
        mine.pop_front();
        return r;
    }
    const Source other = source == Source::kCard ? Source::kWaveIn : Source::kCard;
    RunResult beside;
    const Placement placement = Place(2);
    std::thread t([&] { beside = RunProgram(8, other, kLatencyWindowSeconds, placement, 1); });
    const RunResult r = RunProgram(8, source, kLatencyWindowSeconds, placement, 0);
    t.join();
    waiting[other].push_back(beside);
    return r;
}

// `budgetMs` for the p99; the card's run also gives the CPU figure.
void Latency(benchmark::State& state, Source source, double budgetMs) {
    for (auto _ : state) {
        const RunResult r = LatencyRun(source);
        if (!r.ok) {
            state.SkipWithError(("no frames: " + r.why).c_str());
            return;
        }
        state.SetIterationTime(r.p99Ms / 1000.0);
        bench::Budget(state, budgetMs);
        bench::Target(state, 1.0);
        if (source == Source::kCard) bench::SubFigure(state, "cpu_ms", r.cpuMs, 1.0, 10.0);
        state.counters["real_time_kept"] = r.realTime ? 1 : 0;
    }
}

// The share of one core that 64 channels take, and, as information, the most channels kept in
// real time: 64 when that run keeps up, else the most of these steps found by halving below
// 64: 32, then 48 or 16 (and 8 after 16 failed).
void CoreShare(benchmark::State& state) {
    static const int kSteps[] = {8, 16, 32, 48, 64};
    int best = 0;
    for (auto _ : state) {
        const RunResult full = RunProgram(64, Source::kCard, kShareWindowSeconds, Place(1));
        if (!full.ok) {
            state.SkipWithError(("no frames at 64 channels: " + full.why).c_str());
            return;
        }
        state.SetIterationTime(full.cpuMs * 64 / 1000.0);  // seconds of CPU per second
        // kSteps[low] and below are known to keep up (low -1: none yet); above high, not.
        int low = full.realTime ? int(std::size(kSteps)) - 1 : -1;
        int high = int(std::size(kSteps)) - (full.realTime ? 1 : 2);
        for (int at = (std::max(low, 0) + high + 1) / 2; low < high;
             at = (std::max(low, 0) + high + 1) / 2) {
            const RunResult r = RunProgram(kSteps[at], Source::kCard, kPaceWindowSeconds, Place(1));
            if (r.ok && r.realTime)
                low = at;
            else
                high = at - 1;
        }
        best = low < 0 ? 0 : kSteps[low];
    }
    bench::Budget(state, 500);
    bench::Target(state, 1.0);
    state.counters["realtime_channels"] = best;
}

}  // namespace

BENCHMARK_CAPTURE(Latency, card, Source::kCard, 50.0)
    ->Name("sayloom_e2e_p99_latency_8ch/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Latency, wavein, Source::kWaveIn, 50.0)
    ->Name("sayloom_e2e_wavein_p99_latency_8ch/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CoreShare)
    ->Name("sayloom_e2e_64ch_core_share/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
