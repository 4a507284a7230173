// The logger: what a logging call costs its caller while the writer is busy, and how many
// lines per second the writer puts out; the anchor writes the same line with fwprintf and
// fflush to a file, as a synchronous logger would.
// Run through scripts/bench: the writer also writes every line to standard output.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/text.h"
#include "updater/update_logger.h"

namespace {

std::string g_dir;
constexpr int kBurst = 1000;  // calls per timed burst; the writer drains between bursts

struct Fixture {
    std::shared_ptr<UpdateLogger> logger = std::make_shared<UpdateLogger>();
    std::atomic<int64_t> written{0};

    Fixture() {
        logger->OpenLogFile(platform::Utf8ToWide(g_dir + "/ours.log"));
        logger->AddSink(L"count", [this](std::shared_ptr<const LoggerLogInfo>) {
            written.fetch_add(1, std::memory_order_relaxed);
        });
    }
    void WaitWritten(int64_t count) {
        while (written.load(std::memory_order_relaxed) < count) std::this_thread::yield();
    }
};

const std::wstring kName = L"package.zip";

void LogCallOurs(benchmark::State& state) {
    Fixture f;
    int64_t pushed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            f.logger->LogInfo(L"downloading %s: %d of %d bytes", kName, i, 1 << 20);
        }
        pushed += kBurst;
        state.PauseTiming();
        f.WaitWritten(pushed);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

std::FILE* OpenAnchorFile() {
    std::FILE* file = std::fopen((g_dir + "/anchor.log").c_str(), "w");
    return file;
}

// The same line, header included, written and flushed on the caller's thread.
void WriteLineAnchor(std::FILE* file, int i) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::fwprintf(file,
                  L"%02d-%02d %02d:%02d:%02d.%03d  %d  [%ls]  downloading %ls: %d of %d bytes\r\n",
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0,
                  static_cast<int>(gettid()), L"Info ", kName.c_str(), i, 1 << 20);
    std::fflush(file);
}

void LogCallAnchor(benchmark::State& state) {
    std::FILE* file = OpenAnchorFile();
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) WriteLineAnchor(file, i);
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// From the first call of a burst until the writer has written its last line.
void WriterLinesOurs(benchmark::State& state) {
    Fixture f;
    constexpr int kLines = 20000;
    int64_t pushed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i) {
            f.logger->LogInfo(L"downloading %s: %d of %d bytes", kName, i, 1 << 20);
        }
        pushed += kLines;
        f.WaitWritten(pushed);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void WriterLinesAnchor(benchmark::State& state) {
    std::FILE* file = OpenAnchorFile();
    constexpr int kLines = 20000;
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i) WriteLineAnchor(file, i);
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

BENCHMARK(LogCallOurs)->Name("logger_call_while_writing/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(LogCallAnchor)->Name("logger_call_while_writing/anchor")->Unit(benchmark::kMicrosecond);
BENCHMARK(WriterLinesOurs)
    ->Name("logger_writer_lines/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(WriterLinesAnchor)
    ->Name("logger_writer_lines/anchor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-log-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    g_dir = tmpl;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink((g_dir + "/ours.log").c_str());
    unlink((g_dir + "/anchor.log").c_str());
    rmdir(g_dir.c_str());
    return 0;
}
