// The client's two pipes: the start-up waits until the client has created both, then
// connects the command pipe and the message pipe once each.
#pragma once

#include <string>

namespace ASR {

// Polls once a second (logging "正在等待服务端管道！" each time) until both pipes exist. A
// refused name (empty, with "/" or "..") never exists: the wait goes on for good. A refused
// pipe folder (platform::PipeFolderRefusal) is named with the reason, once, in the log and on
// the console; the wait goes on.
// Names are GBK, as the start document's sendPipe and receivePipe.
void WaitForClientPipes(const std::string& commandPipeName, const std::string& messagePipeName);

// Connects the command pipe, then the message pipe, and publishes them (CommandPipe(),
// MessagePipe()). A pipe that fails to open is logged with the error code and published
// unconnected, so its first read or write fails.
void OpenClientPipes(const std::string& commandPipeName, const std::string& messagePipeName);

}  // namespace ASR
