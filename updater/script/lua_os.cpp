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
#include <optional>
#include <string>
#include <vector>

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

// Whether UTF-8 text comes back unchanged from the conversion: it does unless it holds bytes
// that are not UTF-8 (those become U+FFFD).
bool Converts(const std::string& text) { return WideToUtf8(Utf8ToWide(text)) == text; }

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

// nil, "path: message" and the system code, as os.copyfile reports a failure.
int SystemCodeResult(lua_State* L, const std::string& path, uint32_t code) {
    const std::string text = path + ": " + WideToUtf8(platform::WinErrorMessage(code));
    lua_pushnil(L);
    lua_pushlstring(L, text.data(), text.size());
    lua_pushinteger(L, static_cast<lua_Integer>(code));
    return 3;
}

int KillProcess(lua_State* L) {
    // Program names are compared as the bytes given: converted, a name that is not UTF-8
    // would match a program named with U+FFFD.
    const std::string native = luaL_checkstring(L, 1);
    Debug(L"Killing process: %s ", Utf8ToWide(native));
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

// The folders of PATH that a bare program name is looked for in, in order; without PATH the
// system's default list, as the exec functions take it.
std::vector<std::string> SearchFolders() {
    std::string list;
    if (const char* path = ::getenv("PATH")) {
        list = path;
    } else {
        list.resize(::confstr(_CS_PATH, nullptr, 0));
        if (!list.empty()) {
            ::confstr(_CS_PATH, list.data(), list.size());
            list.pop_back();  // the terminator confstr counts
        }
    }
    std::vector<std::string> folders;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// The absolute path of a bare program name: the updater's own folder, then the absolute
// folders of PATH. Never the current folder, where another user's planted programs wait: an
// empty or relative PATH entry ("PATH=$PATH:" or ".") would name it, so those are skipped and
// the program is started by its absolute path, which nothing searches again. A name with a
// folder is taken as given; "" when nothing is found.
std::string FindProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const std::string programDir = platform::ProgramDir();
    if (!programDir.empty() && IsProgramFile(programDir + "/" + name))
        return programDir + "/" + name;
    for (const std::string& folder : SearchFolders()) {
        if (folder.empty() || folder[0] != '/') continue;
        const std::string candidate = folder + "/" + name;
        if (IsProgramFile(candidate)) return candidate;
    }
    return std::string();
}

int ExecuteNoWait(lua_State* L) {
    const std::string line = luaL_checkstring(L, 1);
    std::wstring command = Utf8ToWide(line);
    Debug(L"Executing Command: %s", command);
    // A cut command line could run something else than asked: refuse it, and one that the
    // conversion would change.
    if (platform::WideToUtf16Le(command).size() / 2 > kMaxCommandUnits || !Converts(line)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    std::vector<std::string> argv = platform::SplitCommandLine(line);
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
    const std::optional<std::string> native = ScriptPathToNative(path);
    uint32_t attrs =
        native ? platform::GetFileAttributesOf(*native) : platform::kInvalidFileAttributes;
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
    const std::optional<std::string> nativeFrom = ScriptPathToNative(from);
    const std::optional<std::string> nativeTo = ScriptPathToNative(to);
    uint32_t code = platform::kErrorInvalidName;
    if (nativeFrom && nativeTo) {
        // A read-only file is not written over, also where permission bits do not stop the
        // write (root): writeIniValue refuses it too. With failIfExists it is refused as an
        // existing file.
        const bool readOnly =
            (platform::GetFileAttributesOf(*nativeTo) &
             (platform::kFileAttributeReadonly | platform::kFileAttributeDirectory |
              platform::kFileAttributeReparsePoint)) == platform::kFileAttributeReadonly;
        code = readOnly && !failIfExists
                   ? platform::kErrorAccessDenied
                   : platform::CopyFileTo(*nativeFrom, *nativeTo, failIfExists);
    }
    if (code == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    Debug(L"%s: %s(%d)", Utf8ToWide(to), platform::WinErrorMessage(code), static_cast<int>(code));
    return SystemCodeResult(L, to, code);
}

// Does nothing and returns nothing: update scripts call it and rely on that, so it stays
// empty.
int CopyDir(lua_State*) { return 0; }

int MakeDir(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"Creating Dir")) return TooLongResult(L);
    Debug(L"Creating Dir : %s", Utf8ToWide(path));
    const std::optional<std::string> native = ScriptPathToNative(path);
    return FileResult(L, native ? platform::MakeDirectory(*native) : EILSEQ, path);
}

int RemoveDir(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"Removing Dir")) {
        if (!lua_toboolean(L, 2)) return TooLongResult(L);
        lua_pushboolean(L, 0);
        return 1;
    }
    Debug(L"Removing Dir : %s", Utf8ToWide(path));
    const std::optional<std::string> native = ScriptPathToNative(path);
    if (lua_toboolean(L, 2)) {
        lua_pushboolean(L, native && platform::DeleteTree(*native) ? 1 : 0);
        return 1;
    }
    return FileResult(L, native ? platform::RemoveDirectory(*native) : EILSEQ, path);
}

int RemoveFile(lua_State* L) {
    std::string path = CheckPath(L, 1);
    if (RefusedPath(path, L"Removing file")) return TooLongResult(L);
    Debug(L"Removing file : %s", Utf8ToWide(path));
    const std::optional<std::string> native = ScriptPathToNative(path);
    return FileResult(L, native ? platform::RemoveFile(*native) : EILSEQ, path);
}

}  // namespace

std::optional<std::string> ScriptPathToNative(const std::string& path) {
    if (!Converts(path)) return std::nullopt;
    return platform::NativePath(platform::WithForwardSlashes(Utf8ToWide(path)));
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
