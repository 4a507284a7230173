// For benchmarks of code that logs to standard output: the log lines go to /dev/null, while
// std::cout (where Google Benchmark prints its report) keeps the real output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace bench {

class QuietStdout {
public:
    QuietStdout() : m_console("/proc/self/fd/" + std::to_string(::dup(STDOUT_FILENO))) {
        m_ok = m_console && std::freopen("/dev/null", "w", stdout);
        m_own = std::cout.rdbuf(m_console.rdbuf());
    }
    // std::cout goes back to its own buffer before the console closes: the standard streams
    // are flushed again after main returns.
    ~QuietStdout() {
        std::cout.flush();
        std::cout.rdbuf(m_own);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
    bool Ok() const { return m_ok; }

private:
    std::ofstream m_console;
    std::streambuf* m_own = nullptr;
    bool m_ok = false;
};

}  // namespace bench
