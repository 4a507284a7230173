// The channel recognizer: one channel of 16 kHz 16-bit mono PCM cut into 20 ms frames; each
// frame's volume goes to the client, the frame to the channel's recording (MP3, or raw PCM in
// debug mode), and, Opus-encoded when audio compression is on, to the link (SendAudio).
//
// ASRXX holds the ring, the recognition thread, the recording and the Opus encoder; the
// connection (Open, Close, SendAudio, SetMicName) belongs to the derived link, ASRAli, the only
// recognizer the bridge creates. Life of one recognizer, driven by its session:
//
//   ASRAli rec(ipHost);
//   rec.Open(session, 100, role, OnRecognitionResult);   // connects
//   rec.Start();                                          // recording, encoders, thread
//   rec.PutData(pcm, bytes) ...                           // from the feed thread
//   rec.Stop();  rec.Close();                             // then destroy
//
// Text (names, paths) is GBK, as everywhere inside the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/data_signal.h"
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

class ASRXX {
public:
    static constexpr int32_t kFrameLen = 640;      // 20 ms of 16 kHz 16-bit mono
    static constexpr int32_t kRingBytes = 960000;  // 30 s
    static constexpr uint32_t kMaxPut = 96000;     // largest PutData

    explicit ASRXX(AsrReporter* reporter = nullptr);
    // Stops the thread first (the derived part must have stopped it already when its
    // SendAudio uses members of its own).
    virtual ~ASRXX();
    ASRXX(const ASRXX&) = delete;
    ASRXX& operator=(const ASRXX&) = delete;

    // Stores the session, channel id, name and callback, starts the connection; 1 or -1.
    virtual int32_t Open(int64_t session, int32_t channelId, const std::string& micName,
                         ResultCallback callback) = 0;
    // Recording, encoders, ring and thread. 1; -1 when not opened or already started; the
    // negated system error code when the thread cannot start.
    virtual int32_t Start();
    // Copies 1..96000 bytes into the ring: 1; else (not started, null, bad length) -1.
    virtual int32_t PutData(const void* data, uint32_t len);
    // Ends the thread, flushes and closes the recording, releases the encoders. 1; -1 when not
    // opened. Open stays set (Close clears it).
    virtual int32_t Stop();
    // Stores the name (the link also tells the proxy). 1.
    virtual int32_t SetMicName(const std::string& name);
    // Before Start: the device every volume message names (its session's registry name;
    // none when not set).
    void SetDeviceName(std::string name) { m_strDeviceName = std::move(name); }
    virtual int32_t Close() = 0;
    // One frame's audio for the proxy (the last two arguments are unused).
    virtual int32_t SendAudio(const void* data, uint32_t len, int32_t, int32_t) = 0;
    // Option 100: *(uint16_t*)value becomes the speaker id of later results. -1 when not
    // opened, else 1 (other options and a null value change nothing).
    virtual int32_t SetOpt(int32_t option, const void* value, int32_t size);

    // The recording path reported with results: "" before Start, and when the recording could
    // not be created or a write failed (results then name no file that lacks their audio).
    std::string RecordPath() const;
    bool IsOpened() const { return m_bOpened.load(); }
    uint16_t SpeakerId() const { return m_usSpeakerId.load(); }
    std::string MicName() const;

protected:
    // Stops and joins the recognition thread and releases what Start set up; safe to call
    // more than once and whether or not opened. Takes m_EngineLock.
    void StopRunning();
    void ReportError(const std::string& message, int32_t code) { m_reporter->Error(message, code); }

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
    DataSignal m_DataArrived;  // PutData and Stop wake the recognition thread
    int32_t m_nFrameLen = kFrameLen;
    std::mutex m_EngineLock;  // Start, PutData, SetOpt, Stop
    std::atomic<bool> m_bOpened{false};

private:
    void ThreadProc();
    void ProcessFrame(const unsigned char* frame);
    void StopRunningLocked();  // under m_EngineLock

    bool m_bCompression = false;    // frames go out as Opus
    bool m_bOpusFailed = false;     // logged once; Opus work skipped
    mutable std::mutex m_PathLock;  // m_strRecordPath, m_strFileName
};

}  // namespace ASR
