// CPU time of the threads a benchmark's own side runs, apart from helpers that share its process
// (a loopback proxy, a pipe drain): process CPU time would add their work, which varies with
// how the proxy's reads happen to batch, to both sides' figures.
#pragma once

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

namespace bench {

class OwnCpu {
public:
    // The threads running now, apart from the calling one, are helpers: left out.
    OwnCpu() {
        const pid_t self = static_cast<pid_t>(gettid());
        for (pid_t tid : Threads())
            if (tid != self) m_helpers.insert(tid);
    }

    // Every thread's CPU now, apart from the helpers', for Since.
    std::map<pid_t, double> Now() const {
        std::map<pid_t, double> cpu;
        for (pid_t tid : Threads())
            if (!m_helpers.count(tid)) cpu[tid] = ThreadSeconds(tid);
        return cpu;
    }

    // The CPU seconds the side's threads used since `then`, counting threads started since
    // from zero. A thread that ended in between is lost: read before the side joins its threads.
    double Since(const std::map<pid_t, double>& then) const {
        double total = 0;
        for (const auto& [tid, seconds] : Now()) {
            auto before = then.find(tid);
            total += seconds - (before == then.end() ? 0 : before->second);
        }
        return total;
    }

private:
    static std::set<pid_t> Threads() {
        std::set<pid_t> tids;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
            closedir(d);
        }
        return tids;
    }

    // Linux's CPU clock of any thread of the process, by its id (the form the kernel gives
    // pthread_getcpuclockid); 0 for a thread that has ended.
    static double ThreadSeconds(pid_t tid) {
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        timespec ts{};
        if (clock_gettime(clock, &ts) != 0) return 0;
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }

    std::set<pid_t> m_helpers;
};

}  // namespace bench
