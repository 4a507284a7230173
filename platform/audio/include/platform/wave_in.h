// The waveIn recording calls, over our own back ends: ALSA capture devices and WAV files.
// Devices post their notices (MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_CLOSE) to a thread's message
// queue (platform/thread_messages.h); wParam is the device handle, lParam of MM_WIM_DATA the
// filled WaveHdr.
//
// The caller's devices variable (WaveInUseVariables) chooses the devices
// (platform/device_selection.h):
//   file:a.wav[,b.wav...]  one device per file, named after its base name, converted to the
//                          format asked and looped; paced by the caller's time-scale variable
//                          (0: a buffer is filled as soon as it is queued)
//   alsa:NAME[,NAME...]    those ALSA PCMs
//   unset or empty         the machine's ALSA capture devices (no card: no device)
#pragma once

#include <cstdint>

namespace platform {

using MMRESULT = uint32_t;
using HWAVEIN = uint64_t;  // never 0, never reused

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr uint32_t MM_WIM_OPEN = 0x3BE;
constexpr uint32_t MM_WIM_CLOSE = 0x3BF;
constexpr uint32_t MM_WIM_DATA = 0x3C0;

constexpr uint32_t CALLBACK_NULL = 0x00000;
constexpr uint32_t CALLBACK_THREAD = 0x20000;

constexpr uint32_t WHDR_DONE = 0x01;
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_INQUEUE = 0x10;

constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct WaveFormatEx {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

struct WaveHdr {
    char* lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uintptr_t dwUser;
    uint32_t dwFlags;
    uint32_t dwLoops;
    WaveHdr* lpNext;
    uintptr_t reserved;
};

struct WaveInCaps {
    uint16_t wMid;
    uint16_t wPid;
    uint32_t vDriverVersion;
    char szPname[32];  // GBK, NUL-terminated, at most 31 bytes
    uint32_t dwFormats;
    uint16_t wChannels;
    uint16_t wReserved1;
};

// Names the environment variables that choose the devices and pace file devices, as the
// calling program calls them (a shared layer names no program). Null: none (the machine's
// ALSA devices; file devices in real time). Read anew at every device listing and open.
void WaveInUseVariables(const char* devices, const char* timeScale);

uint32_t WaveInGetNumDevs();
MMRESULT WaveInGetDevCaps(uint32_t device, WaveInCaps* caps);
// Accepts 16-bit PCM, 1 or 2 channels, 1000..192000 Hz (what the back end cannot deliver it
// converts). `callback` is a thread id when `flags` is CALLBACK_THREAD.
MMRESULT WaveInOpen(HWAVEIN* handle, uint32_t device, const WaveFormatEx* format,
                    uintptr_t callback, uintptr_t instance, uint32_t flags);
MMRESULT WaveInPrepareHeader(HWAVEIN handle, WaveHdr* header, uint32_t size);
MMRESULT WaveInUnprepareHeader(HWAVEIN handle, WaveHdr* header, uint32_t size);
MMRESULT WaveInAddBuffer(HWAVEIN handle, WaveHdr* header, uint32_t size);
MMRESULT WaveInStart(HWAVEIN handle);
// Stops recording; the buffer being filled comes back (MM_WIM_DATA), the others stay queued.
MMRESULT WaveInStop(HWAVEIN handle);
// Stops recording and hands every queued buffer back.
MMRESULT WaveInReset(HWAVEIN handle);
// WAVERR_STILLPLAYING while buffers are queued; posts MM_WIM_CLOSE.
MMRESULT WaveInClose(HWAVEIN handle);

// A recording device name as the device capabilities give it: GBK, "[", "]" and "=" replaced
// by "_" (it names an INI section), cut to 31 bytes on a character boundary.
void MakeDeviceName(const char* utf8, char (&out)[32]);

}  // namespace platform
