// The bridge's run: logging, the start document, the INI settings, the client's pipes, then
// the console. Returns the process's exit code (1).
#pragma once

#include <string>

namespace ASR {

int RunBridge(int argc, char** argv);

// glog into the "log" folder beside the program ("AsrLog..." files), every line also on
// standard error, written at once.
void InitLogging(const char* programPath);

// argv[1] into StartParam, logged without "author". False (after logging why) when the
// argument is missing or the document unusable: the caller ends the process with 1.
bool LoadStartDocument(int argc, char** argv);

}  // namespace ASR
