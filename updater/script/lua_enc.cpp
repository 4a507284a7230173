// Table enc: conversions between UTF-8, UTF-16LE and the ANSI code page. Each converts the
// whole argument, zero bytes included, as the system conversions do with an explicit length,
// in one pass into a buffer the state keeps, copied once into the result.
#include <string>
#include <string_view>

#include "platform/text.h"
#include "updater/script/lua_library.h"

namespace {

std::string_view OneString(lua_State* L, const char* tooMany) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    if (lua_gettop(L) > 1) luaL_error(L, "%s", tooMany);
    return std::string_view(s, len);
}

// Lua 5.3 makes a string only by copying it from a buffer. The conversion goes into a buffer
// the state keeps between calls (in its registry, freed with the state), so its pages are
// already mapped, and the result is copied once into its one Lua string: no fresh buffer per
// call to fault in and leave to the collector. A buffer above kKeptAtMost serves its one call
// only, so one huge text does not hold its room for the rest of the script.
constexpr size_t kKeptAtMost = 64u << 20;

// Room for the most the conversion gives, and `extra` zero bytes after what it wrote.
template <size_t (*Convert)(std::string_view, char*)>
void PushConverted(lua_State* L, std::string_view in, size_t room, size_t extra = 0) {
    static const char key = 0;
    const size_t size = room + extra;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &key);
    if (lua_type(L, -1) != LUA_TUSERDATA || lua_rawlen(L, -1) < size) {
        lua_pop(L, 1);
        lua_newuserdata(L, size);
        if (size <= kKeptAtMost) {
            lua_pushvalue(L, -1);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &key);
        }
    }
    char* out = static_cast<char*>(lua_touserdata(L, -1));
    size_t n = Convert(in, out);
    for (size_t i = 0; i < extra; ++i) out[n++] = '\0';
    lua_pushlstring(L, out, n);
    lua_remove(L, -2);
}

int Utf8ToUtf16(lua_State* L) {
    std::string_view in = OneString(L, "UTF8toUTF16 Error : too many arguments.");
    // The terminator is part of the result.
    PushConverted<platform::ConvertUtf8ToUtf16Le>(L, in, 2 * in.size(), 2);
    return 1;
}

int Utf16ToUtf8(lua_State* L) {
    std::string_view in = OneString(L, "UTF16toUTF8 Error : too many arguments.");
    size_t units = in.size() / 2;
    // The last unit is the terminator; a trailing odd byte is not a unit.
    std::string_view body = units > 0 ? in.substr(0, (units - 1) * 2) : std::string_view();
    PushConverted<platform::ConvertUtf16LeToUtf8>(L, body, 3 * body.size() / 2);
    return 1;
}

int AnsiToUtf8Func(lua_State* L) {
    std::string_view in = OneString(L, "ANSItoUTF8 Error : too many arguments.");
    PushConverted<platform::ConvertAnsiToUtf8>(L, in, 3 * in.size());
    return 1;
}

int Utf8ToAnsiFunc(lua_State* L) {
    std::string_view in = OneString(L, "UTF8toANSI Error : too many arguments.");
    PushConverted<platform::ConvertUtf8ToAnsi>(L, in, in.size());
    return 1;
}

}  // namespace

const luaL_Reg encodingFuncs[] = {
    {"UTF8ToUTF16", LuaGuarded<Utf8ToUtf16>},
    {"UTF16ToUTF8", LuaGuarded<Utf16ToUtf8>},
    {"ANSIToUTF8", LuaGuarded<AnsiToUtf8Func>},
    {"UTF8ToANSI", LuaGuarded<Utf8ToAnsiFunc>},
    {nullptr, nullptr},
};
