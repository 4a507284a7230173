// What every card driver here shares: the host's call sequence, the two halves per created
// input channel, delivery through bufferSwitchTimeInfo or bufferSwitch, and Start/Stop with a
// synchronous stop of the delivery thread. A driver adds where its samples come from, the rates
// it takes and, if it wants, faults injected into the host's calls.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asiodrv/asiodrv.h"

namespace asiodrv {

class CardDriver : public Driver {
public:
    // What the host is told about the card besides its inputs and rate.
    struct Shape {
        std::string name;
        std::string channelPrefix;  // channel i is named prefix + (i + 1)
        int32_t outputs = 0;
        int32_t minimumSize = 32, maximumSize = 8192, preferredSize = 480, granularity = 1;
        std::string badSizeMessage;  // the error message for a buffer size out of range
    };

    CardDriver(Shape shape, int32_t inputs, double rate);
    // Derived destructors call Release() first: the delivery thread runs their hooks.
    ~CardDriver() override;

    bool Init(void* systemHandle) override;
    void GetDriverName(char name[32]) override;
    int32_t GetDriverVersion() override { return 1; }
    void GetErrorMessage(char message[124]) override;
    Result Start() override;
    Result Stop() override;
    Result GetChannels(int32_t* inputs, int32_t* outputs) override;
    Result GetLatencies(int32_t* input, int32_t* output) override;
    Result GetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                         int32_t* granularity) override;
    Result CanSampleRate(double rate) override;
    Result GetSampleRate(double* rate) override;
    Result SetSampleRate(double rate) override;
    Result GetChannelInfo(ChannelInfo* info) override;
    Result CreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                         const Callbacks* callbacks) override;
    Result DisposeBuffers() override;

protected:
    struct Channel {
        int32_t channel;
        int32_t type;
        std::vector<unsigned char> halves[2];
    };

    // Hooks called with m_lock held, unless said otherwise.

    // Whether `call` fails by injection (the error message set); also where calls are counted.
    virtual bool Injected(Call) { return false; }
    // Opens the source on the first Init: sets m_inputs and m_rate, or the message and false.
    virtual bool OpenSource(std::string* error) = 0;
    // Whether SetSampleRate takes `rate`.
    virtual bool Accepts(double rate) const = 0;
    // The rate GetSampleRate reports.
    virtual double ReportedRate() { return m_rate; }
    virtual int32_t TypeOf(int32_t channel) const = 0;
    // Buffers were created with m_bufferSize: size the source's own scratch.
    virtual void BuffersCreated() {}
    // Start: readies the source (the message set on failure); `threaded` false delivers only
    // on the host's demand.
    virtual Result StartSource(bool* threaded) = 0;
    // Stop: wakes a delivery thread waiting on the source.
    virtual void Interrupt() {}
    // After the delivery thread ended (m_lock not held).
    virtual void Stopped() {}
    // On the delivery thread (m_lock not held): once before the first half, then before each
    // half, waits until it is due; false ends delivery.
    virtual void BeginRun() {}
    virtual bool AwaitHalf() = 0;
    // Writes the next samples into every channel's half `half` (m_lock not held).
    virtual void Fill(int32_t half) = 0;
    // A half was handed to the host (m_lock not held).
    virtual void Delivered() {}

    Result Fail(Result code, const std::string& message);
    // Fills and hands the host the next half.
    void DeliverHalf();
    // Stops delivery and drops the buffers, without fault injection.
    Result Release();
    // Holds off Stop while the host's thread delivers halves on demand.
    std::mutex& DemandLock() { return m_demandLock; }

    const Shape m_shape;
    std::mutex m_lock;  // guards the state below against the host's calls from several threads
    std::string m_error;
    bool m_init = false;
    int32_t m_inputs;
    double m_rate;
    std::vector<Channel> m_channels;
    int32_t m_bufferSize = 0;
    Callbacks m_callbacks{};
    bool m_timeInfo = false;
    int32_t m_half = 0;
    int64_t m_position = 0;
    bool m_running = false;

private:
    void Run();
    void StopThread();

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_demandLock;
};

}  // namespace asiodrv
