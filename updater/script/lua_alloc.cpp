#include "updater/script/lua_alloc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// A large block carries its capacity in a header of one maximal alignment before it: Lua
// gives back the size it asked for, which may be less than the kept block it was served from.
constexpr size_t kHeader = alignof(std::max_align_t);

size_t& Capacity(void* header) { return *static_cast<size_t*>(header); }
void* HeaderOf(void* block) { return static_cast<char*>(block) - kHeader; }
void* BlockOf(void* header) { return static_cast<char*>(header) + kHeader; }

}  // namespace

LuaBlockCache::~LuaBlockCache() {
    for (void* header : m_kept) std::free(header);
}

void* LuaBlockCache::Take(size_t size) {
    // The smallest kept block that fits and wastes at most half of itself.
    auto best = m_kept.end();
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        const size_t cap = Capacity(*it);
        if (cap >= size && cap / 2 <= size && (best == m_kept.end() || cap < Capacity(*best)))
            best = it;
    }
    if (best != m_kept.end()) {
        void* header = *best;
        m_keptBytes -= Capacity(header);
        m_kept.erase(best);
        return BlockOf(header);
    }
    void* header = std::malloc(kHeader + size);
    if (!header) return nullptr;
    Capacity(header) = size;
    return BlockOf(header);
}

void LuaBlockCache::Release(void* block) {
    void* header = HeaderOf(block);
    const size_t cap = Capacity(header);
    if (m_kept.size() < kKeptBlocks && m_keptBytes + cap <= kKeptBytes) {
        m_kept.push_back(header);
        m_keptBytes += cap;
        return;
    }
    std::free(header);
}

void* LuaBlockCache::Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* self = static_cast<LuaBlockCache*>(ud);
    // Without a block, osize is the kind of object to be made, not a size.
    const bool oldLarge = ptr && osize >= kLarge;
    const bool newLarge = nsize >= kLarge;
    if (nsize == 0) {
        if (oldLarge) {
            self->Release(ptr);
        } else {
            std::free(ptr);
        }
        return nullptr;
    }
    if (!oldLarge && !newLarge) return std::realloc(ptr, nsize);
    if (oldLarge && newLarge && Capacity(HeaderOf(ptr)) >= nsize) return ptr;
    void* block = newLarge ? self->Take(nsize) : std::malloc(nsize);
    if (!block) return nullptr;
    if (ptr) {
        std::memcpy(block, ptr, std::min(osize, nsize));
        if (oldLarge) {
            self->Release(ptr);
        } else {
            std::free(ptr);
        }
    }
    return block;
}
