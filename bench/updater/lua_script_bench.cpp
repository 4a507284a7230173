// Script library throughput against the plain library call it stands on:
//  - os_copyfile: os.copyfile of a 64 MB file from a script vs std::filesystem::copy_file;
//  - enc_*: each enc function on 4 MB of mixed text vs iconv(3) doing the same conversion.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/figure.h"
#include "updater/script/lua_script.h"

namespace {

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

void BM_CopyFileOurs(benchmark::State& state) {
    Files& f = TheFiles();
    LuaScript script;
    lua_State* L = script.GetState();
    lua_getglobal(L, "os");
    lua_getfield(L, -1, "copyfile");
    lua_remove(L, -2);
    for (auto _ : state) {
        int top = lua_gettop(L);
        lua_pushstring(L, f.src.c_str());
        lua_pushstring(L, f.dst.c_str());
        if (!script.CallAt(top, 2) || !lua_toboolean(L, top + 1))
            state.SkipWithError("copy failed");
        lua_settop(L, top);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    bench::Target(state, 1.0);
}

void BM_CopyFileAnchor(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        std::filesystem::copy_file(f.src, f.dst, std::filesystem::copy_options::overwrite_existing);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

// Each enc function on 4 MB of mixed text against iconv(3) doing the same conversion into a
// buffer made once.
struct Conversion {
    const char* function;
    const char* from;  // iconv's names
    const char* to;
    std::string text;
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
        {"UTF8ToUTF16", "UTF-8", "UTF-16LE", Repeat(kUtf8Unit)},
        {"UTF16ToUTF8", "UTF-16LE", "UTF-8", Repeat(kUtf16Unit) + std::string(2, '\0')},
        {"ANSIToUTF8", "CP936", "UTF-8", Repeat(kGbkUnit)},
        {"UTF8ToANSI", "UTF-8", "CP936", Repeat(kUtf8GbkUnit)},
    };
    return conversions[which];
}

void BM_EncOurs(benchmark::State& state) {
    const Conversion& c = ConversionOf(static_cast<int>(state.range(0)));
    LuaScript script;
    lua_State* L = script.GetState();
    lua_getglobal(L, "enc");
    lua_getfield(L, -1, c.function);
    lua_remove(L, -2);
    for (auto _ : state) {
        int top = lua_gettop(L);
        lua_pushvalue(L, top);
        lua_pushlstring(L, c.text.data(), c.text.size());
        if (!script.CallAt(top + 1, 1)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(lua_tostring(L, -1));
        lua_settop(L, top);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.text.size());
    bench::Target(state, 1.0);
}

void BM_EncAnchor(benchmark::State& state) {
    Conversion& c = ConversionOf(static_cast<int>(state.range(0)));
    iconv_t cd = iconv_open(c.to, c.from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::string out(c.text.size() * 3 + 4, '\0');
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* in = c.text.data();
        size_t inLeft = c.text.size();
        char* o = out.data();
        size_t outLeft = out.size();
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1))
            state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(o);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.text.size());
}

}  // namespace

BENCHMARK(BM_CopyFileOurs)->Name("os_copyfile/ours")->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_CopyFileAnchor)
    ->Name("os_copyfile/anchor")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_EncOurs)
    ->Name("enc_utf8_to_utf16/ours")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncAnchor)
    ->Name("enc_utf8_to_utf16/anchor")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncOurs)
    ->Name("enc_utf16_to_utf8/ours")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncAnchor)
    ->Name("enc_utf16_to_utf8/anchor")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncOurs)
    ->Name("enc_ansi_to_utf8/ours")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncAnchor)
    ->Name("enc_ansi_to_utf8/anchor")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncOurs)
    ->Name("enc_utf8_to_ansi/ours")
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EncAnchor)
    ->Name("enc_utf8_to_ansi/anchor")
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);

BENCHMARK_MAIN();
