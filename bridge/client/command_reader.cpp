/*
 * Runs the client's commands from the command pipe. RunCommandReader reads chunks until a read
 * fails, and CommandReader feeds them through a CommandFramer and ParseCommand. Run then calls the
 * matching action from a CommandActions set, and CloseAll and RestartWaveIn stop the chunk.
 * Actions are installed process-wide through a HookSlot and copied out for each reader. When the
 * pipe ends, closeAll runs and ExitUnlessDebug is called.
 */
#include "client/command_reader.h"

#include <glog/logging.h>

#include <memory>

#include "app/hook_slot.h"
#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/text.h"
#include "client/error.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

HookSlot<CommandActions>& InstalledActions() {
    // Allocated once and never deleted, so it stays usable while the process exits.
    static auto* slot = new HookSlot<CommandActions>;
    return *slot;
}

void Call(const std::function<void()>& f) {
    if (f) f();
}

}  // namespace

void SetCommandActions(CommandActions actions) { InstalledActions().Set(std::move(actions)); }

CommandActions GetCommandActions() {
    std::shared_ptr<const CommandActions> actions = InstalledActions().Get();
    // With nothing installed, every action is empty and Call skips it.
    return actions ? *actions : CommandActions{};
}

CommandReader::CommandReader(CommandActions actions, size_t maxCommandBytes)
    : m_actions(std::move(actions)), m_framer(maxCommandBytes) {}

bool CommandReader::Consume(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        switch (m_framer.Feed(data[i])) {
        case CommandFramer::Event::None: break;
        case CommandFramer::Event::TooLong:
            LOG(ERROR) << "command longer than " << CommandFramer::kMaxCommandBytes
                       << " bytes dropped up to its end";
            break;
        case CommandFramer::Event::Command: {
            const std::string text = m_framer.TakeText();
            LOG(INFO) << LogText(GBK("收到客户端指令")) << ShortForLog(LogText(text));
            ClientCommand command;
            std::string why;
            switch (ParseCommand(text, command, why)) {
            case CommandParse::NotJson: break;
            case CommandParse::WrongType:
                LOG(ERROR) << "command dropped: " << ShortForLog(LogText(why))
                           << " has the wrong type";
                break;
            case CommandParse::Ok:
                Run(command);
                // Returning false drops the rest of this chunk.
                if (command.type == CommandType::CloseAll ||
                    command.type == CommandType::RestartWaveIn)
                    return false;
                break;
            }
            break;
        }
        }
    }
    return true;
}

// Command numbers outside the enum do nothing.
void CommandReader::Run(const ClientCommand& command) {
    switch (command.type) {
    case CommandType::CloseAll: Call(m_actions.closeAll); break;
    case CommandType::UploadHotWords: Call(m_actions.uploadHotWords); break;
    case CommandType::RestartWaveIn:
        Call(m_actions.closeAll);
        Call(m_actions.startWaveInMics);
        break;
    case CommandType::RenameMic: Rename(command); break;
    default: break;
    }
}

void CommandReader::Rename(const ClientCommand& command) {
    // Which name changes, by "micType": channel 1 and the stored role (1, 2, 4, 5), channel 2
    // only (3), the stored role only (6).
    int channel = 0;
    bool storeRole = false;
    switch (command.micType) {
    case 1:
    case 2:
    case 4:
    case 5:
        channel = 1;
        storeRole = true;
        break;
    case 3: channel = 2; break;
    case 6: storeRole = true; break;
    default: break;
    }
    // Any other micType gives channel 0 and no stored role; the rename action still runs with
    // them.
    if (m_actions.renameMic)
        m_actions.renameMic(command.deviceName, channel, storeRole, command.newMicName);
    LOG(INFO) << "changeMicName for enough";
}

int RunCommandReader(platform::PipeEnd& pipe, const CommandActions& actions) {
    CommandReader reader(actions);
    char buf[4096];
    for (;;) {
        const ssize_t n = pipe.Read(buf, sizeof buf);
        // End of stream and a read error both end the loop.
        if (n <= 0) break;
        // A close command stops the chunk there: what follows it is never read, as the closed
        // pipe fails the next read.
        reader.Consume(buf, static_cast<size_t>(n));
    }
    // Reached on every end of the pipe, so the sessions are closed even when no close command
    // came.
    Call(actions.closeAll);
    LOG(INFO) << LogText(GBK("接收指令线程退出"));
    ExitUnlessDebug(0);
    return 0;
}

int CommandReaderThread() {
    std::shared_ptr<platform::PipeEnd> pipe = CommandPipe();
    // An unconnected end makes the first read fail, so the thread goes straight to closeAll.
    if (!pipe) pipe = std::make_shared<platform::PipeEnd>();
    return RunCommandReader(*pipe, GetCommandActions());
}

}  // namespace ASR
