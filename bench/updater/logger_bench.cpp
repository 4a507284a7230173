// The logger against the asynchronous logger a user would otherwise pick: spdlog's async
// logger with its default queue, writing the same line (header included) to the console and
// to a file flushed after every line, as ours does. Two figures: what one logging call costs
// its caller while the writer is busy, and how many lines per second reach the file.
// Run through scripts/bench: both write every line to standard output too.
// The two sides take turns within one run, a burst each, so that they meet the machine moment
// for moment; and each side's caller runs on one core and its writer on another, the same two
// cores for both sides (the two idlest when the program starts). Left to the scheduler, a
// writer on its caller's core or on another moved the figures by up to half between
// repetitions (writer lines 0.55 to 0.89 of spdlog's time in one run). Writer lines still
// read about 0.55 in some whole runs and 0.62 to 0.67 in others, as the writers' core was
// fast or slow that run (ours 3.7 against 5.1 us a line): ours' writer formats and converts
// more per line than spdlog's and slows more with its core.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/paired.h"
#include "platform/text.h"
#include "updater/update_logger.h"

namespace {

std::string g_dir;
// Calls per timed burst; the writer drains between bursts. Fewer than spdlog's queue holds
// (8192), so neither side meets a full queue: what each does then (spdlog waits, ours takes
// more entries) is not part of the figure.
constexpr int kBurst = 1000;
constexpr int kLines = 20000;  // lines per timed run of the writer
constexpr auto kDrainDeadline = std::chrono::seconds(10);

const std::wstring kName = L"package.zip";
const std::string kNameUtf8 = "package.zip";

// Counts what a writer has written, and waits (with a deadline) for a number of lines. While
// held, the writer stays in the line it is writing (see CallWhileWriting).
struct Written {
    std::atomic<int64_t> lines{0};
    std::atomic<bool> held{false};

    // Called on the writer thread for every line written.
    void Wrote() {
        lines.fetch_add(1, std::memory_order_relaxed);
        while (held.load(std::memory_order_acquire)) std::this_thread::yield();
    }

    bool WaitFor(int64_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + kDrainDeadline;
        while (lines.load(std::memory_order_relaxed) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

struct Ours {
    std::shared_ptr<UpdateLogger> logger = std::make_shared<UpdateLogger>();
    Written written;

    Ours() {
        logger->OpenLogFile(platform::Utf8ToWide(g_dir + "/ours.log"));
        logger->AddSink(L"count",
                        [this](std::shared_ptr<const LoggerLogInfo>) { written.Wrote(); });
    }
    void Log(int i) { logger->LogInfo(L"downloading %s: %d of %d bytes", kName, i, 1 << 20); }
};

// Called on spdlog's single worker thread, after the console and file sinks.
class CountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit CountingSink(Written& written) : m_written(written) {}

protected:
    void sink_it_(const spdlog::details::log_msg&) override { m_written.Wrote(); }
    void flush_() override {}

private:
    Written& m_written;
};

// Ours flushes standard output once per batch of lines; the anchor leaves it to stdio's
// buffer, which favours the anchor.
class ConsoleSink : public spdlog::sinks::stdout_sink_st {
public:
    void flush() override {}
};

struct Anchor {
    Written written;
    std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(spdlog::details::default_async_q_size, 1);
    std::shared_ptr<spdlog::async_logger> logger;

    Anchor() {
        // Ours' header: month-day time.millis, thread id, level in five characters.
        const std::string pattern = "%m-%d %H:%M:%S.%e  %t  [Info ]  %v";
        auto console = std::make_shared<ConsoleSink>();
        console->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            pattern, spdlog::pattern_time_type::local, "\n"));
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_st>(g_dir + "/anchor.log",
                                                                        /*truncate=*/true);
        file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            pattern, spdlog::pattern_time_type::local, "\r\n"));
        spdlog::sink_ptr sinks[] = {console, file, std::make_shared<CountingSink>(written)};
        logger = std::make_shared<spdlog::async_logger>("anchor", std::begin(sinks),
                                                        std::end(sinks), pool);
        logger->flush_on(spdlog::level::info);  // the file is flushed after every line
    }
    void Log(int i) { logger->info("downloading {}: {} of {} bytes", kNameUtf8, i, 1 << 20); }
};

// The callers' core and the writers' core.
struct Cores {
    int caller;
    int writer;
};

const Cores kCores = [] {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    const std::vector<int> idlest = bench::IdlestCores(allowed);
    return Cores{idlest[0], idlest.size() > 1 ? idlest[1] : idlest[0]};
}();

// Both loggers, built before a figure's loop and kept through it; each drains between uses.
struct Loggers {
    Ours ours;
    Anchor anchor;
    int64_t oursPushed = 0;
    int64_t anchorPushed = 0;
};

// The writer threads start with the loggers and take the affinity of the thread that starts
// them: the writers' core; the calling thread then goes to the callers' core.
std::unique_ptr<Loggers> BuildLoggers() {
    bench::HoldTo(kCores.writer);
    auto both = std::make_unique<Loggers>();
    bench::HoldTo(kCores.caller);
    return both;
}

// What a burst's time is: its calls alone, the writer held in the first line it takes until
// the last call returns; or from the first call until the writer has written the last line.
enum class Timed { Calls, UntilWritten };

// `lines` calls of one logger, then a wait until its writer has written them. Returns the
// seconds on `clock` that `timed` says, or a negative number when the writer fell behind by
// the deadline.
template <typename Logger>
double Burst(Logger& logger, int64_t& pushed, int lines, bench::Clock clock, Timed timed) {
    logger.written.held.store(timed == Timed::Calls, std::memory_order_release);
    const double t0 = bench::Now(clock);
    for (int i = 0; i < lines; ++i) logger.Log(i);
    const double called = bench::Now(clock);
    logger.written.held.store(false, std::memory_order_release);
    pushed += lines;
    if (!logger.written.WaitFor(pushed)) return -1;
    return (timed == Timed::UntilWritten ? bench::Now(clock) : called) - t0;
}

// One burst of ours and one of the anchor per iteration, in turn first, each followed by its
// drain: the two sides meet the machine moment for moment (as separate runs made minutes
// apart, the call figure moved by half between whole runs).
void PairedBursts(benchmark::State& state, int lines, bench::Clock clock, Timed timed) {
    const std::unique_ptr<Loggers> built = BuildLoggers();
    Loggers& both = *built;
    // One untimed burst each first: ours' queue grows to a burst's entries in its first one,
    // and the first repetition of a run read up to 15 % above the others.
    if (Burst(both.ours, both.oursPushed, lines, clock, timed) < 0 ||
        Burst(both.anchor, both.anchorPushed, lines, clock, timed) < 0) {
        state.SkipWithError("the writer fell behind by 10 s");
        return;
    }
    auto burst = [&](auto& logger, int64_t& pushed) {
        return bench::CostOrFailure(Burst(logger, pushed, lines, clock, timed),
                                    "the writer fell behind by 10 s");
    };
    bench::Paired(
        state, "anchor", [&] { return burst(both.ours, both.oursPushed); },
        [&] { return burst(both.anchor, both.anchorPushed); });
    state.SetItemsProcessed(state.iterations() * lines);
}

// The caller's cost: bursts of calls, timed while the writer is busy with the same burst: it
// takes the burst's first line and is held in that line until the last call has returned,
// then catches up untimed. Left to run beside the calls, the writer took the queue's lock and
// its lines from the caller's core once per line in spdlog (one entry at a time) and once
// per batch in ours, so the anchor's cost followed the speed of the writer's core at the
// moment: a busy loop on that core took it from 318 to 264 ns and the ratio from 0.61 to
// 0.72; held, the ratio read 1.03 and 1.06 in the same pair of runs. Timed in the calling
// thread's CPU time: on a busy machine the wall clock mostly measures the other programs.
// Target 1.2: both calls read the clock and the thread id, format, and copy the text into a
// reused queue entry under one lock; neither allocates. What differs is the formatting: ours
// is Windows-style printf into wide characters, spdlog's "{}" into narrow ones, and fmt takes
// about 1.2 times as long for this message the first way (about 90 against 75 ns alone, on an
// 8-core EPYC).
void CallWhileWriting(benchmark::State& state) {
    PairedBursts(state, kBurst, bench::Clock::ThreadCpu, Timed::Calls);
    bench::Target(state, 1.2);
}

// From the first call of a burst until the writer has written its last line.
// Target 1.5: ours converts each wide line twice (UTF-8 for the console, UTF-16LE for the
// file) where spdlog writes its UTF-8 buffer as it is; half again is the most that may cost.
void WriterLines(benchmark::State& state) {
    PairedBursts(state, kLines, bench::Clock::Wall, Timed::UntilWritten);
    bench::Target(state, 1.5);
}

}  // namespace

// Fixed iteration counts: the untimed drains between bursts would otherwise multiply a
// repetition's length while the timer gathers its half second.
BENCHMARK(CallWhileWriting)
    ->Name("logger_call_while_writing/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(200);
BENCHMARK(WriterLines)
    ->Name("logger_writer_lines/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-log-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    g_dir = tmpl;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink((g_dir + "/ours.log").c_str());
    unlink((g_dir + "/anchor.log").c_str());
    rmdir(g_dir.c_str());
    return 0;
}
