// Where a recognition session's audio comes from: one shape over the multichannel card's input
// rings, a waveIn device of the session's own and the microphone array's beams. A session holds
// one, made by MakeCaptureSource for the start document's micType, and reads it on its feed
// thread. A new kind of microphone is one more adapter here and one more case of the factory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/start_param.h"

namespace ASR {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    // The channel type (1 mono, 2 stereo, ...) a session on this source runs with when it asks
    // for `asked`.
    virtual int32_t SessionType(int32_t asked) const { return asked; }
    // Before anything is opened: false refuses the session's start (the source has reported
    // why).
    virtual bool CanStart() { return true; }
    // Once the session's feed thread `feedThread` runs (its message queue exists): opens the
    // device for `channels` channels. false when it cannot (reported; the session then ends its
    // feed thread and releases).
    virtual bool Open(uint32_t /*feedThread*/, uint32_t /*channels*/) { return true; }

    // Feed thread only: at most `capacity` bytes of 16-bit audio into `buffer` (aligned for
    // int16_t), without waiting; 0 when there is nothing now.
    virtual uint32_t Read(uint8_t* buffer, uint32_t capacity) = 0;
    // Arrivals so far: taken before a Read, then WaitPast waits (at most `timeout`) only for an
    // arrival after it, so none between the look and the wait is missed. Without a signal of
    // its own a source waits on the feed thread's message queue (where waveIn posts).
    virtual uint64_t Arrivals() { return 0; }
    virtual void WaitPast(uint64_t seen, std::chrono::milliseconds timeout);
    // Ends the feed thread's wait now (its stop flag is set before).
    virtual void Wake(uint32_t feedThread);

    // The session is done with the source (its feed thread has ended). The shared card and
    // array belong to every session: whichever of them is open is closed, for all sessions,
    // whatever this session read; only with neither open does the source let its own device go.
    void Release();

protected:
    virtual void ReleaseOwn() {}
};

// The source of a session on input `device` (the card's input, the waveIn device or the array's
// microphone) for `micType`; a type without a device gives one that reads nothing.
std::unique_ptr<CaptureSource> MakeCaptureSource(MicType micType, int32_t device);

// The adapters the factory picks from, one file each (asio_source.cpp, wave_in_source.cpp,
// pandora_source.cpp).
std::unique_ptr<CaptureSource> MakeAsioSource(int32_t channel);
std::unique_ptr<CaptureSource> MakeWaveInSource(int32_t device);
std::unique_ptr<CaptureSource> MakePandoraSource(int32_t mic);
// `mono`: sessions run with one channel whatever they ask.
std::unique_ptr<CaptureSource> MakeSilentSource(bool mono);

// The release rule without a source (a session that never started): closes the shared card or
// array if open; false when neither was.
bool ReleaseSharedCaptureDevices();

}  // namespace ASR
