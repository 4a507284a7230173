/*
 * Tests serial port support on Linux. SerialDevicePath maps Windows-style COM names to device
 * paths through a template read from an environment variable. SerialPort is driven over a
 * pseudo-terminal pair: raw bytes in both directions, settings written and read back, exclusive
 * opening, and refusal of non-terminal paths and unsupported settings.
 */
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "pty_pair.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Name of the environment variable passed to SerialDevicePath; the first test sets it per case.
constexpr const char* kVar = "VELMORA_TEST_COM_TEMPLATE";

TEST(ComPortPath, TemplatesAndNames) {
    struct Case {
        const char* tmpl;  // nullptr: unset
        const char* name;
        const char* path;
    };
    // With no template or an empty one, COMn maps to /dev/ttySn-1, e.g. COM12 gives /dev/ttyS11. A
    // template has %d replaced by n unshifted, and one without %d is used as is. In
    // "/x/%s%n%d%%d%" with COM4, %s and %n stay literal, %d becomes 4, %% becomes %, then d, and
    // the lone trailing % stays. Names that are not COM followed by digits pass through unchanged.
    const Case cases[] = {
        {nullptr, "COM1", "/dev/ttyS0"},
        {nullptr, "COM12", "/dev/ttyS11"},
        {"", "com3", "/dev/ttyS2"},
        {"/tmp/port%d", "COM3", "/tmp/port3"},
        {"/dev/pts/7", "COM3", "/dev/pts/7"},
        // Outside text: only %d and %% are read, nothing reaches printf.
        {"/x/%s%n%d%%d%", "COM4", "/x/%s%n4%d%"},
        {"/tmp/port%d", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/tmp/port%d", "COMX", "COMX"},
        {"/tmp/port%d", "COM", "COM"},
    };
    // Starts with the variable unset; Set(nullptr) in the loop unsets it again.
    testsupport::ScopedEnv variable(kVar, nullptr);
    for (const Case& c : cases) {
        variable.Set(c.tmpl);
        EXPECT_EQ(platform::SerialDevicePath(c.name, kVar), c.path) << c.name << " " << c.tmpl;
    }
}

TEST(SerialPort, RawLineBothWaysOverPseudoTerminal) {
    testsupport::PtyPair pty;
    platform::SerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath())) << errno;
    platform::SerialSettings s;
    s.baudRate = 115200;
    s.byteSize = 8;
    ASSERT_TRUE(port.SetSettings(s));
    platform::SerialSettings got;
    ASSERT_TRUE(port.GetSettings(got));
    EXPECT_EQ(got.baudRate, 115200);
    EXPECT_EQ(got.byteSize, 8);
    // Parity checking stays off when it is not asked for.
    EXPECT_FALSE(got.parityCheck);

    // Nothing waiting: a read returns at once.
    char buf[64];
    // With nothing waiting, Read returns 0 at once instead of blocking.
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);

    // Line ends and control bytes pass unchanged in both directions.
    const std::string bytes("\n\r\x03\x04\x11\x13\x1a\x7f\xff\x00 a", 12);
    ASSERT_TRUE(port.Write(bytes.data(), bytes.size()));
    EXPECT_EQ(pty.ReadExactly(bytes.size(), 2s), bytes);
    // Raw mode: no echo comes back and no CR is inserted before LF.
    EXPECT_EQ(pty.ReadAvailable(), "");  // nothing added (no echo, no CR before LF)

    pty.Write(bytes);
    size_t waiting = 0;
    // Polls up to 200 × 5 ms, about one second, for the bytes to cross the pseudo-terminal.
    for (int i = 0; i < 200 && waiting < bytes.size(); ++i) {
        ASSERT_TRUE(port.InputCount(waiting));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(waiting, bytes.size());
    EXPECT_EQ(port.Read(buf, sizeof buf), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(std::string(buf, bytes.size()), bytes);

    // A purge drops what waits.
    pty.Write("abc");
    // waiting still holds 12 from above, so this loop may exit at once; the purge below must empty
    // the input either way.
    for (int i = 0; i < 200 && waiting < 3; ++i) {
        port.InputCount(waiting);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(port.Purge(true, true));
    ASSERT_TRUE(port.InputCount(waiting));
    EXPECT_EQ(waiting, 0u);
}

TEST(SerialPort, ExclusiveUntilClosed) {
    testsupport::PtyPair pty;
    platform::SerialPort a, b;
    ASSERT_TRUE(a.Open(pty.SlavePath()));
    // A second Open on an object that is already open fails.
    EXPECT_FALSE(a.Open(pty.SlavePath()));  // already open
    // Another object opening the same device fails with EBUSY while the first holds it.
    EXPECT_FALSE(b.Open(pty.SlavePath()));
    EXPECT_EQ(errno, EBUSY);
    a.Close();
    EXPECT_TRUE(b.Open(pty.SlavePath()));
}

// A missing path fails with ENOENT and a regular file with ENOTTY; the port stays closed after
// both.
TEST(SerialPort, RefusedPathsAndSettings) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "plain", "x");
    platform::SerialPort port;
    EXPECT_FALSE(port.Open(dir / "missing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(port.Open(dir / "plain"));
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(port.IsOpen());

    testsupport::PtyPair pty;
    ASSERT_TRUE(port.Open(pty.SlavePath()));
    platform::SerialSettings s;
    // A baud rate outside the supported set is refused.
    s.baudRate = 12345;
    EXPECT_FALSE(port.SetSettings(s));
    s.baudRate = 9600;
    // A byte size of 9 is refused.
    s.byteSize = 9;
    EXPECT_FALSE(port.SetSettings(s));
    s.byteSize = 8;  // a pseudo-terminal keeps 8 bits whatever it is asked
    s.parityCheck = true;
    // Parity is accepted and read back, and the baud rate from the same settings is kept.
    EXPECT_TRUE(port.SetSettings(s));
    platform::SerialSettings got;
    ASSERT_TRUE(port.GetSettings(got));
    EXPECT_TRUE(got.parityCheck);
    EXPECT_EQ(got.baudRate, 9600);
}

}  // namespace
