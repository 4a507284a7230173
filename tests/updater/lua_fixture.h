#pragma once
// A script host whose print output is collected, and a helper that runs a piece of Lua
// from a file and returns its results as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "updater/script/lua_script.h"

namespace updatertest {

class LuaFixture : public ::testing::Test {
protected:
    LuaFixture() {
        m_script.SetPrintHandler([this](const std::wstring& text) { m_printed.push_back(text); });
    }

    // Writes code to a file and runs it; results are turned into text with tostring
    // rules (nil, true, 42, ...). On failure returns {"ERROR", last error}.
    std::vector<std::string> Run(const std::string& code) {
        std::string path = m_dir / ("chunk" + std::to_string(m_chunks++) + ".lua");
        testsupport::WriteFile(path, code);
        lua_State* L = m_script.GetState();
        int top = lua_gettop(L);
        if (!m_script.DoFile(path)) {
            lua_settop(L, top);
            return {"ERROR", m_script.GetLastError()};
        }
        std::vector<std::string> results;
        for (int i = top + 1; i <= lua_gettop(L); ++i) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, i, &len);
            results.emplace_back(s, len);
            lua_pop(L, 1);
        }
        lua_settop(L, top);
        return results;
    }

    // Lua string literal for a native path or any text.
    static std::string Quote(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    }

    testsupport::TempDir m_dir;
    LuaScript m_script;
    std::vector<std::wstring> m_printed;
    int m_chunks = 0;
};

}  // namespace updatertest
