// The client's side of a named pipe, as the bridge's tests play it: listens on the pipe's
// socket, accepts connections, removes the socket file when it goes.
#pragma once

#include <chrono>
#include <string>

#include "platform/fd.h"

namespace testsupport {

// A pipe name no other test uses at the same time.
std::string UniquePipeName(const std::string& stem);

class PipeListener {
public:
    // Listens on pipe `name` (platform::PipePath); aborts the test program when it cannot.
    explicit PipeListener(std::string name);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    const std::string& name() const { return m_name; }
    const std::string& path() const { return m_path; }

    // The next connection, or an invalid descriptor when none came within `timeout`.
    platform::UniqueFd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Stops listening and removes the socket file.
    void Close();

private:
    std::string m_name;
    std::string m_path;
    platform::UniqueFd m_listen;
};

// Reads from `fd` until `size` bytes came or `timeout` passed (or end of file).
std::string ReadSome(int fd, size_t size, std::chrono::milliseconds timeout);
// Waits up to `timeout` for data and returns what one read gives (at most `size` bytes); empty
// on time-out or end of file.
std::string ReadAvailable(int fd, size_t size, std::chrono::milliseconds timeout);
// Reads until `terminator` has been seen at the end of the data, end of file or `timeout`.
std::string ReadUntil(int fd, const std::string& terminator, std::chrono::milliseconds timeout);

}  // namespace testsupport
