/*
 * Maps port names to device paths and wraps one open tty descriptor as a raw serial line.
 * SerialDevicePath turns a name such as COM3 into a path through ComPortPath; other names pass
 * through unchanged. Open must succeed before the other calls: it stores the descriptor in m_fd,
 * which Close releases and resets to -1. Settings convert between integer baud rates and termios
 * speed codes through one table. Read never waits for data, while Write waits until every byte is
 * sent.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

struct Speed {
    int rate;
    speed_t code;
};

// Both lookups scan this table linearly: a rate missing from it makes SpeedCode fail, and a code
// missing from it makes SpeedRate return 0.
const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCode(int rate, speed_t& code) {
    for (const Speed& s : kSpeeds)
        if (s.rate == rate) {
            code = s.code;
            return true;
        }
    return false;
}

int SpeedRate(speed_t code) {
    for (const Speed& s : kSpeeds)
        if (s.code == code) return s.rate;
    return 0;
}

}  // namespace

std::string ComPortPath(int number, const char* templateVariable) {
    const char* tmpl = templateVariable ? std::getenv(templateVariable) : nullptr;
    // Without a template, numbering from one maps onto ttyS numbering from zero: COM1 becomes
    // /dev/ttyS0.
    if (!tmpl || !*tmpl) return "/dev/ttyS" + std::to_string(number - 1);
    // The template comes from outside: it is never handed to printf, only "%d" and "%%" mean
    // anything in it.
    std::string out;
    for (const char* p = tmpl; *p; ++p) {
        // Any other "%" is copied as it is, including one at the very end. With the template
        // "/dev/ttyUSB%d", number 2 gives "/dev/ttyUSB2", with no shift by one.
        if (p[0] == '%' && p[1] == 'd') {
            out += std::to_string(number);
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string SerialDevicePath(const std::string& name, const char* templateVariable) {
    // Only "COM" in any case followed by one to nine digits counts: "com12" goes to ComPortPath
    // with 12, while "COM" or "COM1a" is returned as a path.
    if (name.size() > 3 && strncasecmp(name.c_str(), "COM", 3) == 0 && name.size() <= 3 + 9 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
        return ComPortPath(std::atoi(name.c_str() + 3), templateVariable);
    }
    return name;
}

bool SerialPort::Open(const std::string& path) {
    // A port that is already open is not reopened over its descriptor.
    if (m_fd >= 0) {
        errno = EBUSY;
        return false;
    }
    // Without O_NONBLOCK the open waits for carrier detect on a line without modem signals.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int err = 0;
    if (!::isatty(fd)) {
        err = ENOTTY;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The lock holds for every opener, root included, where TIOCEXCL does not.
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (::ioctl(fd, TIOCEXCL) != 0) {
        err = errno;
    }
    // On any failed check the new descriptor is closed with errno kept, so m_fd stays -1.
    if (err != 0) {
        ::close(fd);
        errno = err;
        return false;
    }
    m_fd = fd;
    return true;
}

// The sizes are ignored; the call only reports whether a port is open.
bool SerialPort::SetQueueSizes(size_t, size_t) {
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    return true;
}

bool SerialPort::GetSettings(SerialSettings& out) const {
    termios t;
    if (::tcgetattr(m_fd, &t) != 0) return false;
    // A speed outside the table reads as 0; CS8 and any unknown size both report 8.
    out.baudRate = SpeedRate(cfgetospeed(&t));
    out.parityCheck = (t.c_iflag & INPCK) != 0;
    switch (t.c_cflag & CSIZE) {
    case CS5: out.byteSize = 5; break;
    case CS6: out.byteSize = 6; break;
    case CS7: out.byteSize = 7; break;
    default: out.byteSize = 8; break;
    }
    return true;
}

bool SerialPort::SetSettings(const SerialSettings& settings) {
    speed_t speed;
    tcflag_t size;
    switch (settings.byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    // Both values are checked before tcgetattr, so a bad value leaves the line as it was.
    default: errno = EINVAL; return false;
    }
    if (!SpeedCode(settings.baudRate, speed)) {
        errno = EINVAL;
        return false;
    }
    termios t;
    if (::tcgetattr(m_fd, &t) != 0) return false;
    // Raw: no line editing, no signals, no newline or control-byte translation either way.
    ::cfmakeraw(&t);
    // One stop bit, no parity bit sent and no hardware flow control. CLOCAL ignores modem lines
    // and CREAD enables the receiver. INPCK only checks the parity of input.
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= size | CLOCAL | CREAD;
    if (settings.parityCheck)
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~INPCK;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME both zero, a read returns at once with whatever bytes are waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
    return ::tcsetattr(m_fd, TCSANOW, &t) == 0;
}

bool SerialPort::Purge(bool output, bool input) {
    if (!output && !input) return true;
    const int which = output && input ? TCIOFLUSH : output ? TCOFLUSH : TCIFLUSH;
    return ::tcflush(m_fd, which) == 0;
}

bool SerialPort::InputCount(size_t& out) const {
    int n = 0;
    if (::ioctl(m_fd, FIONREAD, &n) != 0) return false;
    // A negative count from the driver is reported as 0.
    out = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

ssize_t SerialPort::Read(void* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(m_fd, data, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // An empty non-blocking read also returns 0, so a 0 from this call means no bytes right
        // now.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool SerialPort::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // With no room in the output queue, this waits with no timeout for the line to accept
            // more; an interrupted poll simply tries again.
            pollfd pfd{m_fd, POLLOUT, 0};
            if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void SerialPort::Close() {
    if (m_fd < 0) return;
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace platform
