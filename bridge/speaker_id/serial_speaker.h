// Serial speaker ids: a device on a serial port reports, in short frames, the 16-bit id of
// whoever speaks; ids that the single-microphone speaker map lists go to the first session.
#pragma once

#include <atomic>

namespace ASR {

// Opens the port of [串口设置] (50 attempts, 2 s apart), sends the configured command, then
// reads frames until `stop` is set. 1 when the port never opened, else 0.
int RunSerialSpeaker(const std::atomic<bool>& stop);

// The thread procedure: RunSerialSpeaker for the life of the process.
int SerialSpeakerThread();

}  // namespace ASR
