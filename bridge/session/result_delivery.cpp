#include "session/result_delivery.h"

#include <glog/logging.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/json_text.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "app/text.h"
#include "client/error.h"
#include "client/message_writer.h"
#include "session/session_registry.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

// Owns the closer thread. In the running bridge the thread ends the process itself, so it is
// never joined there; tests join it (WaitForCloserForTest).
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
        const std::string name = SpeakerName(key);
        if (!name.empty()) text = SetJsonFieldUtf8(text, "name", name);
    }
    if (StartParam::Instance().micType == MicType::Iflytek) text = FillMicName(text);
    text = SetJsonFieldUtf8(text, "asrType", "4");

    // The writer tells how the write went; this network thread never waits for the client.
    PostToClient(ClientMessage::Result, text, [key, text](bool written) {
        if (written) {
            if (!key.empty()) ConsolePrintf(GBK("串口数据 %s \n"), key);
            ConsolePrintf(GBK("识别结果发送: :  %s\n"), Utf8ToAnsi(ShortForLog(text)));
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
    // The JSON library's integer reading: true is 1, a real is cut toward zero, a missing
    // member is 0; what does not convert (a string, an object, a number out of range) names
    // no microphone.
    int32_t id = 0;
    if (!JsonToInt32(Member(root, "mic_id"), id)) return resultJson;
    std::optional<std::string> role = MicTable::Instance().RoleOfDevice(std::to_string(id));
    if (role) root["name"] = AnsiToUtf8(*role);
    return StyledJson(root);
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
