/*
 * Wraps one platform serial port behind a mutex, so opening, writing, reading and closing never
 * interleave. m_bOpen records a completed Open and gates every other call until Close clears it.
 */
#include "speaker_id/com_xx.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/text.h"

namespace COM {

namespace {

constexpr const char* kTemplateVariable = "SAYLOOM_COM_TEMPLATE";

}  // namespace

int32_t ComXX::Open(const char* path, int32_t baudRate, int32_t parity, int32_t byteSize,
                    int32_t /*stopBits*/) {
    std::lock_guard<std::mutex> lock(m_csLock);
    if (m_bOpen) return -1;
    const std::string native =
        platform::SerialDevicePath(ASR::NativePath(path ? path : ""), kTemplateVariable);
    // Any failure after the port handle opened closes it again, so m_bOpen stays false and a later
    // Open can try anew.
    auto fail = [&](const char* line) {
        ASR::ConsoleWrite(line);
        m_hCom.Close();
        return -1;
    };
    if (!m_hCom.Open(native)) {
        ASR::ConsolePrintf("Open %s failed .....\n", path ? path : "");
        return -1;
    }
    if (!m_hCom.SetQueueSizes(1024, 1024)) return fail("SetupComm failed .....\n");
    platform::SerialSettings settings;
    if (!m_hCom.GetSettings(settings)) return fail("GetCommState failed .....\n");
    settings.baudRate = baudRate;
    // Only bit 0 of parity matters (3 turns checking on, 2 does not); byteSize keeps its low 8
    // bits, so 264 becomes 8.
    settings.parityCheck = (parity & 1) != 0;
    settings.byteSize = byteSize & 0xFF;
    if (!m_hCom.SetSettings(settings)) return fail("SetCommState failed .....\n");
    m_hCom.Purge(true, true);
    m_bOpen = true;
    return 1;
}

int32_t ComXX::Write(const uint8_t* data, int32_t length) {
    std::lock_guard<std::mutex> lock(m_csLock);
    size_t waiting;
    // A negative length is refused before the cast to size_t; a port whose input count cannot be
    // read refuses writes too.
    if (!m_bOpen || !m_hCom.IsOpen() || length < 0 || !m_hCom.InputCount(waiting)) return -1;
    if (!m_hCom.Write(data, static_cast<size_t>(length))) {
        m_hCom.Purge(false, true);
        return -1;
    }
    return 1;
}

int32_t ComXX::ReadByte(uint8_t* out) {
    std::lock_guard<std::mutex> lock(m_csLock);
    size_t waiting = 0;
    // An empty queue gives -1 at once, so the caller polls instead of blocking and cannot tell an
    // empty queue from an error.
    if (!m_bOpen || !m_hCom.IsOpen() || !m_hCom.InputCount(waiting) || waiting == 0) return -1;
    const ssize_t n = m_hCom.Read(out, 1);
    if (n < 0) {
        ASR::ConsolePrintf("ReadFile error %d .....\n", errno);
        m_hCom.Purge(false, true);
        return -1;
    }
    // A read of zero bytes despite a nonzero count also gives -1.
    return n == 1 ? 1 : -1;
}

int32_t ComXX::Close() {
    std::lock_guard<std::mutex> lock(m_csLock);
    // A second Close, or one before any Open, gives -1.
    if (!m_bOpen) return -1;
    m_hCom.Close();
    m_bOpen = false;
    return 1;
}

}  // namespace COM
