/*
 * Tests LuaScript through LuaFixture, which supplies m_script, m_printed, m_dir and Run, where Run
 * returns a chunk's results as strings or "ERROR" followed by the message. They cover how print
 * hands text to a handler, how the last error is kept, loading and calling on the raw Lua stack,
 * setting globals, unwinding from C functions, and which libraries are loaded. Tests that push
 * onto the stack reset it with lua_settop afterwards, so later runs in the same state start from
 * the same top.
 */
#include "updater/script/lua_script.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lua_fixture.h"
#include "temp_dir.h"

using updatertest::LuaFixture;
using Results = std::vector<std::string>;

namespace {

class LuaScriptTest : public LuaFixture {};

// Each print call must reach the handler as exactly one wide string, tabs between values and a
// trailing newline, with UTF-8 converted and format characters left as they are.
TEST_F(LuaScriptTest, PrintHandsOneTextPerCall) {
    struct Case {
        const char* code;
        std::wstring expected;
    } cases[] = {
        {"print()", L"\n"},
        {"print(1, nil, true)", L"1\tnil\ttrue\n"},
        {"print(2.5, 'x')", L"2.5\tx\n"},
        {"print('\xE4\xB8\xAD\xE6\x96\x87')", L"\u4e2d\u6587\n"},
        {"print('a\\0b')", std::wstring(L"a\0b\n", 4)},
        {"print('%s %d')", L"%s %d\n"},
    };
    for (const Case& c : cases) {
        // Clearing first makes the size check count only this case's output, and an empty Results
        // means the chunk ran without error and returned nothing.
        m_printed.clear();
        EXPECT_EQ(Run(c.code), Results{}) << c.code;
        ASSERT_EQ(m_printed.size(), 1u) << c.code;
        EXPECT_EQ(m_printed[0], c.expected) << c.code;
    }
}

TEST_F(LuaScriptTest, PrintLooksUpTostringAtEachCall) {
    // Because tostring is replaced before print is called, print can only fail if it looks
    // tostring up at call time; the error stops it before the handler gets any text.
    Results r = Run("tostring = function() return {} end print(1)");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "ERROR");
    EXPECT_NE(r[1].find("'tostring' must return a string to 'print'"), std::string::npos) << r[1];
    EXPECT_TRUE(m_printed.empty());
}

TEST_F(LuaScriptTest, PrintHandlerExceptionBecomesScriptError) {
    m_script.SetPrintHandler([](const std::wstring&) { throw std::runtime_error("sink broke"); });
    Results r = Run("print('x')");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[1].find("sink broke"), std::string::npos) << r[1];
}

// A failed DoFile records an error naming the file, a later success leaves that text untouched,
// and the next failure replaces it with the same message Run returns.
TEST_F(LuaScriptTest, LastErrorIsKeptUntilTheNextFailure) {
    EXPECT_FALSE(m_script.DoFile(m_dir / "missing.lua"));
    std::string missing = m_script.GetLastError();
    EXPECT_NE(missing.find("cannot open"), std::string::npos) << missing;
    EXPECT_NE(missing.find("missing.lua"), std::string::npos) << missing;

    EXPECT_EQ(Run("return 1"), Results{"1"});
    EXPECT_EQ(m_script.GetLastError(), missing);

    Results syntax = Run("local = 3");
    ASSERT_EQ(syntax.size(), 2u);
    EXPECT_NE(syntax[1].find("<name> expected near"), std::string::npos) << syntax[1];
    EXPECT_EQ(m_script.GetLastError(), syntax[1]);

    // Level 0 adds no position prefix, so the message is exactly "plain".
    EXPECT_EQ(Run("error('plain', 0)"), (Results{"ERROR", "plain"}));
    // A table error value is stored but has no text.
    EXPECT_EQ(Run("error({})"), (Results{"ERROR", ""}));
}

TEST_F(LuaScriptTest, LoadFileLeavesTheChunkAndRunsNothing) {
    std::string path = m_dir / "chunk.lua";
    testsupport::WriteFile(path, "ran = true return 7");
    lua_State* L = m_script.GetState();
    int top = lua_gettop(L);
    // LoadFile pushes one compiled function without running it, so the global ran is still nil.
    ASSERT_TRUE(m_script.LoadFile(path));
    EXPECT_EQ(lua_gettop(L), top + 1);
    EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION);
    EXPECT_EQ(lua_getglobal(L, "ran"), LUA_TNIL);
    lua_pop(L, 1);
    // CallAt(-1, 0) runs the chunk with no arguments, and its 7 is left on the stack.
    ASSERT_TRUE(m_script.CallAt(-1, 0));
    EXPECT_EQ(lua_tointeger(L, -1), 7);  // results stay on the stack
    lua_settop(L, top);
}

TEST_F(LuaScriptTest, CallAtPassesArgumentsAndKeepsResults) {
    ASSERT_EQ(Run("function add(a, b) return a + b, 'done' end"), Results{});
    lua_State* L = m_script.GetState();
    auto guard = m_script.Lock();  // recursive: the host takes it again inside
    int top = lua_gettop(L);
    lua_getglobal(L, "add");
    lua_pushinteger(L, 2);
    lua_pushinteger(L, 40);
    // The function sits at -3 with two arguments above it; after the call the stack holds the
    // function plus 42 and 'done', three slots above the old top.
    ASSERT_TRUE(m_script.CallAt(-3, 2));
    // The function itself stays below its results.
    ASSERT_EQ(lua_gettop(L), top + 3);
    EXPECT_EQ(lua_tointeger(L, -2), 42);
    EXPECT_STREQ(lua_tostring(L, -1), "done");
    lua_settop(L, top);

    lua_pushnil(L);
    // Calling nil fails and leaves Lua's own message in GetLastError.
    EXPECT_FALSE(m_script.CallAt(-1, 0));
    EXPECT_NE(m_script.GetLastError().find("attempt to call a nil value"), std::string::npos);
    lua_settop(L, top);

    lua_pushinteger(L, 5);
    // CallGlobal takes the pushed 5 as add's only argument, so b is nil and a + b raises an
    // arithmetic error.
    ASSERT_TRUE(m_script.CallGlobal("add", 1) == false);
    EXPECT_NE(m_script.GetLastError().find("arithmetic"), std::string::npos)
        << m_script.GetLastError();
    lua_settop(L, top);
}

TEST_F(LuaScriptTest, GlobalsKeepTheirBytes) {
    m_script.SetGlobalString("s", std::string("a\0b\xE4\xB8\xAD", 6));
    m_script.SetGlobalBoolean("b", true);
    m_script.SetGlobalInteger("i", 1ll << 40);
    m_script.SetGlobalNumber("n", 0.5);
    m_script.SetGlobalNil("s2");
    lua_pushstring(m_script.GetState(), "from stack");
    m_script.SetGlobalFromStack("f", -1);
    lua_pop(m_script.GetState(), 1);
    // The string keeps all 6 bytes, its second byte is 0, and 1 << 40 comes back as an integer,
    // not a float.
    EXPECT_EQ(Run("return #s, s:byte(2), b, i, n, s2, f, math.type(i)"),
              (Results{"6", "0", "true", "1099511627776", "0.5", "nil", "from stack", "integer"}));
}

// Lua must be the C++ build: an error raised in a C function unwinds, so its locals'
// destructors run (a C build would long-jump over them).
int g_destroyed = 0;
struct CountOnDestroy {
    ~CountOnDestroy() { ++g_destroyed; }
};
// The guard's destructor bumps g_destroyed, so the count shows whether the error unwound through
// this frame.
int RaiseWithGuard(lua_State* L) {
    CountOnDestroy guard;
    return luaL_error(L, "raised with a guard");
}

TEST_F(LuaScriptTest, ErrorInCFunctionRunsDestructors) {
    g_destroyed = 0;
    m_script.SetGlobalFunction("raise", RaiseWithGuard);
    Results r = Run("raise()");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[1].find("raised with a guard"), std::string::npos);
    EXPECT_EQ(g_destroyed, 1);
    // pcall catches the error inside Lua, so Run's first result is "false", and the guard is
    // destroyed a second time.
    EXPECT_EQ(Run("return pcall(raise)").front(), "false");
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(LuaScriptTest, AllStandardLibrariesAndTheScriptLibraryAreThere) {
    EXPECT_EQ(Run("return type(coroutine), type(package), type(utf8), type(debug), type(io), "
                  "type(enc), type(app), type(SetUpdateAction), type(downloadFile), "
                  "type(readIniValue), type(writeIniValue), type(os.killprocess), type(os.time)"),
              (Results{"table", "table", "table", "table", "table", "table", "table", "function",
                       "function", "function", "function", "function", "function"}));
    // The fileattr fields are plain numbers with these values.
    EXPECT_EQ(
        Run("return fileattr.readonly, fileattr.directory, fileattr.normal, fileattr.virtual"),
        (Results{"1", "16", "128", "65536"}));
}

// Without a fixture, print is the standard C function until SetPrintHandler installs a different
// one.
TEST(LuaScriptStandalone, StandardPrintStaysUntilAHandlerIsSet) {
    LuaScript script;
    lua_State* L = script.GetState();
    lua_getglobal(L, "print");
    EXPECT_TRUE(lua_iscfunction(L, -1));
    lua_CFunction standard = lua_tocfunction(L, -1);
    lua_pop(L, 1);
    script.SetPrintHandler([](const std::wstring&) {});
    lua_getglobal(L, "print");
    EXPECT_NE(lua_tocfunction(L, -1), standard);
    lua_pop(L, 1);
}

}  // namespace
