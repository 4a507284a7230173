// Sessions on the microphone array: each reads the ring of its own beam while the array is open.
#include "audio/capture_source.h"
#include "audio/pandora.h"

namespace ASR {

namespace {

class PandoraSource final : public CaptureSource {
public:
    static constexpr int32_t kReadBytes = 1024;

    explicit PandoraSource(int32_t mic) : m_mic(mic) {}
    int32_t SessionType(int32_t) const override { return 1; }

    uint32_t Read(uint8_t* buffer, uint32_t capacity) override {
        // At most 1024 bytes a read: a capacity of 4096 asks for 1024, a capacity of 500 for 500.
        const int32_t want = capacity < uint32_t(kReadBytes) ? int32_t(capacity) : kReadBytes;
        int32_t count = 0;
        // Zero when the array is closed, the microphone has no ring, or nothing is new.
        if (!Pandora::Instance().ReadRing(m_mic, buffer, want, &count) || count <= 0) return 0;
        return static_cast<uint32_t>(count);
    }

    // The counter is shared by every beam, so a reader may wake for another beam's audio and find
    // nothing.
    uint64_t Arrivals() override { return Pandora::Instance().DataArrived().Seen(); }
    void WaitPast(uint64_t seen, std::chrono::milliseconds timeout) override {
        Pandora::Instance().DataArrived().WaitPast(seen, timeout);
    }
    // Bumps the shared counter, waking every waiting reader, not only this one.
    void Wake(uint32_t) override { Pandora::Instance().DataArrived().Notify(); }

private:
    const int32_t m_mic;
};

}  // namespace

std::unique_ptr<CaptureSource> MakePandoraSource(int32_t mic) {
    return std::make_unique<PandoraSource>(mic);
}

}  // namespace ASR
