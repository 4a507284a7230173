/*
 * Runs a host program in a child process and collects what it reports. The child gets the options'
 * environment with the caller's overrides, and its combined output goes to a file in a temporary
 * folder. After it ends, the output is read back and each "host: key=value" line is parsed into a
 * map. RunCHost and RunQtHost only choose which program runs.
 */
#include "c_host.h"

#include <sys/wait.h>

#include <algorithm>

#include "child_process.h"
#include "temp_dir.h"

namespace lensbaytest {

namespace {

HostRun RunHost(const char* program, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
    testsupport::TempDir dir;
    testsupport::ChildProcess::Options options;
    for (const std::string& e : env) {  // a later entry for a name replaces an earlier one
        // The prefix keeps its '=' so that "DISPLAY=" removes DISPLAY but not DISPLAY_X.
        const std::string name = e.substr(0, e.find('=') + 1);
        auto& v = options.environment;
        // Every entry already holding this name is dropped before the new one is added. An
        // override such as "DISPLAY=" therefore sets the variable empty instead of adding a second
        // DISPLAY.
        v.erase(std::remove_if(
                    v.begin(), v.end(),
                    [&](const std::string& o) { return o.compare(0, name.size(), name) == 0; }),
                v.end());
        options.environment.push_back(e);
    }
    options.outputFile = dir / "output";  // a file: a chatty host never blocks on a full pipe
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    HostRun r;
    const int status = testsupport::ChildProcess(argv, options).Wait();
    // A normal exit gives its code; a signal gives 128 plus its number, e.g. SIGKILL (9) gives
    // 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (testsupport::Exists(dir / "output")) r.output = testsupport::ReadFile(dir / "output");
    // Each search starts at the previous line's newline. A last line with no newline still counts:
    // its end is npos, so substr takes the rest of the output, and then the loop stops.
    for (size_t pos = 0; (pos = r.output.find("host: ", pos)) != std::string::npos;) {
        const size_t end = r.output.find('\n', pos);
        const std::string line = r.output.substr(pos + 6, end - pos - 6);
        const size_t eq = line.find('=');
        // "host: frames=3" stores frames → "3". A text without '=' is skipped, and a repeated key
        // keeps its later value.
        if (eq != std::string::npos) r.host[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        pos = end;
    }
    return r;
}

}  // namespace

HostRun RunCHost(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return RunHost(LENSBAY_C_HOST, args, env);
}

HostRun RunQtHost(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return RunHost(LENSBAY_QT_HOST, args, env);
}

}  // namespace lensbaytest
