#pragma once
// Host for one Lua 5.3 state with all standard libraries and the program's script library.
// Lua is the C++ build: an error raised inside one of our C functions unwinds as an
// exception, so the destructors of that function's locals run.
#include <lua.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "updater/script/lua_alloc.h"

// Registry keys (plain strings, values set with raw access).
extern const char* const UPDATE_MODEL_KEY;    // light userdata: the run's UpdateModel
extern const char* const PRINT_FUNCTION_KEY;  // light userdata: the LuaScript
extern const char* const LAST_ERROR_KEY;      // error value of the last failed load or call
extern const char* const SCRIPT_ACTION_KEY;   // the table given to SetUpdateAction

// The state's recursive lock. The prebuilt library has no lock hooks, so the host takes
// it around every Lua call the program makes; it never waits, as each state lives on one
// thread, but keeps a state's use serialised should that change.
using LuaStateLock = std::recursive_mutex;

class LuaScript {
public:
    using PrintHandler = std::function<void(const std::wstring&)>;

    // Throws std::runtime_error when no state can be created.
    LuaScript();
    ~LuaScript();
    LuaScript(const LuaScript&) = delete;
    LuaScript& operator=(const LuaScript&) = delete;

    lua_State* GetState() const { return m_lua; }
    // For callers that work on the state directly (registry entries, stack).
    std::unique_lock<LuaStateLock> Lock() const { return std::unique_lock<LuaStateLock>(m_lock); }

    // Script print goes to the handler, one call per print, ending in "\n".
    void SetPrintHandler(PrintHandler handler);

    void SetGlobalString(const std::string& name, const std::string& value);
    void SetGlobalFunction(const std::string& name, lua_CFunction fn);
    void SetGlobalFromStack(const std::string& name, int index);
    void SetGlobalBoolean(const std::string& name, bool value);
    void SetGlobalNumber(const std::string& name, lua_Number value);
    void SetGlobalInteger(const std::string& name, lua_Integer value);
    void SetGlobalNil(const std::string& name);

    // Path in the ANSI code page. The chunk (or results) stay on the stack.
    bool LoadFile(const std::string& path);
    bool DoFile(const std::string& path);
    // The same with a native (UTF-8) path.
    bool LoadFileNative(const std::string& path);
    bool DoFileNative(const std::string& path);
    // Calls the value at index with the n values on top as arguments; results stay.
    bool CallAt(int index, int nargs);
    bool CallGlobal(const std::string& name, int nargs);

    // The last failed load or call's error when it is a string, else empty.
    std::string GetLastError() const;

private:
    void RegisterFunctions();
    bool CheckResult(int status);
    void SaveLastError();
    static int LuaPrint(lua_State* L);

    mutable LuaStateLock m_lock;
    PrintHandler m_printHandler;
    // Outlives the state, whose blocks it keeps.
    std::unique_ptr<LuaBlockCache> m_blocks = std::make_unique<LuaBlockCache>();
    lua_State* m_lua = nullptr;
};
