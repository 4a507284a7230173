// Every recognition result reaches the client through OnRecognitionResult, which the proxy
// links call on their network threads. When its write fails the client has gone: CloseAll
// (session_registry.h) then closes every session and both pipes.
//
// A network thread never runs or waits for close-all itself (it would stop the session that
// owns the very link it runs for): a failed result write hands the request to one closer
// thread, which closes everything, logs and ends the process unless debug mode is on.
// Requests of several failing links are merged: the ending runs once.
#pragma once

#include <cstdint>
#include <string>

namespace ASR {

// The ResultCallback given to every session. 1 when the result was handled (sent, or the send
// failed), -1 when the bridge no longer runs (nothing is sent).
int OnRecognitionResult(int64_t session, int32_t channelId, uint16_t speakerId,
                        std::string soundPath, const char* resultJson, int32_t payloadLength);

// The result with "name" set to the role of the registry's microphone named by "mic_id" (the
// last match in handle order); styled. A text that is no JSON object, or a "mic_id" that is no
// integer, comes back unchanged.
std::string FillMicName(const std::string& resultJson);

// From a thread that must not close (a link's network thread): the closer thread runs
// CloseAll, logs, and ends the process after 5 s unless debug mode is on. Only the first
// request counts.
void RequestCloseAllAndExit();

// Tests: waits for the closer thread to finish and forgets the request.
void WaitForCloserForTest();

}  // namespace ASR
