// Global functions: the action table, downloads and INI values.
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/profile.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "updater/download/filedownloader.h"
#include "updater/script/lua_library.h"
#include "updater/script/lua_script.h"
#include "updater/string_convert.h"

namespace {

constexpr size_t kIniValueChars = 1024;

std::atomic<long> g_downloadStallSeconds{FileDownloader::kDefaultStallSeconds};

// The file, or what a link names, is one that the profile write would replace but its owner
// may not write: its read-only attribute is set.
bool IsReadOnlyFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

void PushUtf8(lua_State* L, const std::wstring& text) {
    std::string s = WideToUtf8(text);
    lua_pushlstring(L, s.data(), s.size());
}

}  // namespace

int SetUpdateAction(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushstring(L, SCRIPT_ACTION_KEY);
    lua_pushvalue(L, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

int DownloadFileFunc(lua_State* L) {
    std::wstring url = Utf8ToWide(luaL_checkstring(L, 1));
    const std::optional<std::string> target = ScriptPathToNative(luaL_checkstring(L, 2));
    if (!target) {
        lua_pushnil(L);
        PushUtf8(L, platform::WinErrorMessage(platform::kErrorInvalidName));
        return 2;
    }
    // The transfer goes into a sibling file that replaces the target only once it is
    // complete: a failed download leaves the old file as it was.
    std::string part = *target + ".part-XXXXXX";
    const int fd = ::mkstemp(part.data());
    int result = CURLE_FAILED_INIT;
    HttpResponse last;
    std::wstring failure;
    if (fd >= 0) {
        ::close(fd);
        {
            FileDownloader downloader(url);
            downloader.SetStallTimeout(g_downloadStallSeconds.load());
            result = downloader.SimpleSaveAsFile(platform::Utf8ToWide(part), &last);
            if (result != 0) failure = downloader.FailureText(result, last);
        }
        // The replaced file's permission bits stay; a new file gets the usual ones.
        struct stat st;
        const bool existed = ::stat(target->c_str(), &st) == 0;
        ::chmod(part.c_str(), existed ? (st.st_mode & 0777) : 0644);
        // A target that cannot be replaced is a file that cannot be created, as before.
        if (result == 0 && ::rename(part.c_str(), target->c_str()) != 0) result = CURLE_FAILED_INIT;
        if (result != 0) ::unlink(part.c_str());
    }
    if (result == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    PushUtf8(L, failure.empty() ? DownloadFailureText(result, last) : failure);
    return 2;
}

int ReadIniValue(lua_State* L) {
    std::string iniPath = luaL_checkstring(L, 1);
    std::wstring section = Utf8ToWide(luaL_checkstring(L, 2));
    std::wstring key = Utf8ToWide(luaL_checkstring(L, 3));
    const std::optional<std::string> native = ScriptPathToNative(iniPath);
    std::wstring value;
    platform::ProfileStatus status =
        native ? platform::GetProfileStringW(*native, section, key, L"", value, kIniValueChars)
               : platform::ProfileStatus::NoFile;
    if (status != platform::ProfileStatus::Found) {
        // What GetLastError holds after a read that found no file, section or key.
        const uint32_t code = native ? platform::kErrorFileNotFound : platform::kErrorInvalidName;
        std::string message = iniPath + ": " + WideToUtf8(platform::WinErrorMessage(code));
        lua_pushnil(L);
        lua_pushlstring(L, message.data(), message.size());
        lua_pushinteger(L, static_cast<lua_Integer>(code));
        return 3;
    }
    PushUtf8(L, value);
    return 1;
}

int WriteIniValue(lua_State* L) {
    std::string iniPath = luaL_checkstring(L, 1);
    std::wstring section = Utf8ToWide(luaL_checkstring(L, 2));
    std::wstring key = Utf8ToWide(luaL_checkstring(L, 3));
    std::wstring value = Utf8ToWide(luaL_checkstring(L, 4));
    const std::optional<std::string> native = ScriptPathToNative(iniPath);
    // The profile write replaces the file by a rename, which the folder's permission allows
    // whatever the file's own bits say (and root passes them anyway). A read-only file is
    // refused here, as os.copyfile refuses to write it and os.getfileattr reports it.
    lua_pushboolean(L, native && !IsReadOnlyFile(*native) &&
                               platform::WriteProfileStringW(*native, section, key, value)
                           ? 1
                           : 0);
    return 1;
}

void SetScriptDownloadStallSeconds(long seconds) { g_downloadStallSeconds = seconds; }
