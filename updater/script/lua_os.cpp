// Additions to table os: processes and files, and the fileattr table.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "updater/script/lua_library.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"

namespace {

std::shared_ptr<UpdateLogger> g_logger = GetLogger();

constexpr int kKillWaitMs = 5000;
constexpr const char* kShell = "/bin/sh";
// CreateProcess takes at most this many UTF-16 units of command line.
constexpr size_t kMaxCommandUnits = 259;

template <typename... Args>
void Debug(const wchar_t* format, const Args&... args) {
    std::wstring text = platform::WFormat(format, args...);
    g_logger->LogDebug(L"%s", text);
}

std::string CheckPath(lua_State* L, int arg) { return luaL_checkstring(L, arg); }

// The system takes no path this long: it is refused before it is converted, logged or looked
// up, each of which takes seconds on a path of megabytes. The Debug line gives its length.
bool RefusedPath(const std::string& path, const wchar_t* call) {
    if (path.size() < PATH_MAX) return false;
    Debug(L"%s: path of %u bytes refused, longer than the system allows", call,
          static_cast<unsigned>(std::min<size_t>(path.size(), UINT32_MAX)));
    return true;
}

// Lua's standard file result for an errno value: true, or nil, "name: text" and the number.
int FileResult(lua_State* L, int err, const std::string& name) {
    if (err == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    errno = err;
    return luaL_fileresult(L, 0, name.c_str());
}

// The standard failure for a refused path; its text names no path of megabytes.
int TooLongResult(lua_State* L) { return FileResult(L, ENAMETOOLONG, "path"); }

int KillProcess(lua_State* L) {
    std::wstring name = Utf8ToWide(luaL_checkstring(L, 1));
    Debug(L"Killing process: %s ", name);
    std::string native = WideToUtf8(name);
    platform::EndResult result =
        platform::EndProcesses(platform::FindProcessesByName(native), native, kKillWaitMs);
    if (result == platform::EndResult::Ended) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    // A process that is still there keeps its files in use: never report success then.
    lua_pushstring(L, result == platform::EndResult::TimedOut ? "Wait process end timed out."
                                                              : "Terminate process failed.");
    return 2;
}

bool IsProgramFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked for in the updater's own folder, then in PATH. Never in the
// current folder: a shared one is where another user's planted programs wait.
std::string FindProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const std::string programDir = platform::ProgramDir();
    if (!programDir.empty() && IsProgramFile(programDir + "/" + name))
        return programDir + "/" + name;
    return name;
}

int ExecuteNoWait(lua_State* L) {
    std::wstring command = Utf8ToWide(luaL_checkstring(L, 1));
    Debug(L"Executing Command: %s", command);
    // A cut command line could run something else than asked: refuse it.
    if (platform::WideToUtf16Le(command).size() / 2 > kMaxCommandUnits) {
        lua_pushboolean(L, 0);
        return 1;
    }
    std::vector<std::string> argv = platform::SplitCommandLine(WideToUtf8(command));
    argv[0] = FindProgram(platform::WithForwardSlashes(argv[0]));
    lua_pushboolean(L, platform::SpawnDetached(argv) == 0 ? 1 : 0);
    return 1;
}

// os.execute as the standard one, without system(): that ignores SIGINT and SIGQUIT in the
// whole process while the command runs, so a quit request sent meanwhile was lost. Here the
// updater's handlers stay in place; the shell starts with default handlers and no signal
// blocked, whatever the calling thread blocks.
int Execute(lua_State* L) {
    const char* command = luaL_optstring(L, 1, nullptr);
    if (!command) {
        lua_pushboolean(L, ::access(kShell, X_OK) == 0 ? 1 : 0);
        return 1;
    }
    posix_spawnattr_t attr;
    if (int err = ::posix_spawnattr_init(&attr)) {
        errno = err;
        return luaL_fileresult(L, 0, nullptr);
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signo);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, kShell, nullptr, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return luaL_fileresult(L, 0, nullptr);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return luaL_execresult(L, waited < 0 ? -1 : status);
}

int GetFileAttr(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"GetFillAttributes")) {
        lua_pushinteger(L, static_cast<lua_Integer>(platform::kInvalidFileAttributes));
        return 1;
    }
    uint32_t attrs = platform::GetFileAttributesOf(ScriptPathToNative(path));
    Debug(L"GetFillAttributes - file : %s, attribute = 0x%08x", Utf8ToWide(path), attrs);
    lua_pushinteger(L, static_cast<lua_Integer>(attrs));
    return 1;
}

int CopyFile(lua_State* L) {
    std::string from = CheckPath(L, 1);
    std::string to = CheckPath(L, 2);
    bool failIfExists = lua_toboolean(L, 3) != 0;
    std::string text;
    if (RefusedPath(from, L"Copying file") || RefusedPath(to, L"Copying file")) {
        text = WideToUtf8(platform::WinErrorMessage(platform::kErrorFilenameTooLong));
        lua_pushnil(L);
        lua_pushlstring(L, text.data(), text.size());
        lua_pushinteger(L, static_cast<lua_Integer>(platform::kErrorFilenameTooLong));
        return 3;
    }
    Debug(L"Copying file From %s To %s", Utf8ToWide(from), Utf8ToWide(to));
    uint32_t code =
        platform::CopyFileTo(ScriptPathToNative(from), ScriptPathToNative(to), failIfExists);
    if (code == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    std::wstring message = platform::WinErrorMessage(code);
    Debug(L"%s: %s(%d)", Utf8ToWide(to), message, static_cast<int>(code));
    text = to + ": " + WideToUtf8(message);
    lua_pushnil(L);
    lua_pushlstring(L, text.data(), text.size());
    lua_pushinteger(L, static_cast<lua_Integer>(code));
    return 3;
}

// Does nothing and returns nothing, as in the original program: the update scripts written
// for it rely on that, so it stays empty.
int CopyDir(lua_State*) { return 0; }

int MakeDir(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"Creating Dir")) return TooLongResult(L);
    Debug(L"Creating Dir : %s", Utf8ToWide(path));
    return FileResult(L, platform::MakeDirectory(ScriptPathToNative(path)), path);
}

int RemoveDir(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"Removing Dir")) {
        if (!lua_toboolean(L, 2)) return TooLongResult(L);
        lua_pushboolean(L, 0);
        return 1;
    }
    Debug(L"Removing Dir : %s", Utf8ToWide(path));
    if (lua_toboolean(L, 2)) {
        lua_pushboolean(L, platform::DeleteTree(ScriptPathToNative(path)) ? 1 : 0);
        return 1;
    }
    return FileResult(L, platform::RemoveDirectory(ScriptPathToNative(path)), path);
}

int RemoveFile(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"Removing file")) return TooLongResult(L);
    Debug(L"Removing file : %s", Utf8ToWide(path));
    return FileResult(L, platform::RemoveFile(ScriptPathToNative(path)), path);
}

}  // namespace

std::string ScriptPathToNative(const std::string& path) {
    return platform::NativePath(ScriptPathToWide(path));
}

std::wstring ScriptPathToWide(const std::string& path) {
    return platform::WithForwardSlashes(Utf8ToWide(path));
}

void DefineFileAttr(lua_State* L) {
    char chunk[2000] = {};
    std::snprintf(chunk, sizeof(chunk),
                  "fileattr = {readonly=%d,hidden=%d,system=%d,directory=%d,archive=%d,device=%d,"
                  "normal=%d,temporary=%d,sparse=%d,reparse=%d,compressed=%d,offline=%d,"
                  "noindex=%d,encrypted=%d,virtual=%d}",
                  0x1, 0x2, 0x4, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000,
                  0x4000, 0x10000);
    if (luaL_loadstring(L, chunk) == LUA_OK) {
        if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) lua_pop(L, 1);
    } else {
        lua_pop(L, 1);
    }
}

const luaL_Reg osExtensions[] = {
    {"killprocess", LuaGuarded<KillProcess>}, {"executenowait", LuaGuarded<ExecuteNoWait>},
    {"execute", LuaGuarded<Execute>},         {"getfileattr", LuaGuarded<GetFileAttr>},
    {"copyfile", LuaGuarded<CopyFile>},       {"copydir", LuaGuarded<CopyDir>},
    {"mkdir", LuaGuarded<MakeDir>},           {"rmdir", LuaGuarded<RemoveDir>},
    {"remove", LuaGuarded<RemoveFile>},       {nullptr, nullptr},
};
