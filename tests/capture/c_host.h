// The C host (lensbay_c_host.c) in a process of its own, so that nothing the test process has
// loaded takes part, and its "host: key=value" report.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lensbaytest {

struct HostRun {
    int status = -1;  // exit code, or 128 + signal (a host still running after a minute is killed)
    std::string output;                       // standard output and error
    std::map<std::string, std::string> host;  // the "host: key=value" lines
};

// Runs the C host with `args` (the library path first) and the test's environment with the
// "NAME=value" entries of `env` put in (a later entry for a name wins).
HostRun RunCHost(const std::vector<std::string>& args, const std::vector<std::string>& env);
// The same with the Qt 6 host (lensbay_qt_host.cpp).
HostRun RunQtHost(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace lensbaytest
