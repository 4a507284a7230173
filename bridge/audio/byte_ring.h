// A fixed-capacity byte ring between one producer and one consumer. The producer never waits:
// when the consumer falls more than one capacity behind, the oldest bytes are overwritten and
// the consumer's next read jumps to the oldest byte still held and says so.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace ASR {

class ByteRing {
public:
    // A capacity of 0 or less gives a ring that refuses every write and reads nothing.
    explicit ByteRing(int32_t capacity);
    ~ByteRing();
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    // Appends `len` bytes; 0, or -1 when refused (negative length, no buffer). Of a write
    // longer than the capacity only its last capacity bytes are kept (the rest counts as
    // written and overwritten).
    int Write(const void* src, int32_t len);

    // Copies up to `length` bytes into `dst` and stores the count in `*count` (0 for a length
    // of 0 or less). True when the consumer had been overrun and was moved to the oldest held
    // byte first (the skipped bytes count as read).
    bool Read(void* dst, int32_t length, int32_t* count);

    // Bytes written and not yet read; more than the capacity while the consumer is overrun.
    int64_t Available();

    int32_t Capacity() const { return m_nCapacity; }

private:
    const int32_t m_nCapacity;
    std::mutex m_Mutex;
    std::unique_ptr<uint8_t[]> m_pData;
    int32_t m_nReadPos = 0;
    int32_t m_nWritePos = 0;
    int64_t m_nReadTotal = 0;
    int64_t m_nWriteTotal = 0;
};

}  // namespace ASR
