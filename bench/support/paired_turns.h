// Ours and its reference in turn within one run, as bench::Paired (paired.h) times them, for a
// figure whose calls need untimed work of their own: a destination removed before a fresh
// copy, a writer drained after a burst. Paired times all its callables do.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace bench {

// Each iteration runs one turn of each side, in turn first (so that neither always finds the
// machine as the other left it). `turn(ours)` does one call of that side with its untimed work
// and returns the seconds of the part it timed, or a negative number when the call failed: the
// run then ends with `failure`. Ours' seconds are the iteration's: register the run as
// FIGURE/ours with UseManualTime(). The reference's go to the counter "paired." + kind, which
// scripts/bench reads as paired.h describes.
template <typename Turn>
void PairedTurns(benchmark::State& state, const std::string& kind, Turn turn, const char* failure) {
    double referenceSeconds = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double oursSeconds = 0;
        for (const bool ours : {oursFirst, !oursFirst}) {
            const double seconds = turn(ours);
            if (seconds < 0) {
                state.SkipWithError(failure);
                return;
            }
            (ours ? oursSeconds : referenceSeconds) += seconds;
        }
        state.SetIterationTime(oursSeconds);
        oursFirst = !oursFirst;
    }
    if (state.iterations() > 0)
        state.counters["paired." + kind] = referenceSeconds / double(state.iterations());
}

}  // namespace bench
