// The functions the bridge program exports (by these undecorated names) for a host. The
// bridge's own microphone start-ups call ASRAsioInit and OpenSession (ASROpen with the
// microphone's name). Texts are GBK. Session handles are those of the session registry
// (session_registry.h). No export hands out a recognizer handle, so the calls that take one
// always answer -1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/asr.h"
#include "session/session_registry.h"

#define SAYLOOM_EXPORT __attribute__((visibility("default")))

namespace ASR {

// ASROpen for a microphone of the registry: its recognizers name `deviceName` (its MicTable
// name) in their volume messages. ASROpen itself opens with no device name.
int64_t OpenSession(int type, int device, const std::string& role1, const std::string& role2,
                    const std::string& ipHost, ResultCallback callback,
                    const std::string& deviceName);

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
