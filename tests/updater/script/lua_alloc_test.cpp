// The Lua states' allocator: large blocks the collector frees serve the next large blocks.
#include "updater/script/lua_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr size_t kLarge = LuaBlockCache::kLarge;

void* New(LuaBlockCache& c, size_t size) { return LuaBlockCache::Alloc(&c, nullptr, 4, size); }
void Free(LuaBlockCache& c, void* p, size_t size) { LuaBlockCache::Alloc(&c, p, size, 0); }

TEST(LuaBlockCache, AFreedLargeBlockServesTheNextThatFits) {
    struct Case {
        const char* what;
        size_t freed, next;
        bool reused;
    } cases[] = {
        {"same size", 4 * kLarge, 4 * kLarge, true},
        {"smaller, within half", 4 * kLarge, 3 * kLarge, true},
        {"less than half of it", 4 * kLarge, kLarge, false},
        {"larger", 4 * kLarge, 5 * kLarge, false},
    };
    for (const Case& c : cases) {
        LuaBlockCache cache;
        void* a = New(cache, c.freed);
        ASSERT_NE(a, nullptr);
        std::memset(a, 1, c.freed);
        Free(cache, a, c.freed);
        void* b = New(cache, c.next);
        ASSERT_NE(b, nullptr);
        std::memset(b, 2, c.next);  // all of it is usable
        EXPECT_EQ(b == a, c.reused) << c.what;
        Free(cache, b, c.next);
    }
}

TEST(LuaBlockCache, ResizingKeepsTheContents) {
    LuaBlockCache cache;
    const std::string text = "kept across every move";
    struct Step {
        const char* what;
        size_t size;
    } steps[] = {
        {"small", 64},           {"small to large", 2 * kLarge},
        {"larger", 4 * kLarge},  {"shrunk, in place", 3 * kLarge},
        {"large to small", 100},
    };
    void* p = New(cache, 32);
    std::memcpy(p, text.c_str(), text.size() + 1);
    size_t size = 32;
    for (const Step& s : steps) {
        void* before = p;
        p = LuaBlockCache::Alloc(&cache, p, size, s.size);
        ASSERT_NE(p, nullptr) << s.what;
        EXPECT_EQ(std::string(static_cast<char*>(p)), text) << s.what;
        if (std::string(s.what) == "shrunk, in place") {
            EXPECT_EQ(p, before);
        }
        size = s.size;
    }
    Free(cache, p, size);
}

}  // namespace
