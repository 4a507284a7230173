/*
 * Provides the waiting and release behaviour that sources inherit by default, the factory that
 * turns a micType into an adapter, and a silent source for types without a device.
 */
#include "audio/capture_source.h"

#include "audio/asio_dev.h"
#include "audio/pandora.h"
#include "platform/thread_messages.h"

namespace ASR {

namespace {

// A source without a device: nothing to read, waits on the feed thread's queue like waveIn.
class SilentSource final : public CaptureSource {
public:
    explicit SilentSource(bool mono) : m_mono(mono) {}
    // Mono forces one channel; otherwise the session keeps the type it asked for.
    int32_t SessionType(int32_t asked) const override { return m_mono ? 1 : asked; }
    uint32_t Read(uint8_t*, uint32_t) override { return 0; }

private:
    bool m_mono;
};

}  // namespace

void CaptureSource::WaitPast(uint64_t, std::chrono::milliseconds timeout) {
    platform::WaitThreadMessage(timeout);
}

void CaptureSource::Wake(uint32_t feedThread) {
    // An empty message is enough to end the feed thread's wait on its queue.
    platform::PostThreadMessage(feedThread, 0, 0, 0);  // WM_NULL
}

void CaptureSource::Release() {
    if (!ReleaseSharedCaptureDevices()) ReleaseOwn();
}

bool ReleaseSharedCaptureDevices() {
    // The card is checked before the array. With both open, one call closes only the card.
    if (Asio::AsioDev::IsInstanceInit()) {
        Asio::AsioDev::Instance().Stop();
        Asio::AsioDev::Instance().Close();
        return true;
    }
    if (Pandora::IsOpen()) {
        Pandora::Instance().Close();
        return true;
    }
    return false;
}

std::unique_ptr<CaptureSource> MakeCaptureSource(MicType micType, int32_t device) {
    switch (micType) {
    case MicType::Asio: return MakeAsioSource(device);
    case MicType::WaveIn: return MakeWaveInSource(device);
    case MicType::Pandora: return MakePandoraSource(device);
    case MicType::Iflytek: return MakeSilentSource(true);
    }
    // Reached for a micType outside the listed cases. It gets a source that reads nothing and
    // keeps the asked type.
    return MakeSilentSource(false);
}

std::unique_ptr<CaptureSource> MakeSilentSource(bool mono) {
    return std::make_unique<SilentSource>(mono);
}

}  // namespace ASR
