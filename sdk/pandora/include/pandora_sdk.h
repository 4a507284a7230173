// The microphone-array SDK as the bridge uses it: the device object and its listener
// (libPandoraLibrary.so) and the beam-forming functions (libpandora_server_dll.so). Both
// libraries are bound at run time; these are the types and the names to look up.
//
// Stand-in: the device records SAYLOOM_PANDORA ("file:x.wav", a multichannel WAV, or
// "alsa:NAME") and channel i of it is beam i, at 16 kHz.
#pragma once

#include <cstdint>

// Receives the device's notices; the device calls it on its own thread.
class YTListener {
public:
    virtual void onOpened() = 0;          // slot 0
    virtual void onClosed() = 0;          // slot 1
    virtual void onStarted() = 0;         // slot 2
    virtual void onStopped() = 0;         // slot 3
    virtual void onError(int code) = 0;   // slot 4
    virtual void onState(int state) = 0;  // slot 5
    // One block of device audio, to hand to PandoraProcessBuff.
    virtual void onAudio(const void* audio) = 0;  // slot 6

protected:
    ~YTListener() = default;
};

class YunTingDevice {
public:
    virtual int release(int destroy) = 0;                          // slot 0: 1 destroys it
    virtual int state() = 0;                                       // slot 1: 1 while running
    virtual int setDirection(int centre, int width, int mic) = 0;  // slot 2: mic 1-based
    virtual int start() = 0;                                       // slot 3
    // Slot 4: once it returns, the listener is called no more.
    virtual int stop() = 0;

protected:
    ~YunTingDevice() = default;
};

extern "C" {

// Creates the device and stores it through `device`; 0 on success.
using YunTingDeviceCreateFn = int (*)(YunTingDevice** device, YTListener* listener);
#define YUNTING_DEVICE_CREATE "YunTingDevice_create"

using PandoraHandle = void*;

// Sizes and places in the records the bridge hands around.
enum : int32_t {
    kPandoraProcessRecordSize = 704204,
    kPandoraProcessReadyOffset = 96104,  // int32: above 0 when a block is ready for the MCP step
    kPandoraOutputRecordSize = 480028,
    kPandoraAreaCount = 6,
    kPandoraAreaSize = 80000,
    kPandoraCountsOffset = 480000,     // 6 int32 byte counts, one per area
    kPandoraDeliveredOffset = 480024,  // int32: microphones delivered
};

// All return 0 on success.
int PandoraGetHandle(PandoraHandle* handle, const char* iniPath);
int PandoraMCPGetHandle2(PandoraHandle* handle, const char* iniPath, int micCount);
int PandoraSetOneDirection(PandoraHandle handle, int centre, int width);
int PandoraFinishSetDirection(PandoraHandle handle);
int PandoraProcessBuff(PandoraHandle handle, const void* deviceAudio, void* processRecord);
int PandoraMCPProcessBuff(PandoraHandle handle, const void* processRecord, void* outputRecord);
int PandoraFreeHandle(PandoraHandle* handle);
int PandoraMCPFreeHandle(PandoraHandle* handle);

}  // extern "C"
