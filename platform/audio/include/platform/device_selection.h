// What an audio device-selection variable chooses, the one syntax of waveIn, the multichannel
// card's driver list and the microphone array's stand-in:
//   file:PATH[,PATH...]   WAV files played as devices
//   alsa:NAME[,NAME...]   ALSA PCMs
//   unset or empty        the chooser's defaults (the machine's ALSA devices)
// Anything else chooses nothing. Choosers of one device take the text after the prefix whole.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct DeviceSelection {
    enum class Kind { Default, File, Alsa, Unknown };

    Kind kind = Kind::Default;
    std::string text;  // after "file:" or "alsa:"

    // The devices of a list: file paths split at commas; ALSA names keep commas of their own
    // ("hw:0,0", "hw:CARD=PCH,DEV=0"). Empty pieces are dropped.
    std::vector<std::string> Items() const;
};

DeviceSelection ParseDeviceSelection(const std::string& value);
// The selection in environment variable `variable` (null or unset: the defaults).
DeviceSelection ReadDeviceSelection(const char* variable);

// A file device's name: the path's base name without its extension.
std::string DeviceFileName(const std::string& path);

}  // namespace platform
