// Table enc: conversions between UTF-8, UTF-16LE and the ANSI code page. Each converts the
// whole argument, zero bytes included, as the system conversions do with an explicit length,
// in one pass into the result.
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

// Converts straight into the result's buffer: room for the most the conversion gives, and
// `extra` zero bytes after what it wrote.
template <size_t (*Convert)(std::string_view, char*)>
void PushConverted(lua_State* L, std::string_view in, size_t room, size_t extra = 0) {
    luaL_Buffer b;
    char* out = luaL_buffinitsize(L, &b, room + extra);
    size_t n = Convert(in, out);
    for (size_t i = 0; i < extra; ++i) out[n++] = '\0';
    luaL_pushresultsize(&b, n);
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
