/*
 * Wraps one Lua state that holds the Lua standard libraries plus the script library: enc, app,
 * fileattr, four globals and the os additions. The public calls take m_lock, which nested calls
 * take again while it is held: DoFileNative holds it around LoadFileNative. Loads and calls report
 * through CheckResult, which keeps a failure's message in the registry under LAST_ERROR_KEY for
 * GetLastError. print is rerouted to a handler that LuaPrint finds through a pointer
 * SetPrintHandler stores in the registry.
 */
#include "updater/script/lua_script.h"

#include <stdexcept>

#include "platform/text.h"
#include "updater/script/lua_library.h"
#include "updater/string_convert.h"

const char* const UPDATE_MODEL_KEY = "UpdateModel";
const char* const PRINT_FUNCTION_KEY = "PrintFunction";
const char* const LAST_ERROR_KEY = "Lua VM Last Error";
const char* const SCRIPT_ACTION_KEY = "OrvexUpdateScript";

namespace {

using Guard = std::lock_guard<LuaStateLock>;

}  // namespace

LuaScript::LuaScript() {
    m_lua = luaL_newstate();
    // luaL_newstate gives null only when it cannot allocate, so the constructor throws rather than
    // leave m_lua null for every other member.
    if (!m_lua) throw std::runtime_error("Cannot create a Lua state: out of memory");
    // Before the state holds anything large: every large block is then one of the cache's.
    lua_setallocf(m_lua, &LuaBlockCache::Alloc, m_blocks.get());
    Guard guard(m_lock);
    luaL_openlibs(m_lua);
    RegisterFunctions();
}

// Closing under the lock keeps other threads out of the state while it is torn down, and m_lua is
// nulled afterwards.
LuaScript::~LuaScript() {
    Guard guard(m_lock);
    lua_close(m_lua);
    m_lua = nullptr;
}

// The os table already exists from luaL_openlibs; luaL_setfuncs adds to it, and its remove and
// execute replace the standard ones.
void LuaScript::RegisterFunctions() {
    lua_State* L = m_lua;
    DefineFileAttr(L);

    luaL_checkversion(L);
    lua_createtable(L, 0, 4);
    luaL_setfuncs(L, encodingFuncs, 0);
    lua_setglobal(L, "enc");

    luaL_checkversion(L);
    lua_createtable(L, 0, 3);
    luaL_setfuncs(L, appFuncs, 0);
    lua_setglobal(L, "app");

    SetGlobalFunction("SetUpdateAction", LuaGuarded<SetUpdateAction>);
    SetGlobalFunction("downloadFile", LuaGuarded<DownloadFileFunc>);
    SetGlobalFunction("readIniValue", LuaGuarded<ReadIniValue>);
    SetGlobalFunction("writeIniValue", LuaGuarded<WriteIniValue>);

    lua_getglobal(L, "os");
    luaL_setfuncs(L, osExtensions, 0);
    lua_pop(L, 1);
}

// The registry pointer lets LuaPrint reach this object from a bare lua_State, so the LuaScript
// must outlive any script that calls print. Calling this again only swaps the handler.
void LuaScript::SetPrintHandler(PrintHandler handler) {
    Guard guard(m_lock);
    m_printHandler = std::move(handler);
    lua_pushstring(m_lua, PRINT_FUNCTION_KEY);
    lua_pushlightuserdata(m_lua, this);
    lua_rawset(m_lua, LUA_REGISTRYINDEX);
    lua_pushcfunction(m_lua, LuaGuarded<LuaPrint>);
    lua_setglobal(m_lua, "print");
}

// Builds the line as the standard print does: each argument goes through the global tostring,
// arguments are tab-separated, and a newline ends the line.
int LuaScript::LuaPrint(lua_State* L) {
    int n = lua_gettop(L);
    lua_getglobal(L, "tostring");
    std::string text;
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        if (!s) return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1) text.push_back('\t');
        text.append(s, len);
        lua_pop(L, 1);
    }
    text.push_back('\n');
    // The UTF-8 conversion stops at a zero byte; keep what follows it.
    std::wstring wide;
    // For example, "a\0b\n" converts "a", appends L'\0', then converts "b\n", so the handler
    // receives all four characters.
    size_t start = 0;
    for (;;) {
        size_t nul = text.find('\0', start);
        wide += Utf8ToWide(
            text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        wide.push_back(L'\0');
        start = nul + 1;
    }

    lua_pushstring(L, PRINT_FUNCTION_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto* self = static_cast<LuaScript*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (self && self->m_printHandler) self->m_printHandler(wide);
    return 0;
}

void LuaScript::SetGlobalString(const std::string& name, const std::string& value) {
    Guard guard(m_lock);
    lua_pushlstring(m_lua, value.data(), value.size());
    lua_setglobal(m_lua, name.c_str());
}

void LuaScript::SetGlobalFunction(const std::string& name, lua_CFunction fn) {
    Guard guard(m_lock);
    lua_pushcfunction(m_lua, fn);
    lua_setglobal(m_lua, name.c_str());
}

void LuaScript::SetGlobalFromStack(const std::string& name, int index) {
    Guard guard(m_lock);
    lua_pushvalue(m_lua, index);
    lua_setglobal(m_lua, name.c_str());
}

void LuaScript::SetGlobalBoolean(const std::string& name, bool value) {
    Guard guard(m_lock);
    lua_pushboolean(m_lua, value ? 1 : 0);
    lua_setglobal(m_lua, name.c_str());
}

void LuaScript::SetGlobalNumber(const std::string& name, lua_Number value) {
    Guard guard(m_lock);
    lua_pushnumber(m_lua, value);
    lua_setglobal(m_lua, name.c_str());
}

void LuaScript::SetGlobalInteger(const std::string& name, lua_Integer value) {
    Guard guard(m_lock);
    lua_pushinteger(m_lua, value);
    lua_setglobal(m_lua, name.c_str());
}

void LuaScript::SetGlobalNil(const std::string& name) {
    Guard guard(m_lock);
    lua_pushnil(m_lua);
    lua_setglobal(m_lua, name.c_str());
}

// The path is read in the ANSI code page, not UTF-8. On success the loaded chunk stays on the
// stack for the caller to run.
bool LuaScript::LoadFile(const std::string& path) {
    Guard guard(m_lock);
    return LoadFileNative(platform::NativePath(AnsiToWide(path)));
}

bool LuaScript::DoFile(const std::string& path) {
    return DoFileNative(platform::NativePath(AnsiToWide(path)));
}

bool LuaScript::LoadFileNative(const std::string& path) {
    Guard guard(m_lock);
    return CheckResult(luaL_loadfilex(m_lua, path.c_str(), nullptr));
}

// The loaded chunk is called with no arguments, and all of its results are left on the stack.
bool LuaScript::DoFileNative(const std::string& path) {
    Guard guard(m_lock);
    if (!LoadFileNative(path)) return false;
    return CheckResult(lua_pcall(m_lua, 0, LUA_MULTRET, 0));
}

// Copies the function below the nargs arguments already pushed, as lua_pcall needs. With [f, a,
// b], CallAt(1, 2) makes [f, f, a, b], and the call leaves [f, results].
bool LuaScript::CallAt(int index, int nargs) {
    Guard guard(m_lock);
    lua_pushvalue(m_lua, index);
    lua_insert(m_lua, -(nargs + 1));
    return CheckResult(lua_pcall(m_lua, nargs, LUA_MULTRET, 0));
}

// A missing global is nil, so calling it fails through CheckResult and its message is saved.
bool LuaScript::CallGlobal(const std::string& name, int nargs) {
    Guard guard(m_lock);
    lua_getglobal(m_lua, name.c_str());
    lua_insert(m_lua, -(nargs + 1));
    return CheckResult(lua_pcall(m_lua, nargs, LUA_MULTRET, 0));
}

bool LuaScript::CheckResult(int status) {
    if (status == LUA_OK) return true;
    // A memory error saves no message, so GetLastError keeps the earlier one, and the error value
    // stays on the stack.
    if (status != LUA_ERRMEM) SaveLastError();
    return false;
}

// Expects the error value on top of the stack. It stores the value under LAST_ERROR_KEY and pops
// it, leaving the stack as it was before the failed call.
void LuaScript::SaveLastError() {
    lua_pushstring(m_lua, LAST_ERROR_KEY);
    lua_pushvalue(m_lua, -2);
    lua_rawset(m_lua, LUA_REGISTRYINDEX);
    lua_pop(m_lua, 1);
}

std::string LuaScript::GetLastError() const {
    Guard guard(m_lock);
    lua_pushstring(m_lua, LAST_ERROR_KEY);
    lua_rawget(m_lua, LUA_REGISTRYINDEX);
    std::string text;
    // Gives an empty string when nothing is stored or when the error is not a string, such as an
    // error raised with a table.
    if (lua_type(m_lua, -1) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(m_lua, -1, &len);
        text.assign(s, len);
    }
    lua_pop(m_lua, 1);
    return text;
}
