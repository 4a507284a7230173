#include "session/result_delivery.h"

#include <glog/logging.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "app/text.h"
#include "client/error.h"
#include "client/json_text.h"
#include "client/message_writer.h"
#include "link/asr_ali.h"
#include "platform/profile.h"
#include "session/asr_exports.h"
#include "session/asr_process.h"
#include "session/mic_modes.h"

namespace ASR {

namespace {

std::mutex& CloseAllLock() {  // g_closeAllLock
    static auto* lock = new std::mutex;
    return *lock;
}

struct Closer {
    std::mutex lock;
    bool requested = false;
    std::thread thread;
};

Closer& TheCloser() {
    static auto* closer = new Closer;
    return *closer;
}

void CloseAndEnd() {
    CloseAll();
    LOG(INFO) << LogText(GBK("管道没有写入,服务端管道已经关闭。"));
    ConsoleWrite("Asr close \n");
    ExitUnlessDebug(5000);
}

}  // namespace

int OnRecognitionResult(int64_t, int32_t, uint16_t speakerId, std::string soundPath,
                        const char* resultJson, int32_t) {
    if (!g_bRunning) return -1;
    std::string text = resultJson ? resultJson : "";
    text = SetJsonFieldUtf8(text, "msgType", "success");
    text = SetJsonFieldUtf8(text, "soundPath", soundPath);

    std::string key;
    if (g_bSerialOpen) {
        key = platform::Format("%04X", static_cast<unsigned>(speakerId));
        const IniHelper& ini = IniHelper::Instance();
        if (!ini.m_strSingleMultiIni.empty()) {
            std::string name;
            platform::GetProfileStringA(NativePath(ini.m_strSingleMultiIni), ini.m_secSingleMulti,
                                        key, "", name, 200);
            if (!name.empty()) text = SetJsonFieldUtf8(text, "name", name);
        }
    }
    if (StartParam::Instance().micType == MicType::Iflytek) text = FillMicName(text);
    text = SetJsonFieldUtf8(text, "asrType", "4");

    // The writer tells how the write went; this network thread never waits for the client.
    PostToClient(ClientMessage::Result, text, [key, text](bool written) {
        if (written) {
            if (!key.empty()) ConsolePrintf(GBK("串口数据 %s \n"), key);
            ConsolePrintf(GBK("识别结果发送: :  %s\n"), Utf8ToAnsi(ShortForLog(text, 4096)));
        } else if (!g_bCloseAllBegun) {
            // A write failed by a close-all under way (the client's own command, or another
            // link's failure) is no new sign of a client gone: the ending is requested once.
            RequestCloseAllAndExit();
        }
    });
    return 1;
}

std::string FillMicName(const std::string& resultJson) {
    Json::Value root;
    if (!ParseJson(resultJson, root) || !root.isObject()) return resultJson;
    const Json::Value& micId = Member(root, "mic_id");
    int64_t id = 0;
    if (micId.isInt64()) {
        id = micId.asInt64();
    } else if (!micId.isNull()) {
        return resultJson;
    }
    std::optional<std::string> role = MicTable::Instance().RoleOfDevice(std::to_string(id));
    if (role) root["name"] = AnsiToUtf8(*role);
    return StyledJson(root);
}

void CloseAll() {
    // Before the lock: a result thread stuck writing to a client that stopped reading lets go,
    // so the sessions it belongs to can be stopped.
    BeginCloseAll();
    // A start-up gives up at its next microphone; one stuck inside an open does not keep the
    // close (and the bridge's end) waiting for good.
    // (Polled: the sanitizers do not follow a timed lock.)
    std::unique_lock<std::recursive_mutex> startup(MicStartupLock(), std::defer_lock);
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ASRAli::kCloseWaitMs);
    while (!startup.try_lock()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            LOG(WARNING) << "close-all goes on while a microphone start-up runs";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(CloseAllLock());
    if (!g_bRunning) return;
    // Every link says goodbye first, then each session stops: the close handshakes run side
    // by side against one deadline, so a proxy that stopped reading costs it once, not once
    // per link.
    std::vector<std::shared_ptr<ASRProcess>> sessions;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ASRAli::kCloseWaitMs);
    for (int64_t handle : MicTable::Instance().LiveHandles()) {
        if (std::shared_ptr<ASRProcess> session = TakeSession(handle)) {
            session->StartClose(deadline);
            sessions.push_back(std::move(session));
        }
    }
    for (const auto& session : sessions) session->Stop();
    MicTable::Instance().Clear();
    if (auto pipe = MessagePipe()) pipe->Close();
    if (auto pipe = CommandPipe()) pipe->Close();
    LOG(INFO) << "CloseHandle end";
    g_bRunning = false;
}

void RequestCloseAllAndExit() {
    Closer& c = TheCloser();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.requested) return;
    c.requested = true;
    c.thread = std::thread(CloseAndEnd);
}

void WaitForCloserForTest() {
    Closer& c = TheCloser();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(c.lock);
        t = std::move(c.thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(c.lock);
    c.requested = false;
}

}  // namespace ASR
