// The beam-forming functions: here every beam is one channel of the device block, so the
// processing step only carries the block to the output areas.
#include <cstring>
#include <new>

#include "device_block.h"
#include "pandora_sdk.h"

#define PANDORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Tags that tell the two handle kinds apart: Get returns null for a handle whose first field holds
// the other kind's magic.
constexpr int32_t kArrayMagic = 0x50414e41;  // "PANA"
constexpr int32_t kMcpMagic = 0x504d4350;    // "PMCP"
// Where the processing record keeps the block: the beams one after another, then their count.
constexpr int32_t kBeamsOffset = 0;
// The beam count sits in the four bytes right after the ready flag, at 96108.
constexpr int32_t kChannelsOffset = kPandoraProcessReadyOffset + 4;

// Both kinds share this layout; micCount is read only by the MCP step, and directions is only
// counted.
struct Handle {
    int32_t magic;
    int32_t micCount;
    int32_t directions;
};

Handle* Get(PandoraHandle h, int32_t magic) {
    Handle* p = static_cast<Handle*>(h);
    return p && p->magic == magic ? p : nullptr;
}

// memcpy reads an int at any offset of the byte records, aligned or not.
int32_t LoadInt(const void* base, int32_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const char*>(base) + offset, 4);
    return v;
}
void StoreInt(void* base, int32_t offset, int32_t v) {
    std::memcpy(static_cast<char*>(base) + offset, &v, 4);
}

// Six beams of 1600 frames at 2 bytes make 19200 bytes.
static_assert(kPandoraAreaCount * pandora::kBlockFrames * 2 <= kPandoraProcessReadyOffset,
              "the beams fit before the ready flag");

}  // namespace

PANDORA_EXPORT int PandoraGetHandle(PandoraHandle* handle, const char* iniPath) {
    if (!handle || !iniPath) return -1;
    *handle = new (std::nothrow) Handle{kArrayMagic, 0, 0};
    return *handle ? 0 : -1;
}

PANDORA_EXPORT int PandoraMCPGetHandle2(PandoraHandle* handle, const char* iniPath, int micCount) {
    if (!handle || !iniPath || micCount < 0 || micCount > kPandoraAreaCount) return -1;
    *handle = new (std::nothrow) Handle{kMcpMagic, micCount, 0};
    return *handle ? 0 : -1;
}

PANDORA_EXPORT int PandoraSetOneDirection(PandoraHandle handle, int centre, int width) {
    Handle* h = Get(handle, kArrayMagic);
    if (!h) return -1;
    // A bad direction returns 2, not the -1 of a bad handle.
    if (width <= 0 || width > 360 || centre < -360 || centre > 720) return 2;
    ++h->directions;
    return 0;
}

PANDORA_EXPORT int PandoraFinishSetDirection(PandoraHandle handle) {
    return Get(handle, kArrayMagic) ? 0 : -1;
}

PANDORA_EXPORT int PandoraProcessBuff(PandoraHandle handle, const void* deviceAudio,
                                      void* processRecord) {
    if (!Get(handle, kArrayMagic) || !processRecord) return -1;
    // The ready flag is cleared first, so a record refused below reads as holding no block.
    StoreInt(processRecord, kPandoraProcessReadyOffset, 0);
    const auto* block = static_cast<const pandora::DeviceBlock*>(deviceAudio);
    if (!block || block->magic != pandora::kBlockMagic || block->frames != pandora::kBlockFrames ||
        block->channels < 1 || block->channels > pandora::kMaxBeams)
        return -1;
    // Beams past the sixth are dropped: an 8-channel block yields 6.
    const int beams = block->channels < kPandoraAreaCount ? block->channels : kPandoraAreaCount;
    auto* out = reinterpret_cast<int16_t*>(static_cast<char*>(processRecord) + kBeamsOffset);
    // De-interleaves each beam into its own run of 1600 samples; beam 2, frame 5 comes from
    // samples[5 * channels + 2].
    for (int b = 0; b < beams; ++b)
        for (int f = 0; f < block->frames; ++f)
            out[b * block->frames + f] = block->samples[f * block->channels + b];
    StoreInt(processRecord, kChannelsOffset, beams);
    // The ready flag holds the frame count, which the MCP step uses as each beam's length.
    StoreInt(processRecord, kPandoraProcessReadyOffset, block->frames);
    return 0;
}

PANDORA_EXPORT int PandoraMCPProcessBuff(PandoraHandle handle, const void* processRecord,
                                         void* outputRecord) {
    Handle* h = Get(handle, kMcpMagic);
    if (!h || !processRecord || !outputRecord) return -1;
    const int32_t frames = LoadInt(processRecord, kPandoraProcessReadyOffset);
    const int32_t beams = LoadInt(processRecord, kChannelsOffset);
    // For example, 4 beams with micCount 6 fill areas 0-3 and give areas 4 and 5 a count of 0.
    const int32_t delivered = beams < h->micCount ? beams : h->micCount;
    const auto* in = reinterpret_cast<const char*>(processRecord) + kBeamsOffset;
    auto* out = static_cast<char*>(outputRecord);
    for (int32_t i = 0; i < kPandoraAreaCount; ++i) {
        // With the ready flag at 0 every count is 0, though delivered is still stored.
        const int32_t bytes = i < delivered ? frames * 2 : 0;
        if (bytes) std::memcpy(out + i * kPandoraAreaSize, in + i * frames * 2, size_t(bytes));
        StoreInt(outputRecord, kPandoraCountsOffset + 4 * i, bytes);
    }
    StoreInt(outputRecord, kPandoraDeliveredOffset, delivered);
    return 0;
}

// Frees only an array handle; an MCP handle passed here returns -1 and stays allocated.
PANDORA_EXPORT int PandoraFreeHandle(PandoraHandle* handle) {
    if (!handle || !Get(*handle, kArrayMagic)) return -1;
    static_cast<Handle*>(*handle)->magic = 0;
    delete static_cast<Handle*>(*handle);
    *handle = nullptr;
    return 0;
}

PANDORA_EXPORT int PandoraMCPFreeHandle(PandoraHandle* handle) {
    if (!handle || !Get(*handle, kMcpMagic)) return -1;
    static_cast<Handle*>(*handle)->magic = 0;
    delete static_cast<Handle*>(*handle);
    *handle = nullptr;
    return 0;
}
