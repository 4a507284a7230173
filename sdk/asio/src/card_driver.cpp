/*
 * Implements the host-facing calls that every card driver shares. Each call takes m_lock, asks the
 * Injected hook first, and records failures through Fail so that GetErrorMessage can report them.
 * The host is expected to call Init, then CreateBuffers, which allocates two halves per requested
 * input and picks the time-info or plain callback, then Start and Stop, and finally DisposeBuffers
 * or destruction, both of which end in Release. Start either spawns a thread running Run, which
 * alternates AwaitHalf and DeliverHalf, or leaves delivery to the derived driver on the host's
 * demand. Release ends delivery through StopThread before it clears the buffers.
 */
#include "card_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace asiodrv {
namespace {

// Copies at most size - 1 bytes and always terminates the result, so an over-long text is cut; a
// 40-character name written into the 32-byte field keeps its first 31 characters.
void CopyText(char* dst, size_t size, const std::string& text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

}  // namespace

// inputs and rate are starting values only; OpenSource may replace both on the first successful
// Init.
CardDriver::CardDriver(Shape shape, int32_t inputs, double rate)
    : m_shape(std::move(shape)), m_inputs(inputs), m_rate(rate) {}

// Release reports kInvalidMode when no buffers exist, and the destructor ignores that result.
CardDriver::~CardDriver() { Release(); }

// Stores the message for GetErrorMessage and passes the code through, so callers can write return
// Fail(...); every caller holds m_lock.
Result CardDriver::Fail(Result code, const std::string& message) {
    m_error = message;
    return code;
}

// The injection check runs before the m_init test, so an injected fault fails even a repeated
// Init. A second Init after a success returns true without reopening the source, and the system
// handle is ignored.
bool CardDriver::Init(void*) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kInit)) return false;
    if (m_init) return true;
    // On failure OpenSource has already written m_error and m_init stays false, so later calls
    // answer kNotPresent.
    if (!OpenSource(&m_error)) return false;
    m_init = true;
    // Drops any message left by earlier failed calls.
    m_error.clear();
    return true;
}

// Takes no lock because m_shape is const after construction.
void CardDriver::GetDriverName(char name[32]) { CopyText(name, 32, m_shape.name); }

void CardDriver::GetErrorMessage(char message[124]) {
    std::lock_guard<std::mutex> guard(m_lock);
    CopyText(message, 124, m_error);
}

Result CardDriver::GetChannels(int32_t* inputs, int32_t* outputs) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kGetChannels)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // Either pointer may be null; only the non-null ones are written.
    if (inputs) *inputs = m_inputs;
    if (outputs) *outputs = m_shape.outputs;
    return kOk;
}

Result CardDriver::GetLatencies(int32_t* input, int32_t* output) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kGetLatencies)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // Before CreateBuffers m_bufferSize is 0, so the preferred size is reported. After
    // CreateBuffers(..., 256, ...) the answer is 256 even when the preferred size is 480. Input
    // and output get the same value.
    const int32_t size = m_bufferSize ? m_bufferSize : m_shape.preferredSize;
    if (input) *input = size;
    if (output) *output = size;
    return kOk;
}

Result CardDriver::GetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                 int32_t* granularity) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kGetBufferSize)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (minimum) *minimum = m_shape.minimumSize;
    if (maximum) *maximum = m_shape.maximumSize;
    if (preferred) *preferred = m_shape.preferredSize;
    if (granularity) *granularity = m_shape.granularity;
    return kOk;
}

// Unlike the other queries, this one answers before Init, judged against whatever m_rate holds at
// that time.
Result CardDriver::CanSampleRate(double rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kCanSampleRate)) return kHardwareFault;
    return Accepts(rate) ? kOk : kNoClock;
}

Result CardDriver::GetSampleRate(double* rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kGetSampleRate)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    if (!rate) return Fail(kInvalidParameter, "no rate");
    *rate = ReportedRate();
    return kOk;
}

Result CardDriver::SetSampleRate(double rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kSetSampleRate)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // Rate support is checked before the running state, so an unsupported rate asked for while
    // running reports kNoClock, not kInvalidMode.
    if (!Accepts(rate)) return Fail(kNoClock, "rate not supported");
    if (m_running) return Fail(kInvalidMode, "running");
    m_rate = rate;
    return kOk;
}

Result CardDriver::GetChannelInfo(ChannelInfo* info) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kGetChannelInfo)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // Only inputs are described; a request with isInput zero, or a channel outside 0..m_inputs-1,
    // fails.
    if (!info || !info->isInput || info->channel < 0 || info->channel >= m_inputs)
        return Fail(kInvalidParameter, "no such input");
    info->isActive = 0;
    // A channel is active when CreateBuffers made buffers for it.
    for (const Channel& c : m_channels)
        if (c.channel == info->channel) info->isActive = 1;
    info->channelGroup = 0;
    info->type = TypeOf(info->channel);
    // Names are one-based: channel 0 with the prefix "Input " becomes "Input 1", cut to fit the
    // name field.
    CopyText(info->name, sizeof info->name,
             m_shape.channelPrefix + std::to_string(info->channel + 1));
    return kOk;
}

Result CardDriver::CreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                 const Callbacks* callbacks) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kCreateBuffers)) return kHardwareFault;
    if (!m_init) return Fail(kNotPresent, "not initialised");
    // A second CreateBuffers without DisposeBuffers in between is refused.
    if (!m_channels.empty()) return Fail(kInvalidMode, "buffers already created");
    if (!infos || count <= 0 || !callbacks) return Fail(kInvalidParameter, "no buffers asked");
    // Only the minimum..maximum range is checked here; granularity is not enforced.
    if (bufferSize < m_shape.minimumSize || bufferSize > m_shape.maximumSize)
        return Fail(kInvalidMode, m_shape.badSizeMessage);
    // Channels are built in a local vector, so a bad entry part-way through leaves m_channels
    // empty and the host can retry.
    std::vector<Channel> channels;
    for (int32_t i = 0; i < count; ++i) {
        if (!infos[i].isInput || infos[i].channelNum < 0 || infos[i].channelNum >= m_inputs)
            return Fail(kInvalidParameter, "no such input");
        Channel c;
        c.channel = infos[i].channelNum;
        c.type = TypeOf(c.channel);
        const int32_t bytes = SampleBytes(c.type);
        if (bytes == 0) return Fail(kInvalidMode, "sample type not supported");
        // Each half holds bufferSize zeroed samples of the channel's type; 256 frames of a 3-byte
        // type give 768 bytes per half.
        c.halves[0].assign(static_cast<size_t>(bufferSize) * bytes, 0);
        c.halves[1].assign(static_cast<size_t>(bufferSize) * bytes, 0);
        channels.push_back(std::move(c));
    }
    m_channels = std::move(channels);
    // Pointers are taken from m_channels after the move, in the host's order, and stay valid until
    // Release clears it. A channel listed twice gets two independent pairs of halves.
    for (int32_t i = 0; i < count; ++i) {
        infos[i].buffers[0] = m_channels[i].halves[0].data();
        infos[i].buffers[1] = m_channels[i].halves[1].data();
    }
    m_bufferSize = bufferSize;
    m_callbacks = *callbacks;
    // Time-info delivery is used only when the host answers 1 both to whether kSupportsTimeInfo is
    // a supported selector and to that selector itself. Without asioMessage, the plain
    // bufferSwitch is used.
    m_timeInfo =
        m_callbacks.asioMessage &&
        m_callbacks.asioMessage(kSelectorSupported, kSupportsTimeInfo, nullptr, nullptr) == 1 &&
        m_callbacks.asioMessage(kSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    // A host that claims time info but gives no bufferSwitchTimeInfo falls back to bufferSwitch.
    if (m_timeInfo && !m_callbacks.bufferSwitchTimeInfo) m_timeInfo = false;
    // Every new set of buffers starts delivery at half 0 and sample position 0.
    m_half = 0;
    m_position = 0;
    // Runs under m_lock with m_bufferSize already set, so the hook can size its scratch from it.
    BuffersCreated();
    return kOk;
}

Result CardDriver::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Injected(Call::kStart)) return kHardwareFault;
    if (m_channels.empty()) return Fail(kInvalidMode, "no buffers");
    // A second Start while running succeeds without spawning a second thread.
    if (m_running) return kOk;
    bool threaded = true;
    // threaded starts as true; a driver that sets it false delivers halves itself when the host
    // asks.
    const Result r = StartSource(&threaded);
    if (r != kOk) return r;
    m_running = true;
    // m_stop is cleared before the thread exists, so Run does not see the previous stop.
    m_stop = false;
    if (threaded) m_thread = std::thread([this] { Run(); });
    return kOk;
}

// Only the injection check holds m_lock here; StopThread takes the lock itself. Stopping a driver
// that isn't running returns kOk.
Result CardDriver::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (Injected(Call::kStop)) return kHardwareFault;
    }
    StopThread();
    return kOk;
}

// Ends delivery: once it returns, no callback runs.
void CardDriver::StopThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A second call, such as Stop followed by Release, returns here without running Stopped
        // again.
        if (!m_running) return;
        m_stop = true;
        m_running = false;
        // Interrupt runs after m_stop is set, so a woken AwaitHalf returns into a loop that sees
        // the stop.
        Interrupt();
        t = std::move(m_thread);
    }
    // The handle was moved out under m_lock and is joined after the lock is released, so the
    // delivery thread can finish a half whose callback calls the driver's locked methods.
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stopped from its own callback: it ends after this half
        else
            t.join();
    }
    Stopped();
    // Taking m_demandLock and dropping it at once waits for any Pump that is still delivering
    // halves on the host's thread. m_running is already false, so no new Pump starts.
    std::lock_guard<std::mutex> wait(m_demandLock);
}

Result CardDriver::DisposeBuffers() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (Injected(Call::kDisposeBuffers)) return kHardwareFault;
    }
    return Release();
}

Result CardDriver::Release() {
    // StopThread runs before m_lock is taken here because it takes m_lock itself.
    StopThread();
    std::lock_guard<std::mutex> guard(m_lock);
    // A second dispose reports kInvalidMode, because no buffers remain.
    if (m_channels.empty()) return Fail(kInvalidMode, "no buffers");
    m_channels.clear();
    // The host's callbacks are cleared; m_timeInfo is left alone and recomputed by the next
    // CreateBuffers.
    m_callbacks = Callbacks{};
    m_bufferSize = 0;
    return kOk;
}

void CardDriver::Run() {
    BeginRun();
    while (!m_stop) {
        // m_stop is read again after AwaitHalf, so a stop that arrives while waiting ends delivery
        // before another half is filled.
        if (!AwaitHalf() || m_stop) break;
        DeliverHalf();
    }
}

// Runs without m_lock, either on the delivery thread or on the host's thread through a pump.
void CardDriver::DeliverHalf() {
    Fill(m_half);
    if (m_timeInfo) {
        Time t{};
        t.timeInfo.speed = 1;
        // systemTimeNs comes from the steady clock, so it never goes backwards but is not wall
        // time.
        t.timeInfo.systemTimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        // samplePosition is the frame count at the start of this half: 0, then 256, then 512 with
        // 256-frame buffers, plus any frames a driver skipped.
        t.timeInfo.samplePosition = m_position;
        t.timeInfo.sampleRate = m_rate;
        m_callbacks.bufferSwitchTimeInfo(&t, m_half, 1);
    } else if (m_callbacks.bufferSwitch) {
        m_callbacks.bufferSwitch(m_half, 1);
    }
    m_position += m_bufferSize;
    // Halves alternate 0, 1, 0, ...; the callback has just received the half that was filled.
    m_half ^= 1;
    Delivered();
}

}  // namespace asiodrv
