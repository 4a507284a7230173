// Table app: the updater's version and its command-line options.
#include <string>

#include "platform/text.h"
#include "updater/app_version.h"
#include "updater/script/lua_library.h"
#include "updater/script/lua_script.h"
#include "updater/string_convert.h"
#include "updater/update_model.h"

namespace {

const char* const kNotInitialized = "The script environment is not initialized properly!";

int GetVersion(lua_State* L) {
    std::string text = platform::Format("%hd.%hd.%hd.%hd", static_cast<int16_t>(APP_VERSION_MAJOR),
                                        static_cast<int16_t>(APP_VERSION_MINOR),
                                        static_cast<int16_t>(APP_VERSION_BUILD),
                                        static_cast<int16_t>(APP_VERSION_REVISION));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// Reads the model pointer kept as userdata under UPDATE_MODEL_KEY in the registry. If nothing is
// stored there, lua_touserdata gives null, which callers report as not initialized.
UpdateModel* GetModel(lua_State* L) {
    lua_pushstring(L, UPDATE_MODEL_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto* model = static_cast<UpdateModel*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return model;
}

// Follows the nil-plus-message failure convention, so a script can test the first result and read
// the reason from the second.
int NotInitialized(lua_State* L) {
    lua_pushnil(L);
    lua_pushstring(L, kNotInitialized);
    return 2;
}

// The argument is checked and converted before the model lookup, so a missing or non-string name
// raises a Lua error even without a model.
int ArgExists(lua_State* L) {
    std::wstring name = Utf8ToWide(luaL_checkstring(L, 1));
    UpdateModel* model = GetModel(L);
    if (!model) return NotInitialized(L);
    lua_pushboolean(L, model->GetArgs()->ArgExists(name) ? 1 : 0);
    return 1;
}

int GetArgValue(lua_State* L) {
    std::wstring name = Utf8ToWide(luaL_checkstring(L, 1));
    UpdateModel* model = GetModel(L);
    if (!model) return NotInitialized(L);
    std::string value = WideToUtf8(model->GetArgs()->GetArgValue(name));
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

}  // namespace

// Each entry is wrapped in LuaGuarded so a std::exception from conversion or the model becomes a
// Lua error, and the null pair ends the list for luaL_setfuncs.
const luaL_Reg appFuncs[] = {
    {"GetVersion", LuaGuarded<GetVersion>},
    {"ArgExists", LuaGuarded<ArgExists>},
    {"GetArgValue", LuaGuarded<GetArgValue>},
    {nullptr, nullptr},
};
