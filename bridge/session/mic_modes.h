// The microphone start-ups: for the start document's micType they open one session per
// microphone (or per stereo waveIn device) and fill the session registry (MicTable and
// SessionHandles), which names every session towards the client and lists what close-all
// closes.
#pragma once

#include <mutex>

#include "app/start_param.h"

namespace ASR {

// micType 2: one session per waveIn device whose channel type is 1 or 2 (defaults written
// into the main INI for a device without one).
void StartWaveInMics();
// micType 1: one session per configured crosstalk microphone on one multichannel card.
void StartAsioMics();
// micType 3: one session per configured role of the microphone array (at most 6).
void StartPandoraMics();
// micType 4: one real session for microphone 1; each further microphone gets a pseudo-handle.
void StartIflytekMics();
// The start-up of `micType` (none for another value); type 2 lists the minimum volumes after.
void StartMics(MicType micType);

// Console listing of every registry device's minimum volume (waveIn start-up).
void PrintMinVolumes();

// Microphone type 4 names at most this many microphones: more than a room holds. They cost
// no thread (one session serves them all), only a registry entry and an INI role each.
constexpr int kMaxTranscribeMics = 1024;

// Held by every start-up for its whole run and by CloseAll: command 2's close-all and a
// start-up still opening sessions never interleave. A start-up gives up between microphones
// once a close-all has begun, so the close waits for one microphone at most.
std::mutex& MicStartupLock();

}  // namespace ASR
