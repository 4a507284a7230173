// Which cores to hold a benchmark to: those this process may use, the idlest first, by the
// kernel's idle time per core over a fifth of a second. On a machine shared with other work a
// core that someone else keeps busy slows whatever runs on it, and a side with more threads and
// more kernel work (ours) more than a plain loop (its floor): held to whichever core it started
// on, the same benchmark's ratio moved with that core's load from run to run.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Idle time of every core so far, in clock ticks, by core number.
inline std::map<int, long long> IdleTicks() {
    std::map<int, long long> idle;
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !isdigit(line[3])) continue;
        std::istringstream fields(line.substr(3));
        int core = 0;
        long long user, nice, system, idleTicks, iowait;
        if (fields >> core >> user >> nice >> system >> idleTicks >> iowait)
            idle[core] = idleTicks + iowait;
    }
    return idle;
}

// The cores in `allowed`, the idlest first.
inline std::vector<int> IdlestCores(const cpu_set_t& allowed) {
    const std::map<int, long long> before = IdleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::map<int, long long> after = IdleTicks();
    std::vector<std::pair<long long, int>> idlest;  // minus idle ticks, core
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed)) continue;
        const auto b = before.find(c), a = after.find(c);
        const long long idle = a != after.end() && b != before.end() ? a->second - b->second : 0;
        idlest.emplace_back(-idle, c);
    }
    std::stable_sort(idlest.begin(), idlest.end());
    std::vector<int> cores;
    for (const auto& [minusIdle, core] : idlest) cores.push_back(core);
    return cores;
}

// Holds the calling thread, and every thread and process it starts later, to `core`.
inline void HoldTo(int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Holds the calling thread, and every thread and process it starts later, to the idlest core it
// may use. Both sides of a figure then run on one core: left to the scheduler, a single-thread
// figure moved between this machine's cores, which differ in speed, and its repetitions came
// out either fast or up to twice as slow, so that the medians of ours and of the reference
// flipped the verdict from run to run. Returns the core.
inline int HoldToIdlestCore() {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    const int core = IdlestCores(allowed).front();
    HoldTo(core);
    return core;
}

}  // namespace bench
