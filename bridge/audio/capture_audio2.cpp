/*
 * Drives one waveIn device behind a mutex. Init only records the format. Start opens the device
 * with its notices posted to the callback thread and queues ten buffers of m_uPerSampleSize bytes.
 * GetData, run on that thread, takes one notice per call and requeues each buffer it drains. Stop
 * and the destructor both end in Close, which stops, resets, unprepares and closes in that order.
 */
#include "audio/capture_audio2.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "app/log_source.h"
#include "app/text.h"
#include "client/error.h"
#include "platform/thread_messages.h"

// Lines of this file go to the log under its module's name (why: app/log_source.h).
#define CAPTURE_LOG(severity) SAYLOOM_LOG_AS(kLogCaptureAudio2, severity)

namespace ASR {

using namespace platform;

namespace {

// Hands the bridge's environment variables to the waveIn layer once per process, whichever entry
// point below runs first. Device counts, caps and captures therefore all see the same device
// choice.
void UseBridgeVariables() {
    static std::once_flag once;
    std::call_once(once, [] { WaveInUseVariables("SAYLOOM_WAVEIN", "SAYLOOM_TIME_SCALE"); });
}

}  // namespace

uint32_t WaveInDeviceCount() {
    UseBridgeVariables();
    return WaveInGetNumDevs();
}

MMRESULT WaveInDeviceCaps(uint32_t device, WaveInCaps* caps) {
    UseBridgeVariables();
    return WaveInGetDevCaps(device, caps);
}

AudioCapute2::AudioCapute2() { UseBridgeVariables(); }

AudioCapute2::~AudioCapute2() { Close(); }

int AudioCapute2::Init(uint32_t callbackThread, uint32_t device, uint32_t sampleRate,
                       uint32_t channels, uint32_t bitsPerSample, uint32_t bufferSize) {
    std::lock_guard<std::mutex> g(m_lock);
    // Checked before anything is stored, so a refused Init leaves the earlier settings as they
    // were.
    if (m_bInit || channels > 2 || sampleRate > 96000) return -1;
    m_uCallbackThread = callbackThread;
    m_uDevice = device;
    m_uSampleRate = sampleRate;
    m_uChannels = channels;
    m_uBitsPerSample = bitsPerSample;
    m_uPerSampleSize = bufferSize;
    m_bInit = true;
    return 1;
}

int AudioCapute2::Start() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bInit) return -1;
    // A second start would open the device again and lose the first handle and buffers.
    if (m_hWaveIn) return -1;
    WaveFormatEx f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = uint16_t(m_uChannels);
    f.nSamplesPerSec = m_uSampleRate;
    // Example: 16 bits, 1 channel, 16000 Hz gives 32000 bytes per second and a block align of 2.
    f.nAvgBytesPerSec = m_uBitsPerSample * m_uChannels * m_uSampleRate / 8;
    f.nBlockAlign = uint16_t(m_uBitsPerSample * m_uChannels / 8);
    f.wBitsPerSample = uint16_t(m_uBitsPerSample);
    f.cbSize = 0;
    CAPTURE_LOG(INFO) << "nChannels: " << f.nChannels << ",nSamplesPerSec: " << f.nSamplesPerSec
                      << ",nAvgBytesPerSec: " << f.nAvgBytesPerSec
                      << ",wBitsPerSample: " << f.wBitsPerSample
                      << ",m_uPerSampleSize: " << m_uPerSampleSize;
    HWAVEIN h = 0;
    const MMRESULT rc = WaveInOpen(&h, m_uDevice, &f, m_uCallbackThread, 0, CALLBACK_THREAD);
    if (rc != MMSYSERR_NOERROR) {
        CAPTURE_LOG(ERROR) << LogText(GBK("设备不支持设定的输入格式 ")) << rc;
        return -1;
    }
    m_hWaveIn = h;
    // The headers and their blocks stay in member vectors while the device fills them after Start
    // returns. Each header's data pointer points into the block with the same index.
    m_headers.assign(kBufferCount, WaveHdr{});
    m_blocks.assign(kBufferCount, std::vector<char>(m_uPerSampleSize));
    for (int i = 0; i < kBufferCount; ++i) {
        WaveHdr& hdr = m_headers[size_t(i)];
        hdr.lpData = m_blocks[size_t(i)].data();
        hdr.dwBufferLength = m_uPerSampleSize;
        if (WaveInPrepareHeader(h, &hdr, sizeof hdr) != MMSYSERR_NOERROR ||
            WaveInAddBuffer(h, &hdr, sizeof hdr) != MMSYSERR_NOERROR) {
            // Close undoes the open and drops all the buffers, and it leaves the handle at 0. A
            // later Start therefore begins from nothing.
            Close();
            return -1;
        }
    }
    WaveInStart(h);
    return 1;
}

int AudioCapute2::GetData(void* buffer, uint32_t capacity, uint32_t* length) {
    bool closed = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bInit) return -1;
        ThreadMessage m;
        if (!PeekThreadMessage(&m)) return -1;
        // Notices of a device closed before (or of another one) are stale: only this open
        // device's count.
        if (!m_hWaveIn || m.wParam != m_hWaveIn) return -1;
        switch (m.message) {
        case MM_WIM_OPEN: ConsoleWrite(GBK("打开录音设备 \n")); return -1;
        case MM_WIM_CLOSE:
            ConsoleWrite(GBK("关闭录音设备 \n"));
            closed = true;
            break;
        case MM_WIM_DATA: {
            auto* hdr = reinterpret_cast<WaveHdr*>(m.lParam);
            // Only headers from this object's own vector are accepted. Any other pointer is left
            // untouched.
            const bool ours = std::any_of(m_headers.begin(), m_headers.end(),
                                          [&](const WaveHdr& x) { return &x == hdr; });
            if (!ours) return -1;
            WaveInUnprepareHeader(m_hWaveIn, hdr, sizeof *hdr);
            // Example: 2048 bytes recorded and a capacity of 1280 copies 1280 bytes, and the rest
            // is gone once the header is queued again. With no buffer, only the count is reported.
            const uint32_t n = std::min(
                {hdr->dwBytesRecorded, hdr->dwBufferLength, buffer ? capacity : UINT32_MAX});
            if (buffer && n) std::memcpy(buffer, hdr->lpData, n);
            if (length) *length = n;
            // The buffer goes back to the device so that it keeps all ten in rotation. Every
            // filled buffer taken here is requeued this way.
            WaveInPrepareHeader(m_hWaveIn, hdr, sizeof *hdr);
            WaveInAddBuffer(m_hWaveIn, hdr, sizeof *hdr);
            return 1;
        }
        default: return -1;
        }
    }
    // Reported without the lock: the exit waits five seconds, and Stop must not wait for it.
    if (closed) {
        ReportError(kErrAudioCapture);
        ExitUnlessDebug(5000);
    }
    return -1;
}

int AudioCapute2::Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_bInit) Close();
    return 1;
}

int AudioCapute2::Close() {
    // The handle is read first, so that the headers can be unprepared against it after the stop
    // and reset and before it is closed.
    const HWAVEIN h = m_hWaveIn;
    if (h) {
        WaveInStop(h);
        WaveInReset(h);
    }
    if (!m_headers.empty()) {
        for (WaveHdr& hdr : m_headers) WaveInUnprepareHeader(h, &hdr, sizeof hdr);
        m_headers.clear();
        m_blocks.clear();
    }
    if (h) {
        WaveInClose(h);
        m_hWaveIn = 0;
    }
    return 1;
}

}  // namespace ASR
