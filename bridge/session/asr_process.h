// One recognition session: one capture source, one or two channel recognizers and a feed
// thread that carries audio from the source to them. The kind of source is fixed for the
// process by the start document's micType (audio/capture_source.h).
//
// A session is owned by the session registry (session_registry.h); every caller that works on it
// holds a shared_ptr, so it is never freed under a running call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/capture_source.h"
#include "link/asr.h"
#include "link/asr_ali_protocol.h"
#include "session/session_control.h"

namespace ASR {

// What a session's proxy links are handed: `ipHost` and the process's settings (compression,
// court code, the start document's "author" and "enableFlowPunctuation").
ProxyLinkSettings ProxyLinkSettingsOf(const std::string& ipHost);

class ASRProcess : public SessionControl {
public:
    static constexpr uint32_t kFeedBufferBytes = 32000;

    // `handle` is what the recognizers report with every result and volume (the session's
    // registry handle).
    explicit ASRProcess(int64_t handle = 0);
    ~ASRProcess() override;
    ASRProcess(const ASRProcess&) = delete;
    ASRProcess& operator=(const ASRProcess&) = delete;

    // type 1 mono, 2 stereo (the source may fix it); device: the source's input (the card's
    // input, the waveIn device or the array's microphone). 1 when started; -1 when refused or
    // failed (everything released); the negated system error code when the feed thread cannot
    // start.
    virtual int32_t Start(int32_t type, int32_t device, const std::string& role1,
                          const std::string& role2, const std::string& ipHost,
                          ResultCallback callback);
    // Option 100 (a uint16 speaker id) goes to the left (or only) recognizer. -1 when not
    // started, else 1.
    int32_t SetOpt(int32_t option, const void* value, int32_t size) override;
    // Ends the feed thread, releases the source and the recognizers. 1, or -1 when not started.
    int32_t Stop() override;
    // The links say goodbye to the proxy now; the Stop that follows waits for their close
    // handshakes only until `deadline` (close-all: one deadline for every session).
    void StartClose(std::chrono::steady_clock::time_point deadline);
    // Channel 1 renames the left (or only) recognizer, 2 the right one. -1 when not started,
    // else 1 (also when there is no such recognizer).
    int32_t SetMicName(int32_t channel, const std::string& name) override;
    // Releases the capture source (the shared card or array included, for every session) and
    // the recognizers; the shared devices once per session. Takes m_Lock.
    virtual void ReleaseDevices();

    // Set once by ASROpen, before Start.
    void AssignHandle(int64_t handle) { m_llHandle = handle; }
    // Before Start: the microphone's registry name, handed to the recognizers for their
    // volume messages (none for a session that no start-up names).
    void AssignDeviceName(std::string name) { m_strDeviceName = std::move(name); }
    int64_t Handle() const { return m_llHandle; }
    bool IsStarted() const;
    // What Start chose (for the session table's tests).
    int32_t ASRType() const { return m_nASRType; }
    int32_t Channels() const { return m_nChannels; }
    int32_t LeftChannelId() const { return m_pLeft ? m_nLeftId : 0; }
    int32_t RightChannelId() const { return m_pRight ? m_nRightId : 0; }
    ASRXX* Left() const { return m_pLeft.get(); }
    ASRXX* Right() const { return m_pRight.get(); }

private:
    void ThreadProc();
    void Deliver(const uint8_t* data, uint32_t got, uint8_t* left, uint8_t* right);
    // Sets the stop flag, wakes the feed thread's wait and joins it.
    void EndFeedThread();
    void ReleaseDevicesLocked();  // under m_Lock (Start and Stop release while holding it)
    void ReleaseRecognizers();

    std::thread m_hThread;
    uint32_t m_uThreadId = 0;
    std::atomic<bool> m_bStop{false};
    int64_t m_llHandle = 0;
    std::string m_strDeviceName;
    std::unique_ptr<CaptureSource> m_source;  // set by Start, before the feed thread
    int32_t m_nASRType = 0;
    std::unique_ptr<ASRXX> m_pLeft;
    std::unique_ptr<ASRXX> m_pRight;
    int32_t m_nLeftId = 0;
    int32_t m_nRightId = 0;
    int32_t m_nChannels = 0;
    bool m_bInit = false;
    bool m_bDevicesReleased = false;
    mutable std::mutex m_Lock;  // Start, SetOpt, Stop, SetMicName
};

}  // namespace ASR
