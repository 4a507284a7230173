// Script library throughput against what a program or a user would otherwise run:
//  - os_copyfile: os.copyfile of a 64 MB file from a script to a destination that is not there
//    (what an update mostly does: new files), against std::filesystem::copy_file and against
//    cp(1) making the same fresh copy; os_copyfile_overwrite: the same over an existing
//    destination of the same size, against copy_file with overwrite_existing and cp over it.
//    Targets: against cp 1.0 (cp starts a process for the same kernel copy; ours may not be
//    slower). Against copy_file over a destination 1.0 (ours reuses the destination's blocks
//    where copy_file truncates it). Against copy_file fresh 1.1: both ask the kernel for the
//    same copy into a new file (copy_file uses sendfile, ours copy_file_range: 13.6 and 13.6 ms
//    for 64 MB in one plain loop), so ours adds only its script call and a few metadata calls;
//    in turn with copy_file it read 0.99 to 1.02 across runs (a fresh file's blocks are
//    allocated anew each time, for both). A tenth above leaves room for that spread; a copy
//    that did more than the kernel's (a read and a write through the program) misses.
//  - enc_*: each enc function on 4 MB of mixed text vs iconv(3) doing the same conversion.
// Every figure calls ours and its anchor in turn within one run, a copy (after its own untimed
// preparation of the destination) or a conversion each: as separate runs at different moments
// they met this machine at different speeds (os_copyfile read 0.84 to 1.18 and
// enc_ansi_to_utf8 0.45 to 1.18 across eleven whole runs; in turn, 0.99 to 1.01 and 0.67 to
// 0.75). The overwrite lines still move by a quarter between runs (0.25 to 0.31 against
// copy_file): the anchor's copy over a destination (truncation, then new blocks) took 29 to
// 40 ms across runs where ours, in place, took 8 to 10 ms; the file system's part moves on
// its own. enc_utf8_to_utf16 reads 0.46 to 0.54 by run: on a core slow for the whole run
// (both sides 1.4 times as slow) iconv loses more than ours.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/paired.h"
#include "updater/script/lua_script.h"

extern char** environ;

namespace {

// Ours and its reference on one core, before any figure runs.
const int kCore [[maybe_unused]] = bench::HoldToIdlestCore();

constexpr size_t kFileSize = 64u << 20;

struct Files {
    std::string dir;
    std::string src;
    std::string dst;
    Files() {
        std::string tmpl =
            std::filesystem::temp_directory_path().string() + "/velmora-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
        src = dir + "/src.bin";
        dst = dir + "/dst.bin";
        std::string data(kFileSize, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) & 0xff);
        FILE* f = fopen(src.c_str(), "wb");
        if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
        fclose(f);
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

Files& TheFiles() {
    static Files files;
    return files;
}

enum class Dest { kFresh, kOverwrite };

// Before each copy, untimed: no destination, or one with the source's bytes in place.
void Prepare(const Files& f, Dest dest) {
    std::error_code ec;
    if (dest == Dest::kFresh) {
        std::filesystem::remove(f.dst, ec);
    } else if (!std::filesystem::exists(f.dst)) {
        std::filesystem::copy_file(f.src, f.dst, ec);
    }
}

using Copier = bool (*)(const Files&);

bool CopyStd(const Files& f) {
    std::error_code ec;
    std::filesystem::copy_file(f.src, f.dst, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

bool CopyCp(const Files& f) {
    const char* argv[] = {"cp", f.src.c_str(), f.dst.c_str(), nullptr};
    pid_t pid;
    int status = -1;
    return posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// os.copyfile and its anchor in turn, each copy after its own untimed preparation of the
// destination.
void BM_CopyFile(benchmark::State& state, Dest dest, Copier anchor, double target) {
    Files& f = TheFiles();
    LuaScript script;
    lua_State* L = script.GetState();
    lua_getglobal(L, "os");
    lua_getfield(L, -1, "copyfile");
    lua_remove(L, -2);
    const int top = lua_gettop(L);
    auto ours = [&] {
        lua_pushvalue(L, top);
        lua_pushstring(L, f.src.c_str());
        lua_pushstring(L, f.dst.c_str());
        const bool ok = script.CallAt(top + 1, 2) && lua_toboolean(L, top + 1);
        lua_settop(L, top);
        return ok;
    };
    auto failed = [&state] { state.SkipWithError("copy failed"); };
    bench::Paired(
        state, "anchor",
        [&] {
            if (!ours()) failed();
        },
        [&] {
            if (!anchor(f)) failed();
        },
        bench::Clock::Wall, [&](bench::Side) { Prepare(f, dest); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    bench::Target(state, target);
}

// Each enc function on 4 MB of mixed text against iconv(3) doing the same conversion. Like with
// like: a script call must return a fresh string, so the anchor allocates its output per call
// too (room for the most the conversion gives, as ours), and both take text already in memory
// (the script's string is made once, outside the timed loop, as iconv's input is).
// Target 1.0: iconv is what a program on this system would otherwise call; ours may not be
// slower than it in any direction.
struct Conversion {
    const char* function;
    const char* from;  // iconv's names
    const char* to;
    std::string text;
    size_t room;  // the most the conversion gives, per byte of input
};

std::string Repeat(const std::string& unit) {
    std::string text;
    while (text.size() < (4u << 20)) text += unit;
    return text;
}

// "abc 中文 def 😀 " in UTF-8 (with a zero byte now and then, as binary data has), its UTF-16LE
// form with a terminator, and "abc 中文 def 升级 " in UTF-8 and in GBK.
const std::string kUtf8Unit = "abc \xE4\xB8\xAD\xE6\x96\x87 def \xF0\x9F\x98\x80 ";
const std::string kUtf16Unit("a\0b\0c\0 \0\x2D\x4E\x87\x65 \0d\0e\0f\0 \0\x3D\xD8\x00\xDE \0", 28);
const std::string kGbkUnit = "abc \xD6\xD0\xCE\xC4 def \xC9\xFD\xBC\xB6 ";
const std::string kUtf8GbkUnit = "abc \xE4\xB8\xAD\xE6\x96\x87 def \xE5\x8D\x87\xE7\xBA\xA7 ";

Conversion& ConversionOf(int which) {
    static Conversion conversions[] = {
        {"UTF8ToUTF16", "UTF-8", "UTF-16LE", Repeat(kUtf8Unit), 2},
        {"UTF16ToUTF8", "UTF-16LE", "UTF-8", Repeat(kUtf16Unit) + std::string(2, '\0'), 2},
        {"ANSIToUTF8", "CP936", "UTF-8", Repeat(kGbkUnit), 3},
        {"UTF8ToANSI", "UTF-8", "CP936", Repeat(kUtf8GbkUnit), 1},
    };
    return conversions[which];
}

// One state for every run of a conversion, as one script's state serves its whole update: what
// is measured is a script converting texts after its first few calls, with the collector and
// the memory it has freed settled, on both sides (each side runs a warm-up first).
LuaScript& ScriptOf(int which) {
    static LuaScript scripts[4];
    return scripts[which];
}

void BM_Enc(benchmark::State& state, int which) {
    Conversion& c = ConversionOf(which);
    iconv_t cd = iconv_open(c.to, c.from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    LuaScript& script = ScriptOf(which);
    lua_State* L = script.GetState();
    const int base = lua_gettop(L);
    lua_getglobal(L, "enc");
    lua_getfield(L, -1, c.function);
    lua_remove(L, -2);
    lua_pushlstring(L, c.text.data(), c.text.size());
    const int top = lua_gettop(L);
    const size_t room = c.text.size() * c.room + 2;
    bench::Paired(
        state, "anchor",
        [&] {
            lua_pushvalue(L, top - 1);
            lua_pushvalue(L, top);
            if (!script.CallAt(top + 1, 1)) state.SkipWithError("conversion failed");
            benchmark::DoNotOptimize(lua_tostring(L, -1));
            lua_settop(L, top);
        },
        [&] {
            char* out = static_cast<char*>(malloc(room));
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            char* in = c.text.data();
            size_t inLeft = c.text.size();
            char* o = out;
            size_t outLeft = room;
            if (!out || iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1))
                state.SkipWithError("iconv failed");
            benchmark::DoNotOptimize(out);
            benchmark::ClobberMemory();
            free(out);
        });
    iconv_close(cd);
    lua_settop(L, base);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.text.size());
    bench::Target(state, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
    struct CopyLine {
        const char* name;
        Dest dest;
        double target;
        Copier anchor;
    };
    const CopyLine copies[] = {
        {"os_copyfile", Dest::kFresh, 1.1, CopyStd},
        {"os_copyfile_vs_cp", Dest::kFresh, 1.0, CopyCp},
        {"os_copyfile_overwrite", Dest::kOverwrite, 1.0, CopyStd},
        {"os_copyfile_overwrite_vs_cp", Dest::kOverwrite, 1.0, CopyCp},
    };
    // A quarter of a second of ours per repetition (the anchor's copies come on top, up to four
    // times as long): twenty copies or more, within the program's deadline.
    for (const CopyLine& line : copies) {
        benchmark::RegisterBenchmark((std::string(line.name) + "/ours").c_str(), BM_CopyFile,
                                     line.dest, line.anchor, line.target)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(0.25);
    }
    const char* const directions[] = {"utf8_to_utf16", "utf16_to_utf8", "ansi_to_utf8",
                                      "utf8_to_ansi"};
    for (int which = 0; which < 4; ++which) {
        const std::string name = std::string("enc_") + directions[which];
        benchmark::RegisterBenchmark((name + "/ours").c_str(), BM_Enc, which)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinWarmUpTime(0.2)
            ->MinTime(0.2);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
