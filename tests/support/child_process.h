#pragma once
// A program a test runs and watches from outside: its standard output comes through a
// pipe, its end is collected as a wait status.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts argv[0] (a path) with the test's environment; standard input is /dev/null,
    // standard error is shared with the test.
    explicit ChildProcess(const std::vector<std::string>& argv);

    struct Options {
        // "NAME=value" entries added to (or replacing in) the test's environment.
        std::vector<std::string> environment;
        // Standard input is a pipe the test writes with WriteInput and ends with CloseInput.
        bool pipeInput = false;
        // Standard output and standard error both go to this file (appended) instead of the
        // pipe; output() then stays empty.
        std::string outputFile;
    };
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    // Kills and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Reads standard output until a whole line beginning with `prefix` has arrived and
    // returns it; empty when the output ends first.
    std::string WaitForLine(const std::string& prefix);
    void Signal(int sig);
    // Standard input (Options::pipeInput): false when the child no longer reads it.
    bool WriteInput(const std::string& bytes);
    void CloseInput();
    // Whether the child has ended (reaped by Wait or by this call); the status then in
    // *status.
    bool Ended(int* status = nullptr);
    // Waits for the end (a child still running after a minute is killed, so a hang fails
    // the test instead of stopping it), reads the rest of its output and returns the wait
    // status.
    int Wait();
    // Everything read from standard output so far.
    const std::string& output() const { return m_output; }

private:
    bool ReadSome();

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    bool m_ended = false;
    int m_status = 0;
    std::string m_output;
    size_t m_scanned = 0;
};

}  // namespace testsupport
