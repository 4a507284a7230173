/*
 * Prepares a LuaScript for one script run. It stores a pointer to the model in the registry while
 * holding the state's lock, sends print output to the given handler, and then sets string globals
 * built from the model and the temporary directory.
 */
#include "updater/script/script_environment.h"

#include "updater/string_convert.h"
#include "updater/update_model.h"

void SetUpScriptEnvironment(LuaScript& script, UpdateModel& model, const std::wstring& tempDir,
                            ScriptRun run, LuaScript::PrintHandler print) {
    {
        // The push and the registry store must happen under one lock so that the pushed pointer is
        // still on top when it is stored; the inner scope frees the lock before the remaining
        // calls.
        auto guard = script.Lock();
        lua_pushlightuserdata(script.GetState(), &model);
        lua_setfield(script.GetState(), LUA_REGISTRYINDEX, UPDATE_MODEL_KEY);
    }
    script.SetPrintHandler(std::move(print));

    const std::wstring installPath = model.GetInstallPath();
    script.SetGlobalString("updateURL", WideToUtf8(model.GetServerUrlString()));
    script.SetGlobalString("tmpPath", WideToUtf8(tempDir + UPDATE_PACKAGE_DIR));
    script.SetGlobalString("installPath", WideToUtf8(installPath));
    // Update runs get installPathGBK and test runs get installPath_GBK; both hold the install path
    // in the ANSI code page.
    script.SetGlobalString(run == ScriptRun::Update ? "installPathGBK" : "installPath_GBK",
                           WideToAnsiViaUtf8(installPath));
    script.SetGlobalString("userPath", WideToUtf8(model.GetUserPath()));
}
