#pragma once
// The script library: the tables, functions and globals that update scripts see beside the
// Lua standard libraries. LuaScript registers them into every state.
#include <lua.hpp>

#include <exception>
#include <optional>
#include <string>

// Table enc: text conversions (lua_enc.cpp).
extern const luaL_Reg encodingFuncs[];
// Table app: version and command-line arguments (lua_app.cpp).
extern const luaL_Reg appFuncs[];
// Additions to table os (lua_os.cpp); its remove and execute replace the standard ones.
extern const luaL_Reg osExtensions[];

// Global table fileattr with the file-attribute bits (lua_os.cpp). Failures are ignored.
void DefineFileAttr(lua_State* L);

// Global functions (lua_globals.cpp).
int SetUpdateAction(lua_State* L);
int DownloadFileFunc(lua_State* L);
int ReadIniValue(lua_State* L);
int WriteIniValue(lua_State* L);

// Our own exceptions must not cross Lua: they become Lua errors with their text. Lua's
// own errors (not std::exception) pass through untouched.
template <int (*F)(lua_State*)>
int LuaGuarded(lua_State* L) {
    std::string message;
    try {
        return F(L);
    } catch (const std::exception& e) {
        message = e.what();
    }
    return luaL_error(L, "%s", message.c_str());
}

// A path as a script gives it (UTF-8, either separator) in native form; none when it is not
// well-formed UTF-8. Its bad bytes would turn into U+FFFD, so the file functions would act
// on another name than the one asked for: they fail with the invalid-name error instead
// (platform::kErrorInvalidName where they report system codes, EILSEQ where errno values).
std::optional<std::string> ScriptPathToNative(const std::string& path);

// How long a script's downloadFile may average less than FileDownloader's stall floor before
// it fails; the package download's limit by default. Tests shorten it.
void SetScriptDownloadStallSeconds(long seconds);
