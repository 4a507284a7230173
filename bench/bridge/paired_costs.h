// Ours and its reference in turn within one run, as bench::Paired (bench/support/paired.h) times
// them, for sides that measure themselves: the bridge's figures count the CPU of the threads a
// side runs (its own and those it starts, less the helpers that share the process), per second
// of audio the proxy got, which no clock read on the calling thread gives, and each side
// prepares untimed (a link that connects and waits for the proxy's ready).
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace bench {

// What one side measured: its cost in seconds, or why it could not.
struct SideCost {
    double seconds = 0;
    const char* error = nullptr;
};

// Each iteration calls `ours` and `reference` once, in turn first (so that neither always finds
// the machine and its caches as the other left them); each returns its SideCost. Ours' cost is
// the iteration's time: register the run as FIGURE/ours with UseManualTime(). The reference's
// goes to the counter "paired.<kind>" (`kind` "anchor" or "floor") that scripts/bench reads.
// A side's error ends the run, marked failed.
template <typename Ours, typename Reference>
void PairedCosts(benchmark::State& state, const std::string& kind, Ours ours, Reference reference) {
    double referenceSeconds = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        SideCost o, r;
        if (oursFirst) {
            o = ours();
            r = reference();
        } else {
            r = reference();
            o = ours();
        }
        oursFirst = !oursFirst;
        if (o.error || r.error) {
            state.SkipWithError(o.error ? o.error : r.error);
            break;
        }
        state.SetIterationTime(o.seconds);
        referenceSeconds += r.seconds;
    }
    if (state.iterations() > 0)
        state.counters["paired." + kind] = referenceSeconds / double(state.iterations());
}

}  // namespace bench
