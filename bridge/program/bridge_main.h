// The bridge's run: logging, crash dumps, the start document, the INI settings, the hot words,
// the client's pipes, the reader threads, the microphones, then the console. This is the
// program's wiring, above every other folder: the only place that knows them all.
#pragma once

#include <json/json.h>

#include <string>

namespace ASR {

// The whole program; ends the process itself (exit code 1) and returns only when the exit
// hook of a test took the ending.
int RunBridge(int argc, char** argv);

// glog into the "log" folder beside the program ("AsrLog..." files, every severity in them,
// no file of its own per severity), every line also on standard error, written at once, at
// most 100 MB a file, nothing more once the disk is full.
void InitLogging(const char* programPath);

// The start document: argv[1] read and logged without "author" (the credentials never reach a
// log), then overwritten with NULs in place, so the process's command line no longer holds it.
// False when the argument is missing or is no JSON object; `root` holds what was read.
bool ReadAndLogStartDocument(int argc, char** argv, Json::Value& root);
// `root` into StartParam. False (after logging why, never a value) when it is unusable.
bool ParseStartDocument(const Json::Value& root);
// Both of the above: false when the caller must end the process with 1.
bool LoadStartDocument(int argc, char** argv);

// The console: one byte from standard input ends the program. End of file and a closed or
// unreadable standard input are no character: the caller then waits for another ending.
// Returns the byte, or -1 when none can ever come.
int ReadConsoleCharacter(int fd);

// Gives the command reader what its commands do (close-all, the waveIn start-up, the hot-word
// upload, the rename of a microphone). The start-up calls it once, before the reader starts.
void InstallSessionHooks();

}  // namespace ASR
