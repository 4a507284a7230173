#include "client/client_pipes.h"

#include <glog/logging.h>

#include <cerrno>
#include <memory>

#include "app/clock.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/text.h"
#include "platform/pipe.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

std::shared_ptr<platform::PipeEnd> Open(const std::string& name) {
    platform::UniqueFd fd = platform::ConnectPipe(AnsiToUtf8(name));
    if (!fd) {
        const int error = errno;
        LOG(ERROR) << LogText(GBK("管道开启失败，错误码为")) << error;
        return std::make_shared<platform::PipeEnd>();
    }
    return std::make_shared<platform::PipeEnd>(std::move(fd));
}

}  // namespace

void WaitForClientPipes(const std::string& commandPipeName, const std::string& messagePipeName) {
    const std::string command = AnsiToUtf8(commandPipeName);
    const std::string message = AnsiToUtf8(messagePipeName);
    std::string said;  // the refusal said last: each is said once
    while (!(platform::PipeExists(command) && platform::PipeExists(message))) {
        // A refused folder holds no pipe the client could make: the wait goes on (the folder
        // may be mended), but the user hears why it cannot end as it stands.
        const std::string refusal = platform::PipeFolderRefusal();
        if (!refusal.empty() && refusal != said) {
            const std::string line = "pipe folder refused: " + ShortForLog(refusal);
            LOG(ERROR) << line;
            ConsoleWrite(Utf8ToAnsi(line) + "\n");
            said = refusal;
        }
        LOG(INFO) << LogText(GBK("正在等待服务端管道！"));
        SleepMs(1000);
    }
}

void OpenClientPipes(const std::string& commandPipeName, const std::string& messagePipeName) {
    SetCommandPipe(Open(commandPipeName));
    SetMessagePipe(Open(messagePipeName));
}

}  // namespace ASR
