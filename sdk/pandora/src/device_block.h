// What the stand-in device hands to its listener: 100 ms of every beam at 16 kHz.
#pragma once

#include <cstdint>

namespace pandora {

constexpr int32_t kBlockMagic = 0x59544442;  // "YTDB"
constexpr int kBlockFrames = 1600;
constexpr int kMaxBeams = 8;

struct DeviceBlock {
    int32_t magic;
    int32_t channels;
    int32_t frames;
    int16_t samples[kMaxBeams * kBlockFrames];  // interleaved
};

}  // namespace pandora
