#include "session/asr_process.h"

#include <glog/logging.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/ini_helper.h"
#include "app/json_text.h"
#include "app/log_source.h"
#include "app/start_param.h"
#include "app/text.h"
#include "link/asr_ali.h"
#include "platform/pacer.h"
#include "platform/thread_messages.h"

// Lines of this file go to the log under its module's name (why: app/log_source.h).
#define SESSION_LOG(severity) SAYLOOM_LOG_AS(kLogAsrProcess, severity)

namespace ASR {

namespace {

// The feed thread waits for its source's next delivery (or a stop); it looks again after this
// long in any case, in real time whatever clock the rest of the process is given.
constexpr std::chrono::milliseconds kIdleWait{100};
// File devices at time scale 0 deliver as fast as they are read: reads keep the pace the feed
// thread's polling had (one each 5 ms), in bursts of up to 8, which real-time devices never fill.
constexpr double kReadsPerSecond = 200;
constexpr int64_t kReadBurst = 8;

}  // namespace

ProxyLinkSettings ProxyLinkSettingsOf(const std::string& ipHost) {
    const StartParam& start = StartParam::Instance();
    ProxyLinkSettings settings;
    settings.host = ipHost;
    settings.opus = IniHelper::Instance().m_nAudioCompression == 1;
    settings.author = Member(start.document, "author");
    settings.courtId = IniHelper::Instance().GetDeviceId();
    settings.enableFlowPunctuation = start.enableFlowPunctuation;
    return settings;
}

ASRProcess::ASRProcess(int64_t handle) : m_llHandle(handle) {}

ASRProcess::~ASRProcess() {
    // A session destroyed without Stop (a failed start) may still have its feed thread.
    EndFeedThread();
    ReleaseDevices();
}

bool ASRProcess::IsStarted() const {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_bInit;
}

int32_t ASRProcess::Start(int32_t type, int32_t device, const std::string& role1,
                          const std::string& role2, const std::string& ipHost,
                          ResultCallback callback) {
    std::lock_guard<std::mutex> g(m_Lock);
    // A stopped session stays stopped: its feed thread has been told to end for good.
    if (m_bInit || m_bStop || m_hThread.joinable()) {
        ConsoleWrite(GBK("已经初始化.....\n"));
        return -1;
    }
    m_source = MakeCaptureSource(StartParam::Instance().micType, device);
    if (!m_source->CanStart()) return -1;
    type = m_source->SessionType(type);
    m_nASRType = type;
    m_nChannels = type == 1 ? 1 : 2;
    m_bDevicesReleased = false;

    const ProxyLinkSettings link = ProxyLinkSettingsOf(ipHost);
    m_pLeft = std::make_unique<ASRXX>(std::make_unique<ASRAli>(link));
    m_pLeft->SetDeviceName(m_strDeviceName);
    SESSION_LOG(INFO) << LogText(GBK("左声道成功初始化"));
    m_nLeftId = m_nChannels == 1 ? ASR_CHANNEL_MONO : ASR_CHANNEL_LEFT;
    if (m_pLeft->Open(m_llHandle, m_nLeftId, role1, callback) < 0) {
        ReleaseDevicesLocked();
        ConsoleWrite(GBK("ASROpen失败 .....\n"));
        SESSION_LOG(ERROR) << LogText(GBK("左声道打开引擎失败"));
        return -1;
    }
    SESSION_LOG(INFO) << LogText(GBK("左声道成功打开引擎"));
    m_pLeft->Start();

    if (type == 2) {
        m_pRight = std::make_unique<ASRXX>(std::make_unique<ASRAli>(link));
        m_pRight->SetDeviceName(m_strDeviceName);
        SESSION_LOG(INFO) << LogText(GBK("右声道成功初始化"));
        m_nRightId = ASR_CHANNEL_RIGHT;
        if (m_pRight->Open(m_llHandle, m_nRightId, role2, callback) < 0) {
            ReleaseDevicesLocked();
            SESSION_LOG(ERROR) << LogText(GBK("右声道初始化失败,配置的声道类型为")) << 2;
            return -1;
        }
        SESSION_LOG(INFO) << LogText(GBK("右声道开启引擎成功"));
        m_pRight->Start();
    }

    // The queue exists before the thread, so no notice of the device is lost.
    m_uThreadId = platform::CreateThreadQueue();
    try {
        m_hThread = std::thread([this] { ThreadProc(); });
    } catch (const std::system_error& e) {
        platform::DestroyThreadQueue(m_uThreadId);
        m_uThreadId = 0;
        return -(e.code().value() ? e.code().value() : 1);
    }

    if (!m_source->Open(m_uThreadId, static_cast<uint32_t>(m_nChannels))) {
        EndFeedThread();
        ReleaseDevicesLocked();
        return -1;
    }
    m_bInit = true;
    // A transcription session gets no audio, yet every result names its recording: the file
    // made at the start stays.
    if (StartParam::Instance().micType == MicType::Iflytek) m_pLeft->KeepRecording();
    return 1;
}

int32_t ASRProcess::SetOpt(int32_t option, const void* value, int32_t size) {
    std::lock_guard<std::mutex> g(m_Lock);
    if (!m_bInit) return -1;
    if (option == ASR_OPT_SPEAKER_ID && m_pLeft) m_pLeft->SetOpt(option, value, size);
    return 1;
}

int32_t ASRProcess::SetMicName(int32_t channel, const std::string& name) {
    // Under the lock: a rename never reaches a recognizer that Stop is releasing.
    std::lock_guard<std::mutex> g(m_Lock);
    if (!m_bInit) return -1;
    if (channel == 1 && m_pLeft) m_pLeft->SetMicName(name);
    if (channel == 2 && m_pRight) m_pRight->SetMicName(name);
    return 1;
}

int32_t ASRProcess::Stop() {
    SESSION_LOG(INFO) << "ASRProcessStop enter";
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_bInit) return -1;
        EndFeedThread();
        ReleaseDevicesLocked();
        SESSION_LOG(INFO) << "ASRProcessStop Clean end";
        m_bInit = false;
        SESSION_LOG(INFO) << "ASRProcessStop Clean m_bInit";
    }
    SESSION_LOG(INFO) << "ASRProcessStop Clean m_Lock";
    SESSION_LOG(INFO) << "ASRProcessStop leave";
    return 1;
}

void ASRProcess::StartClose(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_pLeft) m_pLeft->StartClose(deadline);
    if (m_pRight) m_pRight->StartClose(deadline);
}

void ASRProcess::EndFeedThread() {
    m_bStop = true;
    if (!m_hThread.joinable()) return;
    // The flag is set before the wake: the thread sees it, or the wake ends its wait.
    if (m_source) m_source->Wake(m_uThreadId);
    m_hThread.join();
}

void ASRProcess::ReleaseDevices() {
    std::lock_guard<std::mutex> g(m_Lock);
    ReleaseDevicesLocked();
}

void ASRProcess::ReleaseDevicesLocked() {
    if (!m_bDevicesReleased) {
        // The shared card and array belong to every session: once released here they are
        // closed for all, and a second release of this session must not close a card or array
        // opened again since.
        m_bDevicesReleased = true;
        if (m_source)
            m_source->Release();
        else
            ReleaseSharedCaptureDevices();
    }
    ReleaseRecognizers();
}

void ASRProcess::ReleaseRecognizers() {
    for (std::unique_ptr<ASRXX>* rec : {&m_pLeft, &m_pRight}) {
        if (!*rec) continue;
        (*rec)->Stop();
        (*rec)->Close();
        rec->reset();
    }
}

void ASRProcess::Deliver(const uint8_t* data, uint32_t got, uint8_t* left, uint8_t* right) {
    if (m_nASRType == 1) {
        if (m_pLeft) m_pLeft->PutData(data, got);
        return;
    }
    const uint32_t pairs = (got / static_cast<uint32_t>(m_nChannels)) / 2;
    const auto* in = reinterpret_cast<const int16_t*>(data);
    auto* l = reinterpret_cast<int16_t*>(left);
    auto* r = reinterpret_cast<int16_t*>(right);
    for (uint32_t i = 0; i < pairs; ++i) {
        l[i] = in[2 * i];
        r[i] = in[2 * i + 1];
    }
    if (pairs == 0) return;
    if (m_pLeft) m_pLeft->PutData(left, 2 * pairs);
    if (m_pRight) m_pRight->PutData(right, 2 * pairs);
}

void ASRProcess::ThreadProc() {
    platform::AttachThreadQueue(m_uThreadId);
    // int16_t storage keeps the sample views aligned.
    std::vector<int16_t> input(kFeedBufferBytes / 2), left(kFeedBufferBytes / 2),
        right(kFeedBufferBytes / 2);
    auto* in = reinterpret_cast<uint8_t*>(input.data());
    platform::Pacer readPace(1.0, platform::Pacer::Late::kWallClock, kReadBurst);
    for (;;) {
        // Audio goes on as soon as the source has it: the source wakes the thread.
        const uint64_t seen = m_source->Arrivals();
        if (m_bStop) break;
        const uint32_t got = m_source->Read(in, kFeedBufferBytes);
        if (got == 0) {
            // A stop's wake may have been taken by the read above: its flag shows it.
            if (!m_bStop) m_source->WaitPast(seen, kIdleWait);
            continue;
        }
        Deliver(in, got, reinterpret_cast<uint8_t*>(left.data()),
                reinterpret_cast<uint8_t*>(right.data()));
        readPace.Wait(kReadsPerSecond);
    }
    SESSION_LOG(INFO) << "ASRProcess::ThreadProc quit";
}

}  // namespace ASR
