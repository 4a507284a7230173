// How a benchmark says what its figure is judged by. scripts/bench pairs the runs named
// FIGURE/ours with FIGURE/anchor (what a user would otherwise run) or FIGURE/floor (work ours
// cannot avoid), or with a fixed budget, and prints a cost ratio (below 1: ours is ahead)
// against the target set here. A figure's cost is its run's real time per iteration (in the
// run's Unit), or the inverse of its bytes_per_second or items_per_second when it has one.
// A figure without a target is reported as an error; other counters of the ours run are
// printed as information, not judged.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace bench {

// The most the figure's cost ratio (ours over its reference, in time, or the inverse of
// throughput) may be. Set on the "ours" run.
inline void Target(benchmark::State& state, double maxRatio) {
    state.counters["target"] = maxRatio;
}

// A fixed allowance in the figure's unit, for a figure with no run to compare with: a time in
// the run's Unit, or for a throughput figure the least bytes (items) per second. When given,
// the figure is judged by it even if an anchor or floor run exists.
inline void Budget(benchmark::State& state, double allowance) {
    state.counters["budget"] = allowance;
}

// A further figure of the same run: a cost (a time or a size; smaller is better) reported as
// FIGURE/NAME, whose unit is NAME's part after its last "_" ("p99_ms": ms). It is compared with the
// counter of the same NAME on the anchor or floor run, or with `budget` when that is given (> 0),
// and judged against `maxRatio`.
inline void SubFigure(benchmark::State& state, const std::string& name, double cost,
                      double maxRatio, double budget = 0) {
    state.counters["fig." + name] = cost;
    state.counters["target." + name] = maxRatio;
    if (budget > 0) state.counters["budget." + name] = budget;
}

// The same counter on the anchor or floor run.
inline void SubFigureReference(benchmark::State& state, const std::string& name, double cost) {
    state.counters["fig." + name] = cost;
}

}  // namespace bench
