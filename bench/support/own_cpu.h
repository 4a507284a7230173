// CPU time of the threads a benchmark's own side runs, apart from helpers that share its process
// (a loopback proxy, a pipe drain): process CPU time would add their work, which varies with
// how the proxy's reads happen to batch, to both sides' figures.
#pragma once

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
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

    // The process's CPU seconds so far, less the helpers'. The process's clock keeps the time
    // of threads that have ended, so the side may join its threads before reading.
    double Seconds() const {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        double total = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
        for (pid_t tid : m_helpers) total -= ThreadSeconds(tid);
        return total;
    }

    // The threads left out, by id.
    const std::set<pid_t>& Helpers() const { return m_helpers; }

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
    // pthread_getcpuclockid); 0 for a thread that has ended. A helper must outlive the side's
    // readings: its time would otherwise count for the side once it ended.
    static double ThreadSeconds(pid_t tid) {
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        timespec ts{};
        if (clock_gettime(clock, &ts) != 0) return 0;
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }

    std::set<pid_t> m_helpers;
};

}  // namespace bench
