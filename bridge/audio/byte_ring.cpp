/*
 * Implements the ring with two positions inside the buffer and two 64-bit running totals. The
 * difference of the totals is the unread amount, and a difference above the capacity is how Read
 * detects that the writer has lapped it. Write and Read take the same mutex, so each sees both
 * positions and totals together.
 */
#include "audio/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace ASR {

ByteRing::ByteRing(int32_t capacity)
    : m_nCapacity(capacity > 0 ? capacity : 0),
      m_pData(capacity > 0 ? new uint8_t[static_cast<size_t>(capacity)] : nullptr) {}

ByteRing::~ByteRing() = default;

int ByteRing::Write(const void* src, int32_t len) {
    // Checked before the lock. A zero-capacity ring has no buffer, and the modulo steps below
    // would divide by zero.
    if (len < 0 || m_nCapacity == 0 || (len > 0 && src == nullptr)) return -1;
    std::lock_guard<std::mutex> g(m_Mutex);
    const uint8_t* p = static_cast<const uint8_t*>(src);
    // Example: capacity 8, write position 6, len 20. The 12 skipped bytes move the position to
    // (6+12)%8=2. The remaining 8 bytes then wrap around and end at position 2 again, and the
    // total grows by 20.
    if (len > m_nCapacity) {
        // Only the last capacity bytes survive; the ones before are written and overwritten.
        const int32_t skipped = len - m_nCapacity;
        p += skipped;
        m_nWriteTotal += skipped;
        m_nWritePos =
            static_cast<int32_t>((m_nWritePos + static_cast<int64_t>(skipped)) % m_nCapacity);
        len = m_nCapacity;
    }
    // The bytes between the write position and the buffer's end. A longer write is split in two,
    // and its second part starts at index 0.
    const int32_t tail = m_nCapacity - m_nWritePos;
    if (len > tail) {
        std::memcpy(m_pData.get() + m_nWritePos, p, static_cast<size_t>(tail));
        std::memcpy(m_pData.get(), p + tail, static_cast<size_t>(len - tail));
    } else if (len > 0) {
        std::memcpy(m_pData.get() + m_nWritePos, p, static_cast<size_t>(len));
    }
    m_nWriteTotal += len;
    m_nWritePos = static_cast<int32_t>((m_nWritePos + static_cast<int64_t>(len)) % m_nCapacity);
    return 0;
}

bool ByteRing::Read(void* dst, int32_t length, int32_t* count) {
    if (count) *count = 0;
    if (length <= 0 || m_nCapacity == 0 || dst == nullptr) return false;
    std::lock_guard<std::mutex> g(m_Mutex);
    int64_t available = m_nWriteTotal - m_nReadTotal;
    bool overrun = false;
    // The writer is more than one capacity ahead, so the oldest held byte sits at the write
    // position. Example: capacity 8, 20 written and 5 read. Available is 15, so the read total
    // becomes 12 and at most 8 bytes are returned.
    if (available > m_nCapacity) {
        m_nReadPos = m_nWritePos;
        m_nReadTotal = m_nWriteTotal - m_nCapacity;
        available = m_nCapacity;
        overrun = true;
    }
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(length, available));
    uint8_t* out = static_cast<uint8_t*>(dst);
    const int32_t tail = m_nCapacity - m_nReadPos;
    if (n > tail) {
        std::memcpy(out, m_pData.get() + m_nReadPos, static_cast<size_t>(tail));
        std::memcpy(out + tail, m_pData.get(), static_cast<size_t>(n - tail));
    } else if (n > 0) {
        std::memcpy(out, m_pData.get() + m_nReadPos, static_cast<size_t>(n));
    }
    m_nReadTotal += n;
    m_nReadPos = static_cast<int32_t>((m_nReadPos + static_cast<int64_t>(n)) % m_nCapacity);
    if (count) *count = n;
    return overrun;
}

int64_t ByteRing::Available() {
    std::lock_guard<std::mutex> g(m_Mutex);
    return m_nWriteTotal - m_nReadTotal;
}

}  // namespace ASR
