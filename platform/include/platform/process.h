#pragma once
// Processes: find by program file name, end, start. Names and command lines are UTF-8.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Every process whose program file has this base name (exact, case-sensitive, no path),
// taken from /proc/<pid>/exe; a program file replaced while it runs still counts.
// Processes whose program cannot be read (other users') are not seen.
std::vector<pid_t> FindProcessesByName(const std::string& exeName);

enum class EndResult {
    Ended,     // every process is gone (also when there was none)
    TimedOut,  // a process was still there when the time ran out
    Failed,    // a process could not be ended (no right to signal it)
};

// Ends the processes with SIGKILL and waits for all of them at most timeoutMs.
// A process is only signalled after its program name was checked again through its pidfd,
// so a recycled pid is never hit. An empty expectedName skips that check. The calling
// process itself is never ended.
EndResult EndProcesses(const std::vector<pid_t>& pids, const std::string& expectedName,
                       int timeoutMs);

// How EndProcesses waits for the pidfds to report the end: true when all ended in time.
// SIGKILL does not time out in practice, so tests put a waiter of their own here; an
// empty function restores the real one.
using ExitWaiter = std::function<bool(const std::vector<int>& pidfds, int timeoutMs)>;
void SetExitWaiter(ExitWaiter waiter);

// CommandLineToArgvW rules: the program name ends at the next blank or runs to the next
// quote; in the arguments 2n backslashes before a quote give n backslashes, 2n+1 give n
// and a literal quote, "" inside quotes gives a quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// How a detached program starts besides its arguments.
struct SpawnOptions {
    std::string dir;           // its working folder ("" keeps the caller's)
    bool newSession = false;   // a session of its own, away from the caller's terminal
    bool nullStreams = false;  // standard input, output and error on /dev/null
};

// Starts argv[0] (searched in PATH when it has no "/") with the given arguments, the
// caller's environment and (unless the options say otherwise) folder and standard streams,
// no shell and no inherited descriptors beyond 0-2. Returns 0 or the errno value; the child
// is reaped in the background.
int SpawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace platform
