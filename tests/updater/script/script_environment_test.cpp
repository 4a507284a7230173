#include "updater/script/script_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua_fixture.h"
#include "platform/text.h"
#include "sample_installation.h"
#include "updater/update_model.h"

using Results = std::vector<std::string>;

namespace {

// Both kinds of run see the same model, print and globals, but for the one global whose
// spelling their scripts rely on.
class ScriptEnvironmentTest : public updatertest::LuaFixture,
                              public updatertest::SampleInstallation {
protected:
    ScriptEnvironmentTest() {
        ::mkdir(m_install.c_str(), 0755);
        testsupport::WriteFile(m_install + "/Velmora.exe", updatertest::ClientExe());
        platform::SetProgramPathOverride(m_install + "/VelmoraAutoUpdate");
        Configure("http://up.example.com/api", "");
        SetArgs({L"--uid", L"42"});
    }
    ~ScriptEnvironmentTest() override { platform::SetCommandLine(std::vector<std::wstring>{}); }

    // An installation whose path differs in the ANSI code page: 升级.
    const std::string m_install = root / "\xE5\x8D\x87\xE7\xBA\xA7";
};

TEST_F(ScriptEnvironmentTest, SetsTheModelPrintAndGlobalsOfEachRun) {
    struct Case {
        ScriptRun run;
        const char* gbkName;
        const char* otherName;
    } cases[] = {
        {ScriptRun::Update, "installPathGBK", "installPath_GBK"},
        {ScriptRun::Test, "installPath_GBK", "installPathGBK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gbkName);
        UpdateModel model;
        LuaScript script;
        std::vector<std::wstring> printed;
        SetUpScriptEnvironment(script, model, L"/some/temp", c.run,
                               [&](const std::wstring& text) { printed.push_back(text); });
        const std::string chunk = m_dir / "chunk.lua";
        testsupport::WriteFile(chunk, std::string("print(app.GetArgValue('uid')) return updateURL, "
                                                  "tmpPath, installPath, userPath, ") +
                                          c.gbkName + ", " + c.otherName);
        lua_State* L = script.GetState();
        ASSERT_TRUE(script.DoFileNative(chunk)) << script.GetLastError();
        Results results;
        for (int i = 1; i <= lua_gettop(L); ++i) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, i, &len);
            results.emplace_back(s, len);
            lua_pop(L, 1);
        }
        EXPECT_EQ(results,
                  (Results{"http://up.example.com/api", "/some/temp/UpdatePackage", m_install,
                           docs + "/Velmora", platform::Utf8ToAnsi(m_install), "nil"}));
        EXPECT_EQ(printed, std::vector<std::wstring>{L"42\n"});
    }
}

}  // namespace
