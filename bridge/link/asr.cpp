#include "link/asr.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include "app/hook_slot.h"
#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/start_param.h"
#include "app/text.h"
#include "audio/byte_ring.h"
#include "client/error.h"
#include "opu_encoder.h"
#include "platform/own_files.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogAsr, severity)

namespace ASR {

namespace {

// "-" and the ten digits of any int: what ReserveRecordPath may add to a file name.
constexpr size_t kSuffixRoom = 11;

class Pipe final : public AsrReporter {
public:
    void Volume(int32_t volume, const std::string& deviceName) override {
        ::ASR::ReportVolume(volume, deviceName.c_str());
    }
    void Error(const std::string& message, int32_t code) override {
        ::ASR::ReportError(message.c_str(), code);
    }
};

struct RecordStart {
    std::mutex lock;  // time
    std::optional<std::time_t> time;
    HookSlot<std::function<std::time_t()>> clock;
};
RecordStart& TheRecordStart() {
    static RecordStart* start = new RecordStart;
    return *start;
}

bool IsFolder(const std::string& gbkPath) {
    struct stat st {};
    return ::stat(LogText(gbkPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

AsrReporter& PipeReporter() {
    static Pipe* pipe = new Pipe;
    return *pipe;
}

std::time_t RecordStartTime() {
    RecordStart& s = TheRecordStart();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.time) {
        std::shared_ptr<const std::function<std::time_t()>> clock = s.clock.Get();
        s.time = clock ? (*clock)() : std::time(nullptr);
    }
    return *s.time;
}

void SetRecordClockForTest(std::function<std::time_t()> clock) {
    TheRecordStart().clock.Set(std::move(clock));
}

void ResetRecordStartForTest() {
    RecordStart& s = TheRecordStart();
    std::lock_guard<std::mutex> lock(s.lock);
    s.time.reset();
}

ASRXX::ASRXX(std::unique_ptr<AsrLink> link, AsrReporter* reporter)
    : m_reporter(reporter ? reporter : &PipeReporter()), m_link(std::move(link)) {}

// The recognition thread sends to the link: it ends before the link goes.
ASRXX::~ASRXX() { StopRunning(); }

int32_t ASRXX::Open(int64_t session, int32_t channelId, const std::string& micName,
                    ResultCallback callback) {
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (m_bOpened) return -1;
    {
        std::lock_guard<std::mutex> lock(m_NameLock);
        m_strMicName = micName;
    }
    m_nChannelId = channelId;
    m_pfnResultCallback = callback;
    m_llSession = session;
    m_usSpeakerId = 0;
    // Results may come as soon as the link has opened: what they carry is set above.
    if (m_link->Open(micName, this) < 0) return -1;
    m_bOpened = true;
    return 1;
}

int32_t ASRXX::Close() {
    const bool wasOpened = m_bOpened;
    // Also when not opened: the link stops its event loop all the same.
    m_link->Close();
    m_bOpened = false;
    return wasOpened ? 0 : -1;
}

void ASRXX::StartClose(std::chrono::steady_clock::time_point deadline) {
    if (m_bOpened) m_link->StartClose(deadline);
}

int32_t ASRXX::SendAudio(const void* data, uint32_t len, int32_t, int32_t) {
    if (!m_bOpened) return -1;
    return m_link->SendAudio(data, len);
}

void ASRXX::LinkResult(const std::string& resultJson, int32_t payloadLength) {
    if (ResultCallback callback = m_pfnResultCallback) {
        const std::string path = RecordPath();
        // The client is told this path: it must name a file afterwards, audio or not.
        if (!path.empty()) m_Record.Keep();
        // The callback may close and destroy this recognizer: nothing of it is used afterwards.
        callback(m_llSession, m_nChannelId, m_usSpeakerId, path, resultJson.c_str(), payloadLength);
    }
}

void ASRXX::LinkError(const ClientError& error) { ReportError(error); }

void ASRXX::ReportError(const ClientError& error) {
    m_reporter->Error(ToGbk(error.utf8Text), error.code);
}

int32_t ASRXX::Start() {
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (!m_bOpened) return -1;
    // A second Start would replace the ring under the running thread.
    if (m_hThread.joinable()) return -1;

    // Written the Windows way or not, as "micConfigPath" is.
    const std::string folder = ToGbk(NativePath(StartParam::Instance().audioPath));
    LOG(INFO) << LogText(GBK("音频存储文件夹为：") + folder);
    if (!IsFolder(folder)) {
        LOG(INFO) << LogText(GBK("音频存储文件夹不存在！"));
        if (platform::MakeOwnFolder(LogText(folder).c_str()) == 0) {
            LOG(INFO) << LogText(GBK("新建音频存储路径：") + folder);
        } else {
            LOG(ERROR) << LogText(GBK("新建音频存储路径：") + folder +
                                  GBK("失败，请检查音频文件上层目录是否存在！"));
        }
    }

    const bool debug = IniHelper::Instance().m_bDebug;
    const std::time_t start = RecordStartTime();
    std::tm local{};
    localtime_r(&start, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
    // A file name has at most NAME_MAX bytes (in UTF-8, as the file system stores it): a long
    // role name is cut, so the channel still records, with room left for the "-<n>" that a
    // second live channel of the same name adds.
    const std::string extension = debug ? ".pcm" : ".mp3";
    const size_t nameRoom = NAME_MAX - std::strlen(stamp) - 1 - extension.size() - kSuffixRoom;
    const std::string fileName =
        std::string(stamp) + "-" + SafeFileNamePart(MicName(), nameRoom) + extension;
    std::string path = JoinPath(folder, fileName);
    // Added before the recording's own exit flush, so the ending drains before it finishes.
    {
        std::lock_guard<std::mutex> intake(m_IntakeLock);
        m_bFinishing = false;
    }
    m_bDrain = false;
    {
        std::lock_guard<std::mutex> g(m_DrainLock);
        m_bDrained = false;
    }
    m_hasExitDrain = AddExitFlushUnlessEnding([this] { DrainForExit(); }, &m_exitDrain);
    // A recording is missing only from the files, never from the channel's other work; results
    // then name no recording (RecordPath). Once the process is ending nothing is recorded: the
    // file could not be finished.
    if (!m_hasExitDrain) {
        LOG(INFO) << "the process is ending: no recording";
        path.clear();
    } else if (m_Record.Open(path, debug)) {
        path = m_Record.Path();
    } else if (ProcessEnding()) {
        path.clear();
    } else {
        ReportError(kErrRecordingFailed);
    }
    {
        std::lock_guard<std::mutex> lock(m_PathLock);
        m_strRecordPath = path;
        const size_t slash = path.find_last_of('/');
        m_strFileName = slash == std::string::npos ? path : path.substr(slash + 1);
    }

    LOG(INFO) << "micName  " << ShortForLog(LogText(MicName()));

    int opusError = 0;
    m_hOpusEncoder = createOpuEncoder(16000, &opusError);
    ConsolePrintf("opus create %d \n", opusError);
    m_bOpusFailed = m_hOpusEncoder == nullptr;
    if (m_bOpusFailed) {
        LOG(ERROR) << "opus encoder could not be created (" << opusError
                   << "): no compressed audio is sent";
    }
    m_bCompression = IniHelper::Instance().m_nAudioCompression == 1;

    m_nFrameLen = kFrameLen;
    m_pRing = std::make_unique<ByteRing>(kRingBytes);
    m_bStop = false;
    m_bThreadLive = true;
    try {
        m_hThread = std::thread([this] { ThreadProc(); });
    } catch (const std::system_error& e) {
        m_bThreadLive = false;
        if (m_hasExitDrain) RemoveExitFlush(m_exitDrain);  // no thread to drain
        m_hasExitDrain = false;
        return -e.code().value();
    }
    return 1;
}

int32_t ASRXX::PutData(const void* data, uint32_t len) {
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (!m_bOpened || !m_hThread.joinable() || !m_pRing || data == nullptr || len < 1 ||
        len > kMaxPut) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> intake(m_IntakeLock);
        if (m_bFinishing) return -1;  // the process is ending: the recording is being finished
        m_pRing->Write(data, static_cast<int32_t>(len));
    }
    m_DataArrived.Notify();
    return 1;
}

int32_t ASRXX::SetOpt(int32_t option, const void* value, int32_t /*size*/) {
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (!m_bOpened) return -1;
    if (option == ASR_OPT_SPEAKER_ID && value != nullptr) {
        m_usSpeakerId = *static_cast<const uint16_t*>(value);
    }
    return 1;
}

int32_t ASRXX::Stop() {
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (!m_bOpened) return -1;
    StopRunningLocked();
    return 1;
}

void ASRXX::StopRunning() {
    std::lock_guard<std::mutex> engine(m_EngineLock);
    StopRunningLocked();
}

void ASRXX::StopRunningLocked() {
    // Returns once an ending's drain under way is over (it never takes m_EngineLock).
    if (m_hasExitDrain) {
        RemoveExitFlush(m_exitDrain);
        m_hasExitDrain = false;
    }
    m_bStop = true;
    m_DataArrived.Notify();
    // The thread never takes m_EngineLock, so it is joined under it.
    if (m_hThread.joinable()) m_hThread.join();
    m_bThreadLive = false;
    m_pRing.reset();
    if (m_hOpusEncoder != nullptr) {
        destroyOpuEncoder(m_hOpusEncoder);
        m_hOpusEncoder = nullptr;
    }
    m_Record.Close();
}

int32_t ASRXX::SetMicName(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(m_NameLock);
        m_strMicName = name;
    }
    return m_link->SetMicName(name);
}

std::string ASRXX::MicName() const {
    std::lock_guard<std::mutex> lock(m_NameLock);
    return m_strMicName;
}

std::string ASRXX::RecordPath() const {
    if (m_Record.Failed()) return std::string();
    std::lock_guard<std::mutex> lock(m_PathLock);
    return m_strRecordPath;
}

void ASRXX::DrainForExit() {
    {
        std::lock_guard<std::mutex> intake(m_IntakeLock);
        m_bFinishing = true;
    }
    m_bDrain = true;
    m_DataArrived.Notify();
    // A start-up caught between its steps has no thread yet (one that starts now sees the
    // drain at once and ends): nothing to wait for.
    if (!m_bThreadLive) return;
    std::unique_lock<std::mutex> g(m_DrainLock);
    // One deadline for every channel's drain: a stuck thread costs it once.
    if (!m_Drained.wait_until(g, ExitFlushesBegan() + std::chrono::milliseconds(kDrainWaitMs),
                              [this] { return m_bDrained; })) {
        LOG(WARNING) << "recording finished before its last frames were processed";
    }
}

void ASRXX::ThreadProc() {
    std::unique_ptr<unsigned char[]> frame(new unsigned char[m_nFrameLen]);
    for (;;) {
        // A frame goes out as soon as it is whole: PutData wakes the thread, and so does Stop
        // (its flag is set before its wake, so it is seen here or wakes the wait).
        const uint64_t seen = m_DataArrived.Seen();
        if (m_bStop) break;
        // Read before the ring: once it is set, no more audio arrives.
        const bool draining = m_bDrain;
        if (m_pRing->Available() < m_nFrameLen) {
            if (draining) {
                // Every whole frame delivered before the ending is processed (a last partial
                // frame is no frame): the recording can be finished.
                std::lock_guard<std::mutex> g(m_DrainLock);
                m_bDrained = true;
                m_Drained.notify_all();
                break;
            }
            m_DataArrived.WaitPast(seen, std::chrono::milliseconds(100));
            continue;
        }
        int32_t got = 0;
        const bool overrun = m_pRing->Read(frame.get(), m_nFrameLen, &got);
        if (overrun && m_pfnResultCallback != nullptr) {
            ReportError(kErrBufferDropped);
        }
        ProcessFrame(frame.get());
    }
}

void ASRXX::ProcessFrame(const unsigned char* frame) {
    int16_t samples[kFrameLen / 2];
    std::memcpy(samples, frame, sizeof samples);
    const int count = kFrameLen / 2;

    // The recognizer waits for the frame; the recording does not: the frame goes out before
    // it is MP3-encoded and written to disk.
    if (!m_bCompression) {
        SendAudio(frame, kFrameLen, 0, 0);
    } else if (m_hOpusEncoder != nullptr) {  // else logged at Start
        unsigned char packet[320];
        const int n = opuEncoder(m_hOpusEncoder, samples, kFrameLen, packet, sizeof packet);
        SendAudio(packet, n > 0 ? static_cast<uint32_t>(n) : 0, 0, 0);
    }

    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += samples[i] < 0 ? -int64_t(samples[i]) : samples[i];
    m_reporter->Volume(static_cast<int32_t>(sum / count), m_strDeviceName);

    if (!m_Record.Append(samples, count)) ReportError(kErrRecordingFailed);
}

}  // namespace ASR
