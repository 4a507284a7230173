// The channel recognizer: one channel of 16 kHz 16-bit mono PCM cut into 20 ms frames; each
// frame's volume goes to the client, the frame to the channel's recording (MP3, or raw PCM in
// debug mode), and, Opus-encoded when audio compression is on, to its link to the recognition
// proxy (asr_link.h; the bridge's is ASRAli). The recognizer holds the link and hears its
// results and errors back. Life of one recognizer, driven by its session:
//
//   ASRXX rec(std::make_unique<ASRAli>(settings));
//   rec.Open(session, 100, role, OnRecognitionResult);   // the link connects
//   rec.Start();                                          // recording, encoders, thread
//   rec.PutData(pcm, bytes) ...                           // from the feed thread
//   rec.Stop();  rec.Close();                             // then destroy
//
// Text (names, paths) is GBK, as everywhere inside the bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/exit.h"
#include "audio/data_signal.h"
#include "link/asr_link.h"
#include "link/recording.h"

struct OpuEncoder;

namespace ASR {

class ByteRing;

// How a recognition result leaves the recognizer (implemented by the result delivery).
// soundPath is the recording's path (GBK), resultJson the proxy's result without "code" in the
// bridge's styled JSON (UTF-8), payloadLength the byte length of the message as received.
// The return value is not used.
using ResultCallback = int (*)(int64_t session, int32_t channelId, uint16_t speakerId,
                               std::string soundPath, const char* resultJson,
                               int32_t payloadLength);

enum : int32_t {
    ASR_CHANNEL_MONO = 100,
    ASR_CHANNEL_LEFT = 101,
    ASR_CHANNEL_RIGHT = 102,
};
enum : int32_t { ASR_OPT_SPEAKER_ID = 100 };

// Where a recognizer's reports for the client go. The default (PipeReporter) sends the volume
// and error messages on the message pipe; tests give their own.
class AsrReporter {
public:
    virtual ~AsrReporter() = default;
    // One frame's volume for the session's device (the name it was handed; "" when none).
    virtual void Volume(int32_t volume, const std::string& deviceName) = 0;
    // An error message for the client (GBK text, negative code).
    virtual void Error(const std::string& message, int32_t code) = 0;
};
AsrReporter& PipeReporter();

// The time of the first Start of any recognizer in this process, taken once: every recording
// name begins with it, so a later session of the same process appends to the same files.
std::time_t RecordStartTime();
// Test seams: the wall clock RecordStartTime reads (empty: time()), and forgetting the time
// taken so the next Start takes it again.
void SetRecordClockForTest(std::function<std::time_t()> clock);
void ResetRecordStartForTest();

class ASRXX : private LinkEvents {
public:
    static constexpr int32_t kFrameLen = 640;      // 20 ms of 16 kHz 16-bit mono
    static constexpr int32_t kRingBytes = 960000;  // 30 s
    static constexpr uint32_t kMaxPut = 96000;     // largest PutData
    static constexpr int kDrainWaitMs = 2000;      // the ending's wait for a thread's last frames

    // `link` carries the frames to the proxy; the recognizer owns it.
    explicit ASRXX(std::unique_ptr<AsrLink> link, AsrReporter* reporter = nullptr);
    // Stops the thread, then lets the link go.
    virtual ~ASRXX();
    ASRXX(const ASRXX&) = delete;
    ASRXX& operator=(const ASRXX&) = delete;

    // Stores the session, channel id, name and callback and opens the link; 1, or -1 when
    // already opened.
    int32_t Open(int64_t session, int32_t channelId, const std::string& micName,
                 ResultCallback callback);
    // Recording, encoders, ring and thread. 1; -1 when not opened or already started; the
    // negated system error code when the thread cannot start.
    int32_t Start();
    // Copies 1..96000 bytes into the ring: 1; else (not started, null, bad length) -1.
    int32_t PutData(const void* data, uint32_t len);
    // Ends the thread, flushes and closes the recording, releases the encoders. 1; -1 when not
    // opened. Open stays set (Close clears it).
    int32_t Stop();
    // Stores the name and tells the link. 1.
    int32_t SetMicName(const std::string& name);
    // Closes the link: 0, or -1 when not opened.
    int32_t Close();
    // The link says goodbye now; Close waits for it only until `deadline`.
    void StartClose(std::chrono::steady_clock::time_point deadline);
    // Audio for the link (the last two arguments are unused). -1 when not opened, else 1.
    int32_t SendAudio(const void* data, uint32_t len, int32_t, int32_t);
    // Before Start: the device every volume message names (its session's registry name;
    // none when not set).
    void SetDeviceName(std::string name) { m_strDeviceName = std::move(name); }
    // Option 100: *(uint16_t*)value becomes the speaker id of later results. -1 when not
    // opened, else 1 (other options and a null value change nothing).
    int32_t SetOpt(int32_t option, const void* value, int32_t size);

    // The recording path reported with results: "" before Start, and when the recording could
    // not be created or a write failed (results then name no file that lacks their audio).
    std::string RecordPath() const;
    // The recording stays at Stop even without audio (a session that captures none hands its
    // path out with every result).
    void KeepRecording() { m_Record.Keep(); }
    bool IsOpened() const { return m_bOpened.load(); }
    uint16_t SpeakerId() const { return m_usSpeakerId.load(); }
    std::string MicName() const;

private:
    // From the link, on its thread.
    void LinkResult(const std::string& resultJson, int32_t payloadLength) override;
    void LinkError(const ClientError& error) override;

    // Stops and joins the recognition thread and releases what Start set up; safe to call
    // more than once and whether or not opened. Takes m_EngineLock.
    void StopRunning();
    void StopRunningLocked();  // under m_EngineLock
    void ReportError(const ClientError& error);
    // The process is ending: no more audio is taken, and the recognition thread processes
    // every whole frame already delivered (bounded by kDrainWaitMs) before the recording's own
    // exit flush finishes the file; all channels' drains share one deadline. An exit flush;
    // never takes m_EngineLock.
    void DrainForExit();
    void ThreadProc();
    void ProcessFrame(const unsigned char* frame);

    AsrReporter* m_reporter;
    mutable std::mutex m_NameLock;  // m_strMicName
    std::string m_strMicName;
    std::string m_strFileName;
    std::string m_strDeviceName;  // fixed before the recognition thread starts
    std::string m_strRecordPath;
    OpuEncoder* m_hOpusEncoder = nullptr;
    int32_t m_nChannelId = 0;
    Recording m_Record;
    int64_t m_llSession = 0;
    ResultCallback m_pfnResultCallback = nullptr;
    std::atomic<uint16_t> m_usSpeakerId{0};
    std::thread m_hThread;
    std::atomic<bool> m_bStop{false};
    std::unique_ptr<ByteRing> m_pRing;
    DataSignal m_DataArrived;  // PutData, Stop and the ending's drain wake the recognition thread
    // The ending's drain: m_bFinishing (under m_IntakeLock, which PutData holds while it writes)
    // refuses further audio; m_bDrain asks the thread to process what the ring holds and end,
    // m_bDrained says it did.
    std::mutex m_IntakeLock;
    bool m_bFinishing = false;
    std::atomic<bool> m_bDrain{false};
    std::mutex m_DrainLock;
    std::condition_variable m_Drained;
    bool m_bDrained = false;
    std::atomic<bool> m_bThreadLive{false};  // from just before the thread starts to its join
    bool m_hasExitDrain = false;
    ExitFlushId m_exitDrain = 0;
    int32_t m_nFrameLen = kFrameLen;
    std::mutex m_EngineLock;  // Start, PutData, SetOpt, Stop
    std::atomic<bool> m_bOpened{false};
    bool m_bCompression = false;    // frames go out as Opus
    bool m_bOpusFailed = false;     // logged once; Opus work skipped
    mutable std::mutex m_PathLock;  // m_strRecordPath, m_strFileName
    // Last: it goes first, while everything its handlers reach is still there.
    std::unique_ptr<AsrLink> m_link;
};

}  // namespace ASR
