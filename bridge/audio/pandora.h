// The microphone array (microphone type 3): one listening direction per role, each beam's
// 16 kHz mono audio written to a byte ring that the session of that role reads. One object
// for the process; the SDK's two libraries are bound on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/byte_ring.h"
#include "audio/data_signal.h"
#include "pandora_sdk.h"

namespace ASR {

// The SDK's entry points.
struct PandoraSdk {
    YunTingDeviceCreateFn create;
    int (*getHandle)(PandoraHandle*, const char*);
    int (*mcpGetHandle2)(PandoraHandle*, const char*, int);
    int (*setOneDirection)(PandoraHandle, int, int);
    int (*finishSetDirection)(PandoraHandle);
    int (*processBuff)(PandoraHandle, const void*, void*);
    int (*mcpProcessBuff)(PandoraHandle, const void*, void*);
    int (*freeHandle)(PandoraHandle*);
    int (*mcpFreeHandle)(PandoraHandle*);
};

// The folder of the bridge's own program file, where "pandora.ini" lies.
std::string GetModuleDir();

// Set while the array is open: the session release closes the array only then.
extern std::atomic<bool> g_bPandoraOpen;

class Pandora final : public YTListener {
public:
    static constexpr int kMaxMics = 6;
    static constexpr int32_t kRingSize = 0x50000;

    static Pandora& Instance();

    // `angles` holds `count` pairs (start, end) in degrees, one per microphone in role order.
    // 0 when the array is open with one direction per microphone (at most 6); non-zero when
    // the SDK is missing or refuses the device or its handles (nothing stays open then).
    int Open(const int* angles, int count);
    // Starts the device's delivery (the start-up calls it after a successful Open). 0, or -1
    // when no device is open.
    int StartDevice();
    // Stops the device, frees the SDK's handles and the device; 0. The rings stay (a feed
    // thread may be reading one): later reads find nothing new.
    int Close();
    static bool IsOpen() { return g_bPandoraOpen.load(); }

    // Ring of microphone `mic` (0-based), or null when no open has made one.
    ByteRing* Ring(int mic) const;
    // Reads up to `length` bytes of microphone `mic` while the array is open; false (count 0)
    // when it is closed or has no such microphone. An overrun is skipped over silently.
    bool ReadRing(int mic, void* dst, int32_t length, int32_t* count);
    // Microphones of the current open (0 when closed).
    int MicCount() const { return m_nRingCount.load(); }
    int ConfiguredCount() const { return m_nConfiguredCount; }
    // Notified whenever the rings have new audio (readers wait on it rather than poll).
    DataSignal& DataArrived() { return m_dataArrived; }

    // Test seam: an SDK of the test's own in place of the libraries (null: the libraries).
    static void SetSdkForTest(const PandoraSdk* sdk);

    // The listener: only the audio slot does anything.
    void onOpened() override {}
    void onClosed() override {}
    void onStarted() override {}
    void onStopped() override {}
    void onError(int) override {}
    void onState(int) override {}
    void onAudio(const void* audio) override { OnAudio(audio); }
    void OnAudio(const void* audio);

private:
    Pandora();
    ~Pandora() = default;

    std::mutex m_lifecycle;  // Open, StartDevice, Close
    const PandoraSdk* m_sdk = nullptr;
    std::unique_ptr<uint8_t[]> m_processRecord;
    std::unique_ptr<uint8_t[]> m_outputRecord;
    PandoraHandle m_hArray = nullptr;
    PandoraHandle m_hMcp = nullptr;
    YunTingDevice* m_pDevice = nullptr;
    int m_nConfiguredCount = 0;
    std::atomic<int> m_nRingCount{0};
    std::atomic<ByteRing*> m_rings[kMaxMics] = {};
    DataSignal m_dataArrived;
};

}  // namespace ASR
