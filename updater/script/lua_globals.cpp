// Global functions: the action table, downloads and INI values.
#include <string>

#include "platform/profile.h"
#include "platform/win_error.h"
#include "updater/download/filedownloader.h"
#include "updater/script/lua_library.h"
#include "updater/script/lua_script.h"
#include "updater/string_convert.h"

namespace {

constexpr size_t kIniValueChars = 1024;

void PushUtf8(lua_State* L, const std::wstring& text) {
    std::string s = WideToUtf8(text);
    lua_pushlstring(L, s.data(), s.size());
}

}  // namespace

int SetUpdateAction(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushstring(L, SCRIPT_ACTION_KEY);
    lua_pushvalue(L, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

int DownloadFileFunc(lua_State* L) {
    std::wstring url = Utf8ToWide(luaL_checkstring(L, 1));
    std::wstring path = ScriptPathToWide(luaL_checkstring(L, 2));
    int result;
    HttpResponse last;
    {
        FileDownloader downloader(url);
        result = downloader.SimpleSaveAsFile(path, &last);
    }
    if (result == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    PushUtf8(L, DownloadFailureText(result, last));
    return 2;
}

int ReadIniValue(lua_State* L) {
    std::string iniPath = luaL_checkstring(L, 1);
    std::wstring section = Utf8ToWide(luaL_checkstring(L, 2));
    std::wstring key = Utf8ToWide(luaL_checkstring(L, 3));
    std::wstring value;
    platform::ProfileStatus status = platform::GetProfileStringW(
        ScriptPathToNative(iniPath), section, key, L"", value, kIniValueChars);
    if (status != platform::ProfileStatus::Found) {
        // What GetLastError holds after a read that found no file, section or key.
        const uint32_t code = platform::kErrorFileNotFound;
        std::string message = iniPath + ": " + WideToUtf8(platform::WinErrorMessage(code));
        lua_pushnil(L);
        lua_pushlstring(L, message.data(), message.size());
        lua_pushinteger(L, static_cast<lua_Integer>(code));
        return 3;
    }
    PushUtf8(L, value);
    return 1;
}

int WriteIniValue(lua_State* L) {
    std::string iniPath = luaL_checkstring(L, 1);
    std::wstring section = Utf8ToWide(luaL_checkstring(L, 2));
    std::wstring key = Utf8ToWide(luaL_checkstring(L, 3));
    std::wstring value = Utf8ToWide(luaL_checkstring(L, 4));
    lua_pushboolean(
        L, platform::WriteProfileStringW(ScriptPathToNative(iniPath), section, key, value) ? 1 : 0);
    return 1;
}
