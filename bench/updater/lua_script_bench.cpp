// Script library throughput against the plain library call it stands on:
//  - os_copyfile: os.copyfile of a 64 MB file from a script vs std::filesystem::copy_file;
//  - enc_utf8_to_utf16: enc.UTF8ToUTF16 of 4 MB of mixed text vs iconv UTF-8 -> UTF-16LE.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

std::string MixedText() {
    std::string unit = "abc \xE4\xB8\xAD\xE6\x96\x87 def \xF0\x9F\x98\x80 ";
    std::string text;
    while (text.size() < (4u << 20)) text += unit;
    return text;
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
}

void BM_CopyFileAnchor(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        std::filesystem::copy_file(f.src, f.dst, std::filesystem::copy_options::overwrite_existing);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_Utf8ToUtf16Ours(benchmark::State& state) {
    std::string text = MixedText();
    LuaScript script;
    lua_State* L = script.GetState();
    lua_getglobal(L, "enc");
    lua_getfield(L, -1, "UTF8ToUTF16");
    lua_remove(L, -2);
    for (auto _ : state) {
        int top = lua_gettop(L);
        lua_pushlstring(L, text.data(), text.size());
        if (!script.CallAt(top, 1)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(lua_tostring(L, -1));
        lua_settop(L, top);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_Utf8ToUtf16Anchor(benchmark::State& state) {
    std::string text = MixedText();
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    std::string out(text.size() * 2 + 2, '\0');
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* in = text.data();
        size_t inLeft = text.size();
        char* o = out.data();
        size_t outLeft = out.size();
        iconv(cd, &in, &inLeft, &o, &outLeft);
        benchmark::DoNotOptimize(o);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

}  // namespace

BENCHMARK(BM_CopyFileOurs)->Name("os_copyfile/ours")->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_CopyFileAnchor)
    ->Name("os_copyfile/anchor")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_Utf8ToUtf16Ours)
    ->Name("enc_utf8_to_utf16/ours")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_Utf8ToUtf16Anchor)
    ->Name("enc_utf8_to_utf16/anchor")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

BENCHMARK_MAIN();
