// Commands from the client over the command pipe: close everything (0), register the hot
// words again (1), restart the waveIn microphones (2), rename a microphone (3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client/command_framing.h"
#include "platform/pipe.h"

namespace ASR {

// What the commands do to the rest of the bridge: the reader's only way to the sessions and
// the hot words, which sit above it. The program installs them at start; an action left empty
// does nothing.
struct CommandActions {
    std::function<void()> closeAll;         // CloseAll
    std::function<void()> startWaveInMics;  // StartWaveInMics
    std::function<void()> uploadHotWords;   // HotWord::UploadAsync on the instance
    // RenameMic: the first registry microphone named `deviceName`; `channel` 1 (mono or left)
    // or 2 (right) of its session takes `name` (0: none), and with `storeRole` its role too.
    std::function<void(const std::string& deviceName, int32_t channel, bool storeRole,
                       const std::string& name)>
        renameMic;
};
void SetCommandActions(CommandActions actions);
CommandActions GetCommandActions();

// Cuts the pipe's bytes into commands and carries each out on the calling thread.
class CommandReader {
public:
    explicit CommandReader(CommandActions actions,
                           size_t maxCommandBytes = CommandFramer::kMaxCommandBytes);

    // Takes bytes as they came from the pipe. False once a command closed everything (0 or
    // 2): the pipe is closed then, so the bytes after that command are never read.
    bool Consume(const char* data, size_t size);

    // Carries out one command.
    void Run(const ClientCommand& command);

private:
    void Rename(const ClientCommand& command);

    CommandActions m_actions;
    CommandFramer m_framer;
};

// Reads `pipe` until a read fails, then closes everything and, unless debug mode is on,
// ends the process with exit code 1 at once. Returns 0 when it ends in debug mode.
int RunCommandReader(platform::PipeEnd& pipe, const CommandActions& actions);

// The thread procedure: RunCommandReader on the command pipe with the installed actions.
int CommandReaderThread();

}  // namespace ASR
