// The script library as scripts see it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "http_server.h"
#include "log_capture.h"
#include "lua_fixture.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "updater/download/filedownloader.h"
#include "updater/script/lua_library.h"
#include "updater/update_model.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;
using updatertest::LuaFixture;
using Results = std::vector<std::string>;

extern char** environ;

namespace {

bool ContainsText(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LuaLibraryTest : public LuaFixture {};

// ---- enc ----

TEST_F(LuaLibraryTest, EncodingConversions) {
    struct Case {
        std::string code;
        Results expected;
    } cases[] = {
        {"return enc.UTF8ToUTF16('abc') == 'a\\0b\\0c\\0\\0\\0'", {"true"}},
        {"return enc.UTF16ToUTF8('a\\0b\\0c\\0\\0\\0')", {"abc"}},
        {"return enc.UTF16ToUTF8('a\\0b\\0c\\0')", {"ab"}},     // no terminator: last unit lost
        {"return enc.UTF16ToUTF8('a\\0b\\0\\0\\0x')", {"ab"}},  // trailing odd byte ignored
        {"return enc.UTF16ToUTF8('a')", {""}},
        {"return #enc.UTF8ToUTF16('')", {"2"}},
        // Chinese, a character outside the BMP and an embedded zero survive a round trip.
        // clang-format off
        {"local s = '\xE4\xB8\xAD\xF0\x9F\x98\x80" "a\\0b' "
         "return enc.UTF16ToUTF8(enc.UTF8ToUTF16(s)) == s, #enc.UTF8ToUTF16(s)",
         {"true", "14"}},
        // clang-format on
        {"return enc.ANSIToUTF8('\xD6\xD0\xCE\xC4')", {"\xE4\xB8\xAD\xE6\x96\x87"}},
        {"return enc.UTF8ToANSI('\xE4\xB8\xAD\xE6\x96\x87') == '\xD6\xD0\xCE\xC4'", {"true"}},
        {"return enc.UTF8ToANSI('a\\0b') == 'a\\0b'", {"true"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.expected) << c.code;
}

TEST_F(LuaLibraryTest, EncodingArgumentErrors) {
    struct Case {
        const char* function;
        const char* tooMany;
    } cases[] = {
        {"UTF8ToUTF16", "UTF8toUTF16 Error : too many arguments."},
        {"UTF16ToUTF8", "UTF16toUTF8 Error : too many arguments."},
        {"ANSIToUTF8", "ANSItoUTF8 Error : too many arguments."},
        {"UTF8ToANSI", "UTF8toANSI Error : too many arguments."},
    };
    for (const Case& c : cases) {
        std::string call = std::string("enc.") + c.function;
        EXPECT_EQ(Run("return select(2, pcall(" + call + ", 'a', 'b'))"), Results{c.tooMany});
        Results none = Run("return select(2, pcall(" + call + "))");
        EXPECT_TRUE(ContainsText(none.at(0), "bad argument #1")) << none.at(0);
        Results table = Run("return select(2, pcall(" + call + ", {}))");
        EXPECT_TRUE(ContainsText(table.at(0), "string expected")) << table.at(0);
    }
    EXPECT_EQ(Run("return enc.UTF16ToUTF8(7)"), Results{""});  // numbers count as strings
}

// The state's allocator wrapped to count the large blocks it is asked for.
struct LargeAllocations {
    lua_Alloc inner = nullptr;
    void* innerUd = nullptr;
    int count = 0;
    static void* Count(void* ud, void* ptr, size_t osize, size_t nsize) {
        auto* self = static_cast<LargeAllocations*>(ud);
        if (nsize >= (1u << 20) && (!ptr || nsize > osize)) ++self->count;
        return self->inner(self->innerUd, ptr, osize, nsize);
    }
};

// After its first call, a conversion asks for one large block per call, its result: a fresh
// buffer per call as well was faulted in every time, which made long texts slow by turns.
TEST_F(LuaLibraryTest, EncodingAllocatesOnlyItsResult) {
    lua_State* L = m_script.GetState();
    const char* calls[] = {"enc.UTF8ToUTF16(s)", "enc.UTF16ToUTF8(s)", "enc.ANSIToUTF8(s)",
                           "enc.UTF8ToANSI(s)"};
    for (const char* call : calls) {
        ASSERT_EQ(Run(std::string("s = string.rep('abc ', 1048576) .. '\\0\\0' "
                                  "kept = {") +
                      call + "}"),
                  Results{});
        LargeAllocations counter;
        counter.inner = lua_getallocf(L, &counter.innerUd);
        lua_setallocf(L, &LargeAllocations::Count, &counter);
        const Results results = Run(std::string("for i = 1, 3 do kept[#kept + 1] = ") + call +
                                    " end return #kept[1] == #kept[4]");
        lua_setallocf(L, counter.inner, counter.innerUd);
        EXPECT_EQ(results, Results{"true"}) << call;
        EXPECT_EQ(counter.count, 3) << call;
    }
    // A text whose room is too big to keep between calls converts the same way.
    EXPECT_EQ(Run("local s = string.rep('a', 23 * 2^20) return enc.ANSIToUTF8(s) == s"),
              Results{"true"});
}

// ---- app and SetUpdateAction ----

TEST_F(LuaLibraryTest, AppWithoutModel) {
    EXPECT_EQ(Run("return app.GetVersion(1, 2)"), Results{"1.0.0.1"});
    const std::string notInit = "The script environment is not initialized properly!";
    EXPECT_EQ(Run("return app.ArgExists('uid')"), (Results{"nil", notInit}));
    EXPECT_EQ(Run("return app.GetArgValue('uid')"), (Results{"nil", notInit}));
}

TEST_F(LuaLibraryTest, AppWithModel) {
    std::string temp = m_dir / "temp";
    ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
    testsupport::ScopedEnv tempVariable("temp", temp);
    platform::SetCommandLine({L"VelmoraAutoUpdate", L"--uid", L"42", L"-p", L"\u5305.zip"});
    {
        UpdateModel model;
        lua_State* L = m_script.GetState();
        lua_pushstring(L, UPDATE_MODEL_KEY);
        lua_pushlightuserdata(L, &model);
        lua_rawset(L, LUA_REGISTRYINDEX);
        EXPECT_EQ(
            Run("return app.ArgExists('uid'), app.GetArgValue('uid'), app.GetArgValue('package'), "
                "app.ArgExists('testlua'), app.GetArgValue('testlua'), app.ArgExists('u')"),
            (Results{"true", "42", "\xE5\x8C\x85.zip", "false", "", "false"}));
        lua_pushstring(L, UPDATE_MODEL_KEY);
        lua_pushnil(L);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    platform::SetCommandLine(std::vector<std::wstring>{});
}

TEST_F(LuaLibraryTest, SetUpdateActionStoresATable) {
    Results r = Run("SetUpdateAction('x')");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(ContainsText(r[1], "table expected")) << r[1];

    ASSERT_EQ(Run("SetUpdateAction({DoUpdate = 1}) SetUpdateAction({DoUpdate = 2})"), Results{});
    lua_State* L = m_script.GetState();
    lua_pushstring(L, SCRIPT_ACTION_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getfield(L, -1, "DoUpdate");
    EXPECT_EQ(lua_tointeger(L, -1), 2);
    lua_pop(L, 2);
}

// ---- downloadFile ----

TEST_F(LuaLibraryTest, DownloadFile) {
    testsupport::HttpServer server;
    server.On("/pkg.bin", testsupport::Reply::Ok(std::string("pay\0load", 8)));
    server.On("/gone", testsupport::Reply::Status(404, "Not Found", "no such thing"));
    server.On("/ssh", testsupport::Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n"));
    std::string saved = m_dir / "saved.bin";
    EXPECT_EQ(
        Run("return downloadFile(" + Quote(server.Url("/pkg.bin")) + ", " + Quote(saved) + ")"),
        Results{"true"});
    EXPECT_EQ(ReadFile(saved), std::string("pay\0load", 8));

    EXPECT_EQ(Run("return downloadFile(" + Quote(server.Url("/gone")) + ", " +
                  Quote(m_dir / "gone") + ")"),
              (Results{"nil", "404 Not Found"}));
    EXPECT_EQ(
        Run("return downloadFile(" + Quote(server.Url("/ssh")) + ", " + Quote(m_dir / "ssh") + ")"),
        (Results{"nil", "Reply is not HTTP"}));
    // A file that cannot be created: libcurl's text for the same number.
    EXPECT_EQ(Run("return downloadFile(" + Quote(server.Url("/pkg.bin")) + ", " +
                  Quote(m_dir.path()) + ")"),
              (Results{"nil", "Failed initialization"}));
}

// A server that sends a few bytes a second makes no real progress: the download fails once
// that has gone on for the stall time, and says so; the file in place stays as it was. A slow
// but real transfer still completes.
TEST_F(LuaLibraryTest, DownloadFileGivesUpOnATrickle) {
    testsupport::HttpServer server;
    server.SetDripPause(std::chrono::milliseconds(500));
    server.On("/trickle", testsupport::Reply::Ok(std::string(40, 'x')).Dripping(1));  // 20 s
    server.On("/slow", testsupport::Reply::Large(48 << 10).Paced(16 << 10));
    const std::string saved = m_dir / "saved.bin";
    WriteFile(saved, "old");
    SetScriptDownloadStallSeconds(1);
    EXPECT_EQ(
        Run("return downloadFile(" + Quote(server.Url("/trickle")) + ", " + Quote(saved) + ")"),
        (Results{"nil", "Transfer stalled: less than 1024 bytes a second for 1 s"}));
    EXPECT_EQ(ReadFile(saved), "old");
    EXPECT_EQ(Run("return downloadFile(" + Quote(server.Url("/slow")) + ", " + Quote(saved) + ")"),
              Results{"true"});
    EXPECT_EQ(ReadFile(saved), testsupport::GeneratedBody(48 << 10));
    SetScriptDownloadStallSeconds(FileDownloader::kDefaultStallSeconds);
}

// ---- INI ----

TEST_F(LuaLibraryTest, IniValuesThroughTheScript) {
    std::string ini = m_dir / "conf.ini";
    std::string q = Quote(ini);
    EXPECT_EQ(Run("return writeIniValue(" + q + ", 'update', 'Name', '\xE4\xB8\xAD\xE6\x96\x87')"),
              Results{"true"});
    EXPECT_EQ(Run("return readIniValue(" + q + ", 'UPDATE', 'name')"),
              Results{"\xE4\xB8\xAD\xE6\x96\x87"});
    EXPECT_EQ(Run("writeIniValue(" + q + ", 'update', 'Empty', '') return readIniValue(" + q +
                  ", 'update', 'Empty')"),
              Results{""});

    const std::string notFound = ": The system cannot find the file specified.";
    std::string missing = m_dir / "missing.ini";
    EXPECT_EQ(Run("return readIniValue(" + Quote(missing) + ", 'update', 'Name')"),
              (Results{"nil", missing + notFound, "2"}));
    // A missing key or section is reported by the read itself, never by a stale code.
    EXPECT_EQ(Run("return readIniValue(" + q + ", 'update', 'Nope')"),
              (Results{"nil", ini + notFound, "2"}));
    EXPECT_EQ(Run("return readIniValue(" + q + ", 'other', 'Name')"),
              (Results{"nil", ini + notFound, "2"}));

    Results r = Run("writeIniValue(" + q + ", 'update', 'Name', nil)");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(ContainsText(r[1], "bad argument #4")) << r[1];
    EXPECT_EQ(Run("return writeIniValue(" + Quote(m_dir / "no/such/dir.ini") + ", 's', 'k', 'v')"),
              Results{"false"});
}

// The file system's checks for a scope on this thread only (its file-system ids): an
// ordinary user's when the tests run as root, where permission bits stop nothing.
class OrdinaryUser {
public:
    static constexpr uid_t kNobody = 65534;
    explicit OrdinaryUser(bool active) : m_active(active && ::geteuid() == 0) {
        if (m_active) {
            setfsgid(kNobody);
            setfsuid(kNobody);
        }
    }
    ~OrdinaryUser() {
        if (m_active) {
            setfsuid(0);
            setfsgid(0);
        }
    }
    // Hands a path to the ordinary user when there is one to hand it to.
    static void Own(const std::string& path) {
        if (::geteuid() == 0) {
            EXPECT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
        }
    }

private:
    bool m_active;
};

// A read-only INI file is not rewritten, whoever runs the script, as os.copyfile refuses to
// write over it and os.getfileattr reports it read-only. The profile write replaces the file
// by a rename, which the folder allows, and root passes permission bits anyway: only an
// explicit check holds.
TEST_F(LuaLibraryTest, ReadOnlyIniFileIsNotRewritten) {
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0777), 0);  // the ordinary user's chunks go here
    const std::string unchanged = "[s]\r\nk=1\r\n";
    for (bool ordinary : {false, true}) {
        SCOPED_TRACE(ordinary ? "ordinary user" : "this user");
        const std::string folder = m_dir / (ordinary ? "ordinary" : "self");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string ini = folder + "/ro.ini", link = folder + "/link.ini",
                          other = folder + "/other.ini";
        WriteFile(ini, unchanged);
        WriteFile(other, "[s]\r\nk=3\r\n");
        ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
        ASSERT_EQ(::symlink("ro.ini", link.c_str()), 0);
        if (ordinary)
            for (const std::string& path : {folder, ini, link, other}) OrdinaryUser::Own(path);
        OrdinaryUser user(ordinary);
        EXPECT_EQ(Run("return writeIniValue(" + Quote(ini) + ", 's', 'k', '2'), writeIniValue(" +
                      Quote(link) + ", 's', 'k', '2'), os.getfileattr(" + Quote(ini) +
                      "), os.copyfile(" + Quote(other) + ", " + Quote(ini) + ")"),
                  (Results{"false", "false", "1", "nil", ini + ": Access is denied.", "5"}));
        EXPECT_EQ(ReadFile(ini), unchanged);
        struct stat st;
        ASSERT_EQ(::stat(ini.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        // A writable one beside it is written as before.
        EXPECT_EQ(Run("return writeIniValue(" + Quote(other) + ", 's', 'k', '4'), readIniValue(" +
                      Quote(other) + ", 's', 'k')"),
                  (Results{"true", "4"}));
    }
}

// ---- os: files ----

TEST_F(LuaLibraryTest, FileAttributes) {
    std::string file = m_dir / "file.txt";
    std::string readonly = m_dir / "ro.txt";
    WriteFile(file, "x");
    WriteFile(readonly, "x");
    ::chmod(readonly.c_str(), 0444);
    EXPECT_EQ(Run("return os.getfileattr(" + Quote(m_dir.path()) + "), os.getfileattr(" +
                  Quote(file) + "), os.getfileattr(" + Quote(readonly) + "), os.getfileattr(" +
                  Quote(m_dir / "missing") + ")"),
              (Results{"16", "128", "1", "4294967295"}));
    // Backslashes separate folders too.
    EXPECT_EQ(Run("return os.getfileattr(" + Quote(m_dir.path() + "\\file.txt") + ")"),
              Results{"128"});
}

TEST_F(LuaLibraryTest, CopyFile) {
    std::string src = m_dir / "src.txt";
    std::string dst = m_dir / "dst.txt";
    WriteFile(src, "new");
    WriteFile(dst, "old");
    std::string args = Quote(src) + ", " + Quote(dst);
    EXPECT_EQ(Run("return os.copyfile(" + args + ", false)"), Results{"true"});
    EXPECT_EQ(ReadFile(dst), "new");

    WriteFile(dst, "old");
    EXPECT_EQ(Run("return os.copyfile(" + args + ", true)"),
              (Results{"nil", dst + ": The file exists.", "80"}));
    EXPECT_EQ(ReadFile(dst), "old");

    EXPECT_EQ(Run("return os.copyfile(" + Quote(m_dir / "none") + ", " + Quote(dst) + ")"),
              (Results{"nil", dst + ": The system cannot find the file specified.", "2"}));
    // The same file under two names is never truncated.
    EXPECT_EQ(
        Run("return os.copyfile(" + Quote(src) + ", " + Quote(m_dir.path() + "/./src.txt") + ")")
            .at(0),
        "nil");
    EXPECT_EQ(ReadFile(src), "new");
    EXPECT_EQ(Run("return select('#', os.copydir(" + args + "))"), Results{"0"});

    // A replaced file keeps its own permission bits (an executable stays one, as with cp);
    // a new file takes the source's.
    auto mode = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    ::chmod(src.c_str(), 0640);
    ::chmod(dst.c_str(), 0755);
    EXPECT_EQ(Run("return os.copyfile(" + args + ")"), Results{"true"});
    EXPECT_EQ(mode(dst), 0755u);
    EXPECT_EQ(Run("return os.copyfile(" + Quote(src) + ", " + Quote(m_dir / "fresh") + ")"),
              Results{"true"});
    EXPECT_EQ(mode(m_dir / "fresh"), 0640u);
}

// A link at the destination is replaced by the copy; what it points to is never written.
TEST_F(LuaLibraryTest, CopyFileReplacesALinkInsteadOfWritingThroughIt) {
    const std::string src = m_dir / "src.txt", outside = m_dir / "outside.txt";
    WriteFile(src, "new");
    ::chmod(src.c_str(), 0640);
    struct Case {
        const char* name;
        std::string target;
        bool failIfExists;
        Results result;
        bool replaced;
    } cases[] = {
        {"link to a file", outside, false, {"true"}, true},
        {"dangling link", m_dir / "nowhere", false, {"true"}, true},
        {"link kept with failIfExists", outside, true, {"nil", "", "80"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(outside, "outside");
        ::chmod(outside.c_str(), 0600);
        const std::string dst = m_dir / ("link" + std::to_string(n++));
        ASSERT_EQ(::symlink(c.target.c_str(), dst.c_str()), 0);
        Results r = Run("return os.copyfile(" + Quote(src) + ", " + Quote(dst) + ", " +
                        (c.failIfExists ? "true" : "false") + ")");
        if (r.size() == 3) r[1].clear();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(ReadFile(outside), "outside");
        EXPECT_FALSE(Exists(m_dir / "nowhere"));
        struct stat st;
        ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(ReadFile(dst), "new");
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
    }
}

// Every os addition says what it does in a Debug line, and a failed copy says why.
TEST_F(LuaLibraryTest, OsAdditionsLogDebugLines) {
    updatertest::LogCapture capture(GetLogger(), L"~lua-debug");
    const std::string d = m_dir.path();
    WriteFile(d + "/f.txt", "x");
    struct Case {
        std::string code;
        std::string line;
    } cases[] = {
        {"os.getfileattr('" + d + "/f.txt')",
         "GetFillAttributes - file : " + d + "/f.txt, attribute = 0x00000080"},
        {"os.copyfile('" + d + "/f.txt', '" + d + "/g.txt')",
         "Copying file From " + d + "/f.txt To " + d + "/g.txt"},
        {"os.copyfile('" + d + "/none', '" + d + "/g.txt')",
         d + "/g.txt: The system cannot find the file specified.(2)"},
        {"os.mkdir('" + d + "/sub')", "Creating Dir : " + d + "/sub"},
        {"os.rmdir('" + d + "/sub')", "Removing Dir : " + d + "/sub"},
        {"os.remove('" + d + "/g.txt')", "Removing file : " + d + "/g.txt"},
        {"os.killprocess('no-such-program.exe')", "Killing process: no-such-program.exe "},
        {"os.executenowait('no-such-program-velmora --x')",
         "Executing Command: no-such-program-velmora --x"},
    };
    for (const Case& c : cases) {
        Run(c.code);
        EXPECT_TRUE(capture.WaitForText(platform::Utf8ToWide(c.line))) << c.line;
    }
    for (const LoggerLogInfo& e : capture.Entries()) {
        if (e.text.find(L"Copying") == 0) {
            EXPECT_EQ(LOG_TYPE_DEBUG, e.type);
        }
    }
}

TEST_F(LuaLibraryTest, DirectoriesAndRemove) {
    std::string dir = m_dir / "d";
    std::string q = Quote(dir);
    EXPECT_EQ(Run("return os.mkdir(" + q + ")"), Results{"true"});
    Results again = Run("return os.mkdir(" + q + ")");
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0], "nil");
    EXPECT_EQ(again[1], dir + ": File exists");
    EXPECT_EQ(again[2], std::to_string(EEXIST));

    WriteFile(dir + "/f.txt", "x");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0777), 0);
    WriteFile(dir + "/sub/g.txt", "y");
    Results notEmpty = Run("return os.rmdir(" + q + ")");
    EXPECT_EQ(notEmpty.at(0), "nil");
    EXPECT_EQ(notEmpty.at(2), std::to_string(ENOTEMPTY));

    // os.remove deletes files only (the standard one would remove an empty folder).
    EXPECT_EQ(Run("return os.remove(" + Quote(dir + "/sub") + ")").at(0), "nil");
    EXPECT_TRUE(Exists(dir + "/sub"));
    EXPECT_EQ(Run("return os.remove(" + Quote(dir + "/sub/g.txt") + ")"), Results{"true"});
    EXPECT_FALSE(Exists(dir + "/sub/g.txt"));
    EXPECT_EQ(Run("return os.rmdir(" + Quote(dir + "/sub") + ")"), Results{"true"});

    EXPECT_EQ(Run("return os.rmdir(" + q + ", true)"), Results{"true"});
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ(Run("return os.rmdir(" + q + ", true)"), Results{"false"});
    EXPECT_EQ(Run("return os.rmdir('', true), os.rmdir('/', true), os.rmdir('\\\\', true)"),
              (Results{"false", "false", "false"}));
}

// A path that is not UTF-8 (GBK bytes from a script saved in the ANSI code page) is never
// turned into another name: its bad bytes would become U+FFFD, and the call would act on a
// file of that name. Every file function fails with the invalid-name error instead, and a
// file named with U+FFFD is left alone.
TEST_F(LuaLibraryTest, PathsThatAreNotUtf8AreRefused) {
    testsupport::HttpServer server;
    server.On("/pkg.bin", testsupport::Reply::Ok("downloaded"));
    const std::string d = m_dir.path();
    const std::string gbk = d + "/\xD6\xD0";                    // 中 in GBK: not UTF-8
    const std::string lossy = d + "/\xEF\xBF\xBD\xEF\xBF\xBD";  // what it would become
    WriteFile(d + "/ok.txt", "ok");
    WriteFile(lossy + ".txt", "decoy");
    ::chmod((lossy + ".txt").c_str(), 0444);
    WriteFile(gbk + ".txt", "asked");
    WriteFile(lossy + ".ini", "[s]\r\nk=decoy\r\n");
    ASSERT_EQ(::mkdir((lossy + ".dir").c_str(), 0755), 0);
    WriteFile(lossy + ".dir/inside", "x");
    WriteFile(lossy + ".sh", "#!/bin/sh\necho ran > '" + d + "/ran'\n");
    ::chmod((lossy + ".sh").c_str(), 0755);
    const auto before = [&] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* name : {".txt", ".ini", ".dir/inside", ".sh"})
            files.emplace_back(lossy + name, ReadFile(lossy + name));
        return files;
    }();
    Run("gbk = " + Quote(gbk) + " ok = " + Quote(d + "/ok.txt") +
        " url = " + Quote(server.Url("/pkg.bin")));
    const std::string invalidName =
        ": The filename, directory name, or volume label syntax is incorrect.";
    const std::string eilseq = std::string(": ") + std::strerror(EILSEQ);
    const std::string code = std::to_string(EILSEQ);
    struct Case {
        std::string code;
        Results result;
    } cases[] = {
        {"return os.getfileattr(gbk .. '.txt')", {"4294967295"}},
        {"return os.copyfile(gbk .. '.txt', ok)", {"nil", d + "/ok.txt" + invalidName, "123"}},
        {"return os.copyfile(ok, gbk .. '.txt')", {"nil", gbk + ".txt" + invalidName, "123"}},
        {"return os.mkdir(gbk .. '.new')", {"nil", gbk + ".new" + eilseq, code}},
        {"return os.rmdir(gbk .. '.dir')", {"nil", gbk + ".dir" + eilseq, code}},
        {"return os.rmdir(gbk .. '.dir', true)", {"false"}},
        {"return os.remove(gbk .. '.txt')", {"nil", gbk + ".txt" + eilseq, code}},
        {"return readIniValue(gbk .. '.ini', 's', 'k')",
         {"nil", gbk + ".ini" + invalidName, "123"}},
        {"return writeIniValue(gbk .. '.ini', 's', 'k', 'v')", {"false"}},
        {"return downloadFile(url, gbk .. '.txt')",
         {"nil", "The filename, directory name, or volume label syntax is incorrect."}},
        {"return os.executenowait(gbk .. '.sh')", {"false"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.result) << c.code;
    // Nothing of another name was made, read, changed or run; the asked-for file is untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Exists(d + "/ran"));
    EXPECT_FALSE(Exists(lossy + ".new"));
    for (const auto& [path, data] : before) EXPECT_EQ(ReadFile(path), data) << path;
    EXPECT_EQ(ReadFile(gbk + ".txt"), "asked");
    EXPECT_EQ(ReadFile(d + "/ok.txt"), "ok");
}

// ---- os: processes ----

class ProcessTest : public LuaLibraryTest {
protected:
    ~ProcessTest() override {
        platform::SetExitWaiter(nullptr);
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A copy of sleep under a Windows-like name that no other test uses.
    pid_t StartSleeper(const std::string& name) {
        std::string exe = m_dir / name;
        if (!Exists(exe)) {
            WriteFile(exe, ReadFile("/bin/sleep"));
            ::chmod(exe.c_str(), 0755);
        }
        char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("30"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        m_children.push_back(pid);
        // The name shows once the program is executed.
        for (int i = 0; i < 500 && platform::FindProcessesByName(name).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    }

    bool EndedBySigkill(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return false;
        m_children.erase(std::find(m_children.begin(), m_children.end(), pid));
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    std::string UniqueName() const { return "Velmora" + std::to_string(::getpid()) + ".exe"; }

    std::vector<pid_t> m_children;
};

TEST_F(ProcessTest, KillProcessEndsEveryMatch) {
    std::string name = UniqueName();
    pid_t a = StartSleeper(name);
    pid_t b = StartSleeper(name);
    ASSERT_EQ(platform::FindProcessesByName(name).size(), 2u);
    EXPECT_EQ(Run("return os.killprocess(" + Quote(name) + ")"), Results{"true"});
    EXPECT_TRUE(EndedBySigkill(a));
    EXPECT_TRUE(EndedBySigkill(b));
    // Names are compared exactly.
    EXPECT_EQ(Run("return os.killprocess('no-such-program.exe'), os.killprocess('')"),
              (Results{"true", "true"}));
}

// A name that is not UTF-8 is compared as given: it never ends a program named with the
// U+FFFD its bad bytes would turn into.
TEST_F(ProcessTest, KillProcessNeverEndsAnotherName) {
    const std::string tail = std::to_string(::getpid()) + ".exe";
    pid_t other = StartSleeper("\xEF\xBF\xBD\xEF\xBF\xBD" + tail);
    EXPECT_EQ(Run("return os.killprocess(" + Quote("\xD6\xD0" + tail) + ")"), Results{"true"});
    EXPECT_EQ(::kill(other, 0), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
}

TEST_F(ProcessTest, KillProcessReportsAProcessThatDidNotEnd) {
    std::string name = UniqueName();
    pid_t pid = StartSleeper(name);
    platform::SetExitWaiter([](const std::vector<int>&, int timeoutMs) {
        EXPECT_EQ(timeoutMs, 5000);
        return false;
    });
    EXPECT_EQ(Run("return os.killprocess(" + Quote(name) + ")"),
              (Results{"false", "Wait process end timed out."}));
    EXPECT_TRUE(EndedBySigkill(pid));
}

TEST_F(ProcessTest, ExecuteNoWait) {
    std::string touched = m_dir / "touched file";
    std::string literal = m_dir / "$(id);rm";
    // Windows quoting makes the quoted path one argument; no shell ever sees the line.
    EXPECT_EQ(Run("return os.executenowait(" + Quote("touch \"" + touched + "\" " + literal) + ")"),
              Results{"true"});
    for (int i = 0; i < 1000 && !(Exists(touched) && Exists(literal)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Exists(touched));
    EXPECT_TRUE(Exists(literal));

    EXPECT_EQ(Run("return os.executenowait('no-such-program-velmora --x')"), Results{"false"});

    // A bare name is looked for in the updater's folder, then PATH; never in the current
    // folder, where another user may have planted one.
    const std::string programDir = m_dir / "program", currentDir = m_dir / "current",
                      pathDir = m_dir / "path", marks = m_dir / "marks";
    for (const std::string& dir : {programDir, currentDir, pathDir})
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const std::string& dir : {programDir, currentDir, pathDir}) {
        const std::string tool = dir + "/velmora-probe";
        WriteFile(tool,
                  "#!/bin/sh\necho " + dir.substr(dir.rfind('/') + 1) + " >> '" + marks + "'\n");
        ::chmod(tool.c_str(), 0755);
    }
    platform::SetProgramPathOverride(programDir + "/VelmoraAutoUpdate");
    testsupport::ScopedEnv path("PATH", pathDir + ":/usr/bin:/bin");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(currentDir.c_str()), 0);
    const char* expected[] = {"program\n", "program\npath\n"};
    for (const char* want : expected) {
        EXPECT_EQ(Run("return os.executenowait('velmora-probe')"), Results{"true"});
        for (int i = 0; i < 1000 && ReadFile(marks) != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ReadFile(marks), want);
        // The next place is looked in once the first no longer has it.
        ::unlink((programDir + "/velmora-probe").c_str());
    }
    ASSERT_EQ(::chdir(cwd), 0);
    platform::SetProgramPathOverride("");
    EXPECT_EQ(Run("return os.executenowait('')"), Results{"false"});

    // Too long to pass whole: refused rather than cut.
    std::string longTarget = m_dir / std::string(250, 'x');
    EXPECT_EQ(Run("return os.executenowait(" + Quote("touch " + longTarget) + ")"),
              Results{"false"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Exists(longTarget));
}

// A bare name is looked for only in the absolute folders of PATH: an empty or relative entry
// (the slip "PATH=$PATH:", or ".") would name the current folder, where another user may have
// planted a program of that name.
TEST_F(ProcessTest, ExecuteNoWaitSkipsEmptyAndRelativePathEntries) {
    const std::string currentDir = m_dir / "current", pathDir = m_dir / "path",
                      marks = m_dir / "marks";
    for (const std::string& dir : {currentDir, currentDir + "/bin", pathDir})
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const std::string& dir : {currentDir, currentDir + "/bin", pathDir}) {
        const std::string tool = dir + "/velmora-probe";
        WriteFile(tool,
                  "#!/bin/sh\necho " + dir.substr(dir.rfind('/') + 1) + " >> '" + marks + "'\n");
        ::chmod(tool.c_str(), 0755);
    }
    platform::SetProgramPathOverride(m_dir / "elsewhere/VelmoraAutoUpdate");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(currentDir.c_str()), 0);
    struct Case {
        std::string path;
        std::string ran;  // the folder whose program ran; "" none
    } cases[] = {
        {"", ""},
        {".", ""},
        {"bin", ""},
        {":" + pathDir, "path"},
        {"/no/such/folder::" + pathDir, "path"},
        {pathDir + ":", "path"},
        {".:" + pathDir, "path"},
        {"./:" + pathDir, "path"},
        {"bin:" + pathDir, "path"},
    };
    testsupport::ScopedEnv path("PATH", "");
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        path.Set(c.path.c_str());
        ::unlink(marks.c_str());
        EXPECT_EQ(Run("return os.executenowait('velmora-probe')"),
                  Results{c.ran.empty() ? "false" : "true"});
        const std::string want = c.ran.empty() ? "" : c.ran + "\n";
        for (int i = 0; i < 1000 && !want.empty() && ReadFile(marks) != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ReadFile(marks), want);
    }
    ASSERT_EQ(::chdir(cwd), 0);
    platform::SetProgramPathOverride("");
}

}  // namespace

// A path longer than the system takes is refused before it is converted, logged or looked up;
// one byte shorter still goes to the system.
TEST_F(LuaLibraryTest, PathsLongerThanTheSystemAllowsAreRefusedFirst) {
    updatertest::LogCapture capture(GetLogger(), L"~lua-long");
    const std::string ok = m_dir / "ok.txt";
    WriteFile(ok, "x");
    const std::string tooLong = "/" + std::string(PATH_MAX - 1, 'a');
    Run("p = " + Quote(tooLong) + " ok = " + Quote(ok));
    const std::string tooLongName = "path: " + std::string(std::strerror(ENAMETOOLONG));
    const std::string refused =
        ": path of " + std::to_string(PATH_MAX) + " bytes refused, longer than the system allows";
    struct Case {
        std::string code;
        Results result;
        std::string line;
    } cases[] = {
        {"return os.getfileattr(p)", {"4294967295"}, "GetFillAttributes" + refused},
        {"return os.copyfile(ok, p)",
         {"nil", "The filename or extension is too long.", "206"},
         "Copying file" + refused},
        {"return os.copyfile(p, ok)",
         {"nil", "The filename or extension is too long.", "206"},
         "Copying file" + refused},
        {"return os.mkdir(p)",
         {"nil", tooLongName, std::to_string(ENAMETOOLONG)},
         "Creating Dir" + refused},
        {"return os.rmdir(p)",
         {"nil", tooLongName, std::to_string(ENAMETOOLONG)},
         "Removing Dir" + refused},
        {"return os.rmdir(p, true)", {"false"}, "Removing Dir" + refused},
        {"return os.remove(p)",
         {"nil", tooLongName, std::to_string(ENAMETOOLONG)},
         "Removing file" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Run(c.code), c.result);
        EXPECT_TRUE(capture.WaitForText(platform::Utf8ToWide(c.line)));
    }
    for (const LoggerLogInfo& e : capture.Entries())
        EXPECT_EQ(e.text.find(L"aaaaaaaa"), std::wstring::npos);
    EXPECT_EQ(ReadFile(ok), "x");

    // One byte shorter: the system is asked and names the path itself.
    const std::string longest = tooLong.substr(1);
    Results r = Run("return os.mkdir(" + Quote(longest) + ")");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], longest + ": " + std::strerror(ENAMETOOLONG));
}

namespace {
volatile sig_atomic_t g_quitSignals = 0;
}  // namespace

// A quit request that arrives while os.execute runs its command reaches the updater's own
// handlers (system() would have the process ignore SIGINT and SIGQUIT meanwhile); the
// results are those of the standard os.execute.
TEST_F(LuaLibraryTest, ExecuteLeavesQuitSignalsToTheUpdater) {
    g_quitSignals = 0;
    struct sigaction action = {}, oldInt = {}, oldQuit = {};
    action.sa_handler = [](int signo) { g_quitSignals |= signo == SIGINT ? 1 : 2; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGINT, &action, &oldInt), 0);
    ASSERT_EQ(::sigaction(SIGQUIT, &action, &oldQuit), 0);
    EXPECT_EQ(Run("return os.execute('kill -INT $PPID; kill -QUIT $PPID; exit 0')"),
              (Results{"true", "exit", "0"}));
    for (int i = 0; i < 500 && g_quitSignals != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    EXPECT_EQ(g_quitSignals, 3);

    struct Case {
        const char* code;
        Results result;
    } cases[] = {
        {"return os.execute('exit 3')", {"nil", "exit", "3"}},
        {"return os.execute('kill -TERM $$')", {"nil", "signal", std::to_string(SIGTERM)}},
        {"return os.execute()", {"true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Run(c.code), c.result);
    }
}
