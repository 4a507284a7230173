#pragma once
// The one set-up of a state for a script of this program: the update run's install.dat and a
// script run with the test option see the same model, print and globals.
#include <string>

#include "updater/script/lua_script.h"

class UpdateModel;

// Which run a script belongs to: the spelling of one global differs between them, and the
// scripts written for each rely on their own.
enum class ScriptRun {
    Update,  // install.dat of an update run: "installPathGBK"
    Test,    // a script given with the test option: "installPath_GBK"
};

// Makes the state ready for a script of the run: the model under UPDATE_MODEL_KEY (the app
// functions read it; it must outlive the script), every print to `print`, and the globals
// updateURL, tmpPath (tempDir and UPDATE_PACKAGE_DIR), installPath, the install path in the
// ANSI code page and userPath.
void SetUpScriptEnvironment(LuaScript& script, UpdateModel& model, const std::wstring& tempDir,
                            ScriptRun run, LuaScript::PrintHandler print);
