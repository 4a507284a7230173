// The functions the bridge program exports (by these undecorated names) for a host, and the
// registry of live sessions behind their handles. The bridge's own microphone start-ups call
// ASRAsioInit and ASROpen. Texts are GBK.
//
// A session handle is a registry number, never 0 or negative and never handed out twice: a
// closed, unknown or made-up handle is refused with -1 instead of reaching a freed session.
// No export hands out a recognizer handle, so the calls that take one always answer -1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/asr.h"

#define SAYLOOM_EXPORT __attribute__((visibility("default")))

namespace ASR {

class ASRProcess;

// The live session of `handle`, held for the caller; null for 0, negative, unknown and closed
// handles. (FindSession of session_control.h answers the same through this registry.)
std::shared_ptr<ASRProcess> FindProcess(int64_t handle);
// Takes `handle` out of the registry (later calls with it are refused) and returns the session
// for the caller to stop; null when it was not live.
std::shared_ptr<ASRProcess> TakeSession(int64_t handle);
// The live sessions' handles, oldest first.
std::vector<int64_t> LiveSessions();

// Makes the registry the live-session lookup of the command and speaker-id readers, and gives
// the command reader close-all and the waveIn start-up. The start-up calls it once.
void InstallSessionHooks();

// The exported names, for the test that reads the program's dynamic symbols.
extern const char* const kExportedNames[13];

}  // namespace ASR

extern "C" {

// waveIn recording devices.
SAYLOOM_EXPORT int ASRGetDeviceCount();
// The device's name (at most 31 bytes) into `name`, which holds 32 bytes: 1, or -1 (nothing
// written) for a device that does not exist.
SAYLOOM_EXPORT int ASRGetDeviceName(int device, char* name);

// The multichannel card's driver list and the process-wide card (shared by every session).
SAYLOOM_EXPORT int ASRGetAsioDriverCount();
SAYLOOM_EXPORT int ASRGetAsioDriverName(int index, char* name, int size);
SAYLOOM_EXPORT int ASRAsioInit(int driver, unsigned int channels);
SAYLOOM_EXPORT int ASRAsioGetChannels();
SAYLOOM_EXPORT int ASRAsioGetChannelsName(int channel, char* name, int size);
SAYLOOM_EXPORT int ASRAsioFinish();

// Sessions.
SAYLOOM_EXPORT int64_t ASROpen(int type, int device, std::string role1, std::string role2,
                               std::string ipHost, ASR::ResultCallback callback);
SAYLOOM_EXPORT int ASRSetOpt(int64_t handle, int option, void* value, int size);
SAYLOOM_EXPORT int ASRClose(int64_t handle);

// Recognizer handles (none is ever handed out): always -1.
SAYLOOM_EXPORT int ASRXXSRRun(int64_t handle, const void* data, int length, int a, int b);
SAYLOOM_EXPORT int ASRXXClose(int64_t handle);

}  // extern "C"
