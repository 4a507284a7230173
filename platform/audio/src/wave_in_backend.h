// The back ends behind the waveIn calls, in the shape of SDL's audio drivers: each fills one
// small table, and wave_in.cpp lists them explicitly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_selection.h"
#include "platform/wave_in.h"

namespace platform::wavein {

// One opened recording stream.
class Stream {
public:
    virtual ~Stream() = default;
    // Fills `frames` frames of interleaved 16-bit samples, waiting as a device would.
    // Returns `frames`, kAborted after Abort, kGone when the device has been removed, or
    // another negative value for a failure that may pass.
    virtual long Read(int16_t* out, size_t frames) = 0;
    // From another thread: ends a Read in progress (and later ones) soon, until Resume.
    virtual void Abort() = 0;
    virtual void Resume() = 0;

    static constexpr long kAborted = -1000000;
    static constexpr long kGone = -1000001;
};

struct Device {
    char name[32];      // for WaveInGetDevCaps
    std::string id;     // what the back end opens
    uint16_t channels;  // what the device has (for the capabilities)
};

struct Backend {
    DeviceSelection::Kind kind;  // what selects it
    // The devices of `selection` (no text: the back end's defaults).
    std::vector<Device> (*detect)(const DeviceSelection& selection);
    // Opens `device` delivering `channels` channels at `rate`, read `bufferFrames` at a time.
    // Null with a waveIn error in *error when it cannot.
    std::unique_ptr<Stream> (*open)(const Device& device, int channels, int rate,
                                    uint32_t bufferFrames, MMRESULT* error);
};

// The variable that paces file devices, as the caller named it (null: real time).
std::string TimeScaleVariable();

extern const Backend kAlsaBackend;
extern const Backend kFileBackend;

}  // namespace platform::wavein
