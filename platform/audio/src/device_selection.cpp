/*
 * Parses a device-selection value by its prefix into a kind and the text after it. Items splits
 * that text into devices, rejoining ALSA names that were cut at their own commas.
 */
#include "platform/device_selection.h"

#include <cctype>
#include <cstdlib>

namespace platform {

namespace {

// Splits at every comma and keeps empty pieces: "a,,b" gives "a", "", "b", and an empty text gives
// one empty piece.
std::vector<std::string> Pieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

// A piece that starts with a digit, or sets a parameter without naming a PCM, continues the
// ALSA name before it.
bool ContinuesAlsaName(const std::string& piece) {
    // Items calls this only for non-empty pieces, so piece[0] exists.
    return isdigit(static_cast<unsigned char>(piece[0])) ||
           (piece.find('=') != std::string::npos && piece.find(':') == std::string::npos);
}

}  // namespace

std::vector<std::string> DeviceSelection::Items() const {
    std::vector<std::string> items;
    for (const std::string& piece : Pieces(text)) {
        if (piece.empty()) continue;
        // "hw:0,0,default" splits into "hw:0", "0", "default"; the digit piece is rejoined, giving
        // "hw:0,0" and "default".
        if (kind == Kind::Alsa && !items.empty() && ContinuesAlsaName(piece))
            items.back() += "," + piece;
        else
            items.push_back(piece);
    }
    return items;
}

DeviceSelection ParseDeviceSelection(const std::string& value) {
    if (value.empty()) return {};
    for (const auto& [prefix, kind] :
         {std::pair<const char*, DeviceSelection::Kind>{"file:", DeviceSelection::Kind::File},
          {"alsa:", DeviceSelection::Kind::Alsa}}) {
        const std::string p = prefix;
        // Prefixes compare case-sensitively, and the text after them may be empty.
        if (value.compare(0, p.size(), p) == 0) return {kind, value.substr(p.size())};
    }
    return {DeviceSelection::Kind::Unknown, ""};
}

DeviceSelection ReadDeviceSelection(const char* variable) {
    const char* v = variable ? std::getenv(variable) : nullptr;
    return ParseDeviceSelection(v ? v : "");
}

std::string DeviceFileName(const std::string& path) {
    // With no slash, npos + 1 wraps to 0 and the whole path is kept. A leading dot is not taken as
    // an extension, so ".wav" stays whole and "dir/a.b.wav" gives "a.b".
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

}  // namespace platform
