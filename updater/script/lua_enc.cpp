// Table enc: conversions between UTF-8, UTF-16LE and the ANSI code page. Each converts the
// whole argument, zero bytes included, as the system conversions do with an explicit length.
#include <string>
#include <string_view>

#include "platform/text.h"
#include "updater/script/lua_library.h"

namespace {

using platform::CodePage;

// The codec stops at a zero unit; convert piece by piece and keep the zeros.
std::wstring Decode(std::string_view s, CodePage cp) {
    std::wstring out;
    for (;;) {
        size_t nul = s.find('\0');
        out += platform::ToWide(s.substr(0, nul), cp);
        if (nul == std::string_view::npos) break;
        out.push_back(L'\0');
        s.remove_prefix(nul + 1);
    }
    return out;
}

std::string Encode(std::wstring_view w, CodePage cp) {
    std::string out;
    for (;;) {
        size_t nul = w.find(L'\0');
        out += platform::FromWide(w.substr(0, nul), cp);
        if (nul == std::wstring_view::npos) break;
        out.push_back('\0');
        w.remove_prefix(nul + 1);
    }
    return out;
}

std::wstring DecodeUtf16Le(std::string_view bytes) {
    std::wstring out;
    for (;;) {
        size_t zero = std::string_view::npos;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            if (bytes[i] == '\0' && bytes[i + 1] == '\0') {
                zero = i;
                break;
            }
        }
        out += platform::Utf16LeToWide(bytes.substr(0, zero));
        if (zero == std::string_view::npos) break;
        out.push_back(L'\0');
        bytes.remove_prefix(zero + 2);
    }
    return out;
}

std::string_view OneString(lua_State* L, const char* tooMany) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    if (lua_gettop(L) > 1) luaL_error(L, "%s", tooMany);
    return std::string_view(s, len);
}

void Push(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

int Utf8ToUtf16(lua_State* L) {
    std::string_view in = OneString(L, "UTF8toUTF16 Error : too many arguments.");
    std::string out = platform::WideToUtf16Le(Decode(in, CodePage::Utf8));
    out.append(2, '\0');  // the terminator is part of the result
    Push(L, out);
    return 1;
}

int Utf16ToUtf8(lua_State* L) {
    std::string_view in = OneString(L, "UTF16toUTF8 Error : too many arguments.");
    size_t units = in.size() / 2;
    // The last unit is the terminator; a trailing odd byte is not a unit.
    std::string_view body = units > 0 ? in.substr(0, (units - 1) * 2) : std::string_view();
    Push(L, Encode(DecodeUtf16Le(body), CodePage::Utf8));
    return 1;
}

int AnsiToUtf8Func(lua_State* L) {
    std::string_view in = OneString(L, "ANSItoUTF8 Error : too many arguments.");
    Push(L, Encode(Decode(in, CodePage::Ansi), CodePage::Utf8));
    return 1;
}

int Utf8ToAnsiFunc(lua_State* L) {
    std::string_view in = OneString(L, "UTF8toANSI Error : too many arguments.");
    Push(L, Encode(Decode(in, CodePage::Utf8), CodePage::Ansi));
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
