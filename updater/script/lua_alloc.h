#pragma once
// The allocator of the host's Lua states. Small blocks go to malloc as with Lua's own
// allocator. Large blocks (long strings such as a converted text, big tables) freed by the
// collector are kept for the next large block instead of going back to the system: a block
// fresh from the system is faulted in page by page, which costs more than the work that fills
// it, and a script that converts or reads long texts in a loop would pay that on every call.
#include <cstddef>
#include <vector>

class LuaBlockCache {
public:
    LuaBlockCache() = default;
    ~LuaBlockCache();
    LuaBlockCache(const LuaBlockCache&) = delete;
    LuaBlockCache& operator=(const LuaBlockCache&) = delete;

    // A lua_Alloc; ud is the LuaBlockCache.
    static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize);

    // Blocks from this size up are large.
    static constexpr size_t kLarge = 256u << 10;
    // The most kept at once, in blocks and in bytes.
    static constexpr size_t kKeptBlocks = 8;
    static constexpr size_t kKeptBytes = 64u << 20;

private:
    void* Take(size_t size);
    void Release(void* block);

    std::vector<void*> m_kept;  // headers of the blocks kept
    size_t m_keptBytes = 0;
};
