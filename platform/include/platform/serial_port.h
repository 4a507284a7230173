// Serial ports in Linux terms, with the operations a Windows COM port offers (open exclusive,
// queue sizes, line settings, purge, queue count, read, write).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Path of the port "COM<number>". `templateVariable` names an environment variable holding a
// template: every "%d" becomes the number, "%%" a single "%", anything else stays as written (a
// template without "%d" is the path itself). Unset or empty: "/dev/ttyS<number-1>".
std::string ComPortPath(int number, const char* templateVariable);

// A "COMn" name (any letter case) resolved through ComPortPath; any other name is a path.
std::string SerialDevicePath(const std::string& name, const char* templateVariable);

// The line settings a port is given; everything else is raw 8-bit transfer.
struct SerialSettings {
    int baudRate = 9600;
    bool parityCheck = false;  // check incoming parity (the line itself has no parity bit)
    int byteSize = 8;          // 5 to 8
};

// One open port. Every call returns false (or -1) with errno set on failure.
class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens read/write without becoming the controlling terminal and without waiting for
    // carrier detect, and takes the port for itself (TIOCEXCL and an exclusive lock): a second
    // opener, in this process or another, gets EBUSY. Fails when already open.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // Driver queues are the kernel's own on Linux: sizes are accepted, not applied.
    bool SetQueueSizes(size_t input, size_t output);
    // Current settings as the driver reports them.
    bool GetSettings(SerialSettings& out) const;
    // Raw mode, receiver on, modem lines ignored, no parity bit, one stop bit, reads never wait.
    // Fails (EINVAL) for a rate outside the table or a byte size outside 5-8.
    bool SetSettings(const SerialSettings& settings);
    // Drops what waits in the output and/or input queue.
    bool Purge(bool output, bool input);
    // Bytes waiting in the input queue.
    bool InputCount(size_t& out) const;
    // Reads what is there, never waiting: the count, 0 when nothing waits, -1 on error.
    ssize_t Read(void* data, size_t size);
    // Writes every byte, waiting for room in the output queue.
    bool Write(const void* data, size_t size);
    void Close();

private:
    int m_fd = -1;
};

}  // namespace platform
