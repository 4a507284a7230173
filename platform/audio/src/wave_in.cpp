/*
 * Implements the waveIn recording calls over pluggable back ends. Device lists come from the back
 * end picked by the devices variable, which is read afresh on every call. WaveInOpen checks the
 * format, opens a Stream, registers an OpenDevice under a new handle and starts its worker thread.
 * Callers queue prepared headers with WaveInAddBuffer; once started, the worker fills the front
 * header from Stream::Read and posts MM_WIM_DATA to the callback thread. Stop, Reset and Close
 * take the device lock and abort the stream before touching the queue, and the epoch counter voids
 * data from a read that began before them.
 */
#include "platform/wave_in.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/thread_messages.h"
#include "wave_in_backend.h"

namespace platform {

using wavein::Backend;
using wavein::Stream;

namespace {

// Explicit, so a static library cannot drop one.
const Backend* const kBackends[] = {&wavein::kAlsaBackend, &wavein::kFileBackend};

// Set from other programs' static initialisers too: built on first use.
struct Variables {
    // Guards both strings, since setters and readers may run on different threads.
    std::mutex lock;
    std::string devices, timeScale;
};
Variables& TheVariables() {
    // Allocated and never deleted, so it outlives static destruction at exit.
    static Variables* v = new Variables;  // device workers may read it during exit
    return *v;
}

std::string DevicesVariable() {
    Variables& v = TheVariables();
    std::lock_guard<std::mutex> g(v.lock);
    return v.devices;
}

// Reads the devices variable on every call, so a change through WaveInUseVariables shows in the
// next count, caps or open. Default selects ALSA; otherwise the back end whose kind matches is
// used. An unmatched kind leaves *backend null and the list empty, so WaveInOpen's index check
// fails before the null back end is touched.
std::vector<wavein::Device> Devices(const Backend** backend) {
    const std::string variable = DevicesVariable();
    const DeviceSelection s = ReadDeviceSelection(variable.empty() ? nullptr : variable.c_str());
    const Backend* chosen = nullptr;
    if (s.kind == DeviceSelection::Kind::Default) chosen = &wavein::kAlsaBackend;
    for (const Backend* b : kBackends)
        if (b->kind == s.kind) chosen = b;
    if (backend) *backend = chosen;
    if (!chosen) return {};  // an unknown back end has no devices
    return chosen->detect(s);
}

// One open device. Its worker fills queued buffers and posts them to the callback thread.
struct OpenDevice {
    HWAVEIN handle = 0;
    // Zero for CALLBACK_NULL, which makes Post do nothing.
    uint32_t callbackThread = 0;
    // Bytes per frame: 2 for mono, 4 for stereo, since only 16-bit PCM is accepted.
    uint32_t blockAlign = 0;
    std::unique_ptr<Stream> stream;

    // Guards the queue, flags and epoch; the worker drops it only around Stream::Read.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<WaveHdr*> queue;  // added, not yet handed back; the front is being filled
    bool started = false;
    bool closing = false;
    // Set when the stream reports kGone; the worker then idles until closing, and queued buffers
    // stay until Reset.
    bool gone = false;
    // True while the worker is inside Stream::Read with the lock released; Halt waits for it to
    // clear.
    bool reading = false;
    uint64_t epoch = 0;  // moves on at every stop and reset: a read in flight is void
    std::thread worker;

    // The handle goes as wParam and the header, or null, as lParam.
    void Post(uint32_t message, WaveHdr* header) {
        if (callbackThread)
            PostThreadMessage(callbackThread, message, uintptr_t(handle), intptr_t(header));
    }

    void Run() {
        std::vector<int16_t> scratch;
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            wake.wait(g, [&] { return closing || (started && !gone && !queue.empty()); });
            if (closing) return;
            WaveHdr* h = queue.front();
            // Remembers the epoch so that a Stop or Reset during the unlocked read is noticed
            // afterwards.
            const uint64_t at = epoch;
            // Whole frames only: a 17640-byte buffer at blockAlign 4 gives 4410 frames and 8820
            // samples; bytes past the last whole frame stay unwritten.
            const size_t frames = h->dwBufferLength / blockAlign;
            scratch.resize(frames * blockAlign / 2);
            reading = true;
            // Read runs unlocked so AddBuffer, Stop and Close can take the lock meanwhile; the
            // Abort they call ends a blocked read.
            g.unlock();
            const long n = stream->Read(scratch.data(), frames);
            g.lock();
            reading = false;
            // Wakes Halt, which waits for reading to clear.
            wake.notify_all();
            // A removed device posts MM_WIM_CLOSE once; the wait predicate then holds the worker
            // until closing.
            if (n == Stream::kGone) {
                gone = true;
                Post(MM_WIM_CLOSE, nullptr);
                continue;
            }
            if (n < 0) {  // a passing failure: try again shortly
                // An aborted read loops straight back without the pause; Halt has already cleared
                // started, so the worker goes to sleep.
                if (n != Stream::kAborted) wake.wait_for(g, std::chrono::milliseconds(10));
                continue;
            }
            // The data is dropped when a stop or reset came between, or the header is no longer at
            // the front; Stop or Reset has already handed that header back.
            if (epoch != at || queue.empty() || queue.front() != h) continue;
            std::memcpy(h->lpData, scratch.data(), size_t(n) * blockAlign);
            // Counts only the n frames actually read.
            h->dwBytesRecorded = uint32_t(size_t(n) * blockAlign);
            // DONE replaces INQUEUE before posting, so the owner may unprepare or requeue the
            // header on MM_WIM_DATA.
            h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
            queue.pop_front();
            Post(MM_WIM_DATA, h);
        }
    }

    // Stops reading and waits until no read is in flight. Called with `lock` held.
    void Halt(std::unique_lock<std::mutex>& g) {
        // Clearing started first keeps the worker from beginning another read once this one ends.
        started = false;
        // Bumping the epoch voids whatever the read in flight returns.
        ++epoch;
        stream->Abort();
        // Waits with the lock released; the worker notifies after clearing reading.
        wake.wait(g, [&] { return !reading; });
        // Resumes before returning, so that the next Start reads normally.
        stream->Resume();
    }

    // Returns a header unfilled: dwBytesRecorded keeps the zero that AddBuffer set.
    void HandBack(WaveHdr* h) {
        h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Post(MM_WIM_DATA, h);
    }
};

std::mutex g_devicesLock;
// Shares ownership with the worker lambda and with callers of Find, so a device outlives its
// removal from the map until they let go.
std::map<HWAVEIN, std::shared_ptr<OpenDevice>> g_devices;
HWAVEIN g_lastHandle = 0;

// Returns a copy of the shared pointer, so the device stays alive for the whole call even if it is
// closed meanwhile.
std::shared_ptr<OpenDevice> Find(HWAVEIN h) {
    std::lock_guard<std::mutex> g(g_devicesLock);
    auto it = g_devices.find(h);
    return it == g_devices.end() ? nullptr : it->second;
}

// The size must cover the whole header; a null data pointer or a zero length is refused.
bool ValidHeader(const WaveHdr* h, uint32_t size) {
    return h && size >= sizeof(WaveHdr) && h->lpData && h->dwBufferLength > 0;
}

}  // namespace

std::string wavein::TimeScaleVariable() {
    Variables& v = TheVariables();
    std::lock_guard<std::mutex> g(v.lock);
    return v.timeScale;
}

// Null is stored as an empty string, and Devices passes empty on as null to ReadDeviceSelection.
void WaveInUseVariables(const char* devices, const char* timeScale) {
    Variables& v = TheVariables();
    std::lock_guard<std::mutex> g(v.lock);
    v.devices = devices ? devices : "";
    v.timeScale = timeScale ? timeScale : "";
}

// Converts to the ANSI code page and keeps at most 31 bytes plus the terminator: with 30 bytes
// taken, a two-byte character would reach 32, so the name ends at 30. Single-byte '[', ']' and '='
// become '_'. A lead byte with no trail byte is copied as one byte.
void MakeDeviceName(const char* utf8, char (&out)[32]) {
    std::string gbk = Utf8ToAnsi(utf8 ? utf8 : "");
    size_t n = 0;
    for (size_t i = 0; i < gbk.size();) {
        // A GBK lead byte (0x81..0xFE) starts a two-byte character: never cut one in half.
        const size_t len =
            (static_cast<unsigned char>(gbk[i]) >= 0x81 && i + 1 < gbk.size()) ? 2 : 1;
        if (n + len > 31) break;
        for (size_t k = 0; k < len; ++k) {
            char c = gbk[i + k];
            if (len == 1 && (c == '[' || c == ']' || c == '=')) c = '_';
            out[n++] = c;
        }
        i += len;
    }
    out[n] = '\0';
}

// Each call runs detection again, so the count can change between calls.
uint32_t WaveInGetNumDevs() { return uint32_t(Devices(nullptr).size()); }

MMRESULT WaveInGetDevCaps(uint32_t device, WaveInCaps* caps) {
    if (!caps) return MMSYSERR_INVALPARAM;
    const std::vector<wavein::Device> all = Devices(nullptr);
    if (device >= all.size()) return MMSYSERR_BADDEVICEID;
    std::memset(caps, 0, sizeof *caps);
    std::memcpy(caps->szPname, all[device].name, sizeof caps->szPname);
    caps->wChannels = all[device].channels;
    caps->dwFormats = 0xFFF;  // the classic 11/22/44 kHz, 8/16-bit, mono/stereo set
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInOpen(HWAVEIN* handle, uint32_t device, const WaveFormatEx* f, uintptr_t callback,
                    uintptr_t, uint32_t flags) {
    if (!f) return MMSYSERR_INVALPARAM;
    // Only thread callbacks or none are accepted; the instance argument is ignored.
    if (flags != CALLBACK_THREAD && flags != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
    const Backend* backend = nullptr;
    const std::vector<wavein::Device> all = Devices(&backend);
    if (device >= all.size()) return MMSYSERR_BADDEVICEID;
    // Accepts only 16-bit PCM, mono or stereo, at 1000 to 192000 Hz with consistent fields: 44100
    // Hz stereo needs nBlockAlign 4 and nAvgBytesPerSec 176400.
    const bool pcm16 = f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 &&
                       (f->nChannels == 1 || f->nChannels == 2) && f->nSamplesPerSec >= 1000 &&
                       f->nSamplesPerSec <= 192000 && f->nBlockAlign == f->nChannels * 2 &&
                       f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
    if (!pcm16) return WAVERR_BADFORMAT;
    // The format is checked before the handle, so a bad format reports WAVERR_BADFORMAT even when
    // the handle is null.
    if (!handle) return MMSYSERR_INVALPARAM;
    auto d = std::make_shared<OpenDevice>();
    d->blockAlign = f->nBlockAlign;
    d->callbackThread = flags == CALLBACK_THREAD ? uint32_t(callback) : 0;
    MMRESULT error = MMSYSERR_ERROR;
    // Buffers are usually 100 ms; the back end reads one buffer at a time.
    d->stream = backend->open(all[device], f->nChannels, int(f->nSamplesPerSec),
                              f->nSamplesPerSec / 10, &error);
    // error stays MMSYSERR_ERROR if the back end fails without setting it.
    if (!d->stream) return error;
    {
        std::lock_guard<std::mutex> g(g_devicesLock);
        // Takes a new handle from a counter shared by all devices, under the map lock.
        d->handle = ++g_lastHandle;
        g_devices.emplace(d->handle, d);
    }
    *handle = d->handle;
    // MM_WIM_OPEN is posted before the worker exists, so it comes before any data message.
    d->Post(MM_WIM_OPEN, nullptr);
    // The lambda holds a reference, so the worker's device stays valid after Close erases it from
    // the map.
    d->worker = std::thread([d] { d->Run(); });
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInPrepareHeader(HWAVEIN handle, WaveHdr* h, uint32_t size) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!ValidHeader(h, size)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> g(d->lock);
    h->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInUnprepareHeader(HWAVEIN handle, WaveHdr* h, uint32_t size) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!h || size < sizeof(WaveHdr)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> g(d->lock);
    // A header that is still queued cannot be unprepared.
    if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    h->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInAddBuffer(HWAVEIN handle, WaveHdr* h, uint32_t size) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!ValidHeader(h, size)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> g(d->lock);
    if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // A buffer shorter than one frame would read zero frames, so it is refused.
    if (h->dwBufferLength < d->blockAlign) return MMSYSERR_INVALPARAM;
    // Clears DONE and marks the header queued; the worker fills headers in the order they were
    // added.
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    h->dwBytesRecorded = 0;
    d->queue.push_back(h);
    d->wake.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInStart(HWAVEIN handle) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> g(d->lock);
    // Starting twice does nothing more; the worker resumes with the front buffer.
    d->started = true;
    d->wake.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInStop(HWAVEIN handle) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    std::unique_lock<std::mutex> g(d->lock);
    // Stop on a stopped device does nothing and leaves the queue intact.
    if (!d->started) return MMSYSERR_NOERROR;
    d->Halt(g);
    // Only the front buffer, the one being filled, goes back, empty; later buffers stay queued for
    // the next Start.
    if (!d->queue.empty()) {
        d->HandBack(d->queue.front());
        d->queue.pop_front();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInReset(HWAVEIN handle) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    std::unique_lock<std::mutex> g(d->lock);
    // Halts even when already stopped, then returns every queued buffer in order, each with no
    // data.
    d->Halt(g);
    for (WaveHdr* h : d->queue) d->HandBack(h);
    d->queue.clear();
    return MMSYSERR_NOERROR;
}

MMRESULT WaveInClose(HWAVEIN handle) {
    auto d = Find(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    {
        std::unique_lock<std::mutex> g(d->lock);
        // Close is refused while buffers are queued, so the caller must Reset first.
        if (!d->queue.empty()) return WAVERR_STILLPLAYING;
        d->closing = true;
        // Abort ends a blocked Read so the worker can see closing and exit.
        d->stream->Abort();
        d->wake.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(g_devicesLock);
        // When two closes race, only the one that erases the entry goes on to join the worker.
        if (!g_devices.erase(handle)) return MMSYSERR_INVALHANDLE;  // closed meanwhile
    }
    // Joined outside every lock, since the worker needs d->lock to finish.
    if (d->worker.joinable()) d->worker.join();
    // Posted after the join, so no data message can follow MM_WIM_CLOSE.
    d->Post(MM_WIM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

}  // namespace platform
