// Ours and its reference timed in turn within one run, call by call. This machine's cores change
// speed from one fraction of a second to the next (it shares its host), so runs of ours and of
// the reference made at different moments differed by up to half, whatever their order: a
// cost measured beside the other side's, moment for moment, meets the same machine and gives a
// ratio that holds from run to run. scripts/bench reads the reference's cost from the counter
// set here ("paired.anchor" or "paired.floor") and prints the usual line.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <type_traits>

namespace bench {

enum class Clock {
    Wall,       // what the caller waits
    ThreadCpu,  // the calling thread's CPU time: only its own work, not the other programs'
};

inline double Now(Clock clock) {
    timespec ts{};
    clock_gettime(clock == Clock::Wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

enum class Side { Ours, Reference };

// Untimed work before a side's call (a file to remove, a folder to empty), when it needs any.
struct NothingFirst {
    void operator()(Side) const {}
};

// What a side that measures itself gives (the CPU of the threads it starts, say): its cost in
// seconds, or why it could not.
struct SideCost {
    double seconds = 0;
    const char* error = nullptr;
};

// A side's own time, where a negative one means it failed for `why`.
inline SideCost CostOrFailure(double seconds, const char* why) {
    return seconds < 0 ? SideCost{0, why} : SideCost{seconds, nullptr};
}

// A call's time by `clock`; a call that returns a double (a floor made of the longer of two
// parts, say) or a SideCost gives its own cost instead.
template <typename Call>
SideCost Timed(Clock clock, Call& call) {
    using Result = decltype(call());
    if constexpr (std::is_same_v<Result, SideCost>) {
        return call();
    } else if constexpr (std::is_same_v<Result, double>) {
        return {call()};
    } else {
        const double t0 = Now(clock);
        call();
        return {Now(clock) - t0};
    }
}

// Each iteration calls `ours` and `reference` once, in turn first (so that neither always
// finds the caches as the other left them), timing each with `clock`. Ours' time is the
// iteration's: register the run as FIGURE/ours with UseManualTime(); bytes or items processed
// set on it count for both sides. `kind` is "anchor" or "floor". `prepare(side)` runs untimed
// before each call. A side's error (a SideCost's, or a call's own SkipWithError) ends the run,
// marked failed. Returns ours' mean seconds per iteration.
template <typename Ours, typename Reference, typename Prepare = NothingFirst>
double Paired(benchmark::State& state, const std::string& kind, Ours ours, Reference reference,
              Clock clock = Clock::Wall, Prepare prepare = {}) {
    auto oursCall = [&] {
        prepare(Side::Ours);
        return Timed(clock, ours);
    };
    auto referenceCall = [&] {
        prepare(Side::Reference);
        return Timed(clock, reference);
    };
    double oursSeconds = 0, referenceSeconds = 0;
    // The first call alternates between runs too: a repetition of one iteration is one pair.
    static bool startWithOurs = true;
    bool oursFirst = startWithOurs;
    startWithOurs = !startWithOurs;
    for (auto _ : state) {
        SideCost o, r;
        if (oursFirst) {
            o = oursCall();
            r = referenceCall();
        } else {
            r = referenceCall();
            o = oursCall();
        }
        oursFirst = !oursFirst;
        if (o.error || r.error) state.SkipWithError(o.error ? o.error : r.error);
        if (state.error_occurred()) break;
        state.SetIterationTime(o.seconds);
        oursSeconds += o.seconds;
        referenceSeconds += r.seconds;
    }
    if (state.iterations() == 0) return 0;
    state.counters["paired." + kind] = referenceSeconds / double(state.iterations());
    return oursSeconds / double(state.iterations());
}

}  // namespace bench
