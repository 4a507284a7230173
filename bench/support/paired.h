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

// Each iteration calls `ours` and `reference` once, in turn first (so that neither always
// finds the caches as the other left them), timing each with `clock`. Ours' time is the
// iteration's: register the run as FIGURE/ours with UseManualTime(); bytes or items processed
// set on it count for both sides. `kind` is "anchor" or "floor".
template <typename Ours, typename Reference>
void Paired(benchmark::State& state, const std::string& kind, Ours ours, Reference reference,
            Clock clock = Clock::Wall) {
    double referenceSeconds = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        const double t0 = Now(clock);
        if (oursFirst) {
            ours();
            const double t1 = Now(clock);
            reference();
            referenceSeconds += Now(clock) - t1;
            state.SetIterationTime(t1 - t0);
        } else {
            reference();
            const double t1 = Now(clock);
            referenceSeconds += t1 - t0;
            ours();
            state.SetIterationTime(Now(clock) - t1);
        }
        oursFirst = !oursFirst;
    }
    if (state.iterations() > 0)
        state.counters["paired." + kind] = referenceSeconds / double(state.iterations());
}

}  // namespace bench
