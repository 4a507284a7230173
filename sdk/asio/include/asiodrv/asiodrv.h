// Multichannel sound-card drivers and their driver list, as the bridge's card capture calls them:
// a driver hands the host two halves of one buffer per input channel and calls the host back
// whenever a half is full. Not related to Boost.Asio.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace asiodrv {

// 0 is success; every other value a failure.
using Result = int32_t;
constexpr Result kOk = 0;
constexpr Result kNotPresent = 1;
constexpr Result kHardwareFault = 2;
constexpr Result kInvalidParameter = 3;
constexpr Result kInvalidMode = 4;
constexpr Result kNoClock = 5;
constexpr Result kNoMemory = 6;

// Sample layouts of a channel's buffers.
enum SampleType : int32_t {
    kInt16LSB = 16,
    kInt24LSB = 17,  // packed, 3 bytes a sample
    kInt32LSB = 18,
    kFloat32LSB = 19,
    kFloat64LSB = 20,
};

// Bytes a sample of `type` takes; 0 for a type no driver here delivers.
int32_t SampleBytes(int32_t type);

// Selectors of the host's message callback.
enum Selector : int32_t {
    kSelectorSupported = 1,  // value: is this selector answered?
    kEngineVersion = 2,
    kResetRequest = 3,
    kBufferSizeChange = 4,
    kResyncRequest = 5,
    kLatenciesChanged = 6,
    kSupportsTimeInfo = 7,  // 1: deliver through bufferSwitchTimeInfo
    kSupportsTimeCode = 8,
    kMmcCommand = 9,
    kSupportsInputMonitor = 10,
};

struct DriverInfo {
    int32_t asioVersion;
    int32_t driverVersion;
    char name[32];
    char errorMessage[124];
    void* sysRef;
};

struct BufferInfo {
    int32_t isInput;     // in: 1 for an input channel
    int32_t channelNum;  // in: the channel
    void* buffers[2];    // out: the two halves, filled by the driver
};

struct ChannelInfo {
    int32_t channel;  // in
    int32_t isInput;  // in
    int32_t isActive;
    int32_t channelGroup;
    int32_t type;  // SampleType
    char name[32];
};

struct TimeInfo {
    double speed;
    int64_t systemTimeNs;    // steady clock when the half became full
    int64_t samplePosition;  // frames delivered before this half
    double sampleRate;
    uint32_t flags;
};

struct Time {
    TimeInfo timeInfo;
};

// The host's callbacks. A driver that the host answers 1 for kSupportsTimeInfo delivers every
// half through bufferSwitchTimeInfo, else through bufferSwitch.
struct Callbacks {
    void (*bufferSwitch)(int32_t index, int32_t processNow);
    void (*sampleRateDidChange)(double rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    Time* (*bufferSwitchTimeInfo)(Time* params, int32_t index, int32_t processNow);
};

// One open driver. Stop and DisposeBuffers are synchronous: once they return, no callback runs.
class Driver {
public:
    virtual ~Driver() = default;
    virtual bool Init(void* systemHandle) = 0;
    virtual void GetDriverName(char name[32]) = 0;
    virtual int32_t GetDriverVersion() = 0;
    virtual void GetErrorMessage(char message[124]) = 0;
    virtual Result Start() = 0;
    virtual Result Stop() = 0;
    virtual Result GetChannels(int32_t* inputs, int32_t* outputs) = 0;
    virtual Result GetLatencies(int32_t* input, int32_t* output) = 0;
    virtual Result GetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                 int32_t* granularity) = 0;
    virtual Result CanSampleRate(double rate) = 0;
    virtual Result GetSampleRate(double* rate) = 0;
    virtual Result SetSampleRate(double rate) = 0;
    virtual Result GetChannelInfo(ChannelInfo* info) = 0;
    virtual Result CreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                 const Callbacks* callbacks) = 0;
    virtual Result DisposeBuffers() = 0;
    virtual Result OutputReady() = 0;
};

// The driver list, built on first use from SAYLOOM_ASIO: "file:PATH" (one file driver over a
// multichannel WAV file), "alsa:NAME" (one ALSA capture device); unset or empty, one driver per
// ALSA sound card.
int32_t DriverCount();
// The driver's name into `name` (cut to fit, always terminated). kOk, or kInvalidParameter.
Result DriverName(int32_t index, char* name, int32_t size);
// Opens the driver at `index`; a driver already open stays the same object.
Result OpenDriver(int32_t index, Driver** driver);
// Closes (destroys) the driver at `index` if open.
Result CloseDriver(int32_t index);

// The file/generator driver. Faults make chosen calls fail.
enum class Call : int32_t {
    kInit,
    kGetChannels,
    kGetBufferSize,
    kCanSampleRate,
    kSetSampleRate,
    kGetSampleRate,
    kOutputReady,
    kCreateBuffers,
    kGetChannelInfo,
    kGetLatencies,
    kStart,
    kStop,
    kDisposeBuffers,
    kDeliver,  // a half handed to the host (not a host call)
    kCount
};

// How often each call was made; shared with the test that configured the driver, so it
// outlives the driver.
using CallCounts = std::array<std::atomic<int32_t>, static_cast<size_t>(Call::kCount)>;

struct Fault {
    Call call;
    int32_t nth;  // fails the nth call (1 = first); 0 fails every call
};

struct Tone {
    double frequency;  // Hz
    double amplitude;  // of full scale, 0..1
};

struct FileDriverConfig {
    std::string name = "Sayloom File";
    // A multichannel WAV file (16/24/32-bit integer or 32-bit float PCM), played in a loop at its
    // own rate. Empty: a generator with `inputs` channels playing `tones`.
    std::string path;
    int32_t inputs = 2;
    int32_t outputs = 0;
    double rate = 48000;  // generator: the rate until the host sets another
    // The i-th GetSampleRate reports reportedRates[i] (the last one repeats); empty: the rate.
    std::vector<double> reportedRates;
    // Rates SetSampleRate accepts besides the current one; empty: 8000..192000 (generator) or
    // only the file's rate.
    std::vector<double> acceptedRates;
    int32_t sampleType = kInt16LSB;
    std::vector<int32_t> channelTypes;  // per input, overriding sampleType (mixed cards)
    int32_t minimumSize = 32, maximumSize = 8192, preferredSize = 480, granularity = 1;
    std::vector<Tone> tones;  // per input channel; missing: silence
    // Pump mode: no thread of its own; the host delivers halves with Pump. Otherwise a thread
    // delivers them at the card's pace, scaled by `timeScale` (negative: SAYLOOM_TIME_SCALE).
    bool pump = false;
    double timeScale = -1;
    std::vector<Fault> faults;
    std::shared_ptr<CallCounts> counts;  // null: the driver keeps its own
};

class FileDriver;

// Tests replace the list; an empty list restores the one SAYLOOM_ASIO describes (read anew).
// Drivers still open are closed first.
void SetFileDrivers(const std::vector<FileDriverConfig>& configs);
// The open file driver at `index`, or null.
FileDriver* OpenFileDriver(int32_t index);

// Pump mode: fills and delivers `halves` halves on the calling thread. false when not started.
bool Pump(FileDriver* driver, int32_t halves = 1);
// How often `call` was made on this driver.
int32_t CallCount(FileDriver* driver, Call call);
int32_t CallCount(const CallCounts& counts, Call call);

// Test seam: the clock the file drivers pace by and their sleep (null: the real ones). Set it
// before a driver starts.
using PaceNow = std::chrono::steady_clock::time_point (*)();
using PaceSleep = void (*)(std::chrono::steady_clock::time_point until);
void SetPacingClockForTest(PaceNow now, PaceSleep sleepUntil);

}  // namespace asiodrv
