#pragma once
// A pseudo-terminal pair standing in for a serial device: the code under test opens
// SlavePath() as its port, the test plays the device on the master side.
//
//   testsupport::PtyPair pty;
//   testsupport::ScopedEnv port("SAYLOOM_COM_TEMPLATE", pty.SlavePath());
//   pty.Write("\x01\x02");                 // bytes the device sends
//   pty.ReadExactly(3, 2s)                 // bytes the program sent, or fewer at the time-out
//
// The line is raw from the start (no echo, no newline or control-byte translation), and the
// pair keeps a slave descriptor of its own so that the line never hangs up between openers.
#include <chrono>
#include <string>

namespace testsupport {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    int MasterFd() const { return m_master; }

    // Writes every byte to the master side (the program reads them from its port).
    void Write(const std::string& bytes);
    // Reads from the master side until `count` bytes came or the time-out passed.
    std::string ReadExactly(size_t count, std::chrono::milliseconds timeout);
    // Everything waiting on the master side now, without waiting.
    std::string ReadAvailable();
    // Bytes waiting in the line's input queue (what the program has not read yet).
    size_t QueuedInput() const;
    // Waits until at least `count` bytes wait in the input queue; false after the time-out.
    bool WaitQueued(size_t count, std::chrono::milliseconds timeout) const;

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

}  // namespace testsupport
