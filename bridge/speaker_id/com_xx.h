// The bridge's small serial-port class: one port, opened once, read a byte at a time without
// ever waiting.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/serial_port.h"

namespace COM {

class ComXX {
public:
    ComXX() = default;
    virtual ~ComXX() = default;
    ComXX(const ComXX&) = delete;
    ComXX& operator=(const ComXX&) = delete;

    // path: "COMn" (through SAYLOOM_COM_TEMPLATE) or a device path, in the ANSI code page.
    // The port gets 8-bit raw transfer at baudRate, parity checking from parity's lowest bit,
    // no parity bit and one stop bit whatever stopBits says. 1, or -1 (also when open).
    virtual int32_t Open(const char* path, int32_t baudRate, int32_t parity, int32_t byteSize,
                         int32_t stopBits);
    // Deliberately empty: two placeholder operations of the port's interface, kept in their
    // places so that subclasses written against it keep their overrides. Nothing calls them.
    virtual int32_t Noop1() { return 1; }
    virtual int32_t Noop2() { return 1; }
    // 1 when every byte went out, else -1 (and the input queue is purged).
    virtual int32_t Write(const uint8_t* data, int32_t length);
    // 1 when a waiting byte was read into out, else -1; never waits.
    virtual int32_t ReadByte(uint8_t* out);
    // 1, or -1 when not open.
    virtual int32_t Close();

    bool IsOpen() const { return m_bOpen; }

private:
    platform::SerialPort m_hCom;
    bool m_bOpen = false;
    std::mutex m_csLock;
};

}  // namespace COM
