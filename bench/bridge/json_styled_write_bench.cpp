// The bridge's styled JSON writer against jsoncpp's StreamWriter set up the way a user would
// to get the same text (indentation of three blanks, UTF-8 emitted as it is), on the
// messages the bridge writes most: a volume message (50 a second per channel) and a
// recognition result. The two writers take turns within one run, a few dozen documents each
// (a single document, under a microsecond, is too short for the clock): timed as separate runs
// at different moments, they met this machine at different speeds (result: 0.35 to 0.48 in
// five whole runs; in turn, 0.38 to 0.39).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "app/json_text.h"
#include "bench/support/figure.h"
#include "bench/support/idle_cores.h"
#include "bench/support/paired.h"

namespace {

// Ours and its reference on one core, before any figure runs.
const int kCore [[maybe_unused]] = bench::HoldToIdlestCore();

Json::Value Volume() {
    Json::Value v(Json::objectValue);
    v["micName"] = "麦克风 (USB Audio Device)";
    v["msgType"] = "volume";
    v["value"] = "37";
    return v;
}

Json::Value Result() {
    Json::Value v(Json::objectValue);
    v["asrType"] = "4";
    v["msgType"] = "success";
    v["mic_id"] = 3;
    v["name"] = "审判长";
    v["soundPath"] = "D:/录音/2026-12-14-09-30-00_3.mp3";
    v["text"] = "现在开庭，请当事人陈述诉讼请求和事实理由。$";
    v["bg"] = 1520.25;
    v["ed"] = 4870.5;
    v["confidence"] = 0.93000000000000005;
    v["sid"] = Json::Int64(1734186000123456789);
    v["final"] = true;
    Json::Value words(Json::arrayValue);
    for (int i = 0; i < 6; ++i) words.append(i * 320);
    v["offsets"] = words;
    return v;
}

std::unique_ptr<Json::StreamWriter> AnchorWriter() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    builder["commentStyle"] = "None";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// Documents per turn: tens of microseconds, against the 30 ns a reading of the clock takes.
constexpr int kBatch = 32;

// Target 1.0: the bridge writes its own styled JSON only to be cheaper than jsoncpp's writer
// for the same bytes; were it not, jsoncpp's would do.
void Write(benchmark::State& state, const Json::Value& doc) {
    const std::unique_ptr<Json::StreamWriter> writer = AnchorWriter();
    bench::Paired(
        state, "anchor",
        [&doc] {
            for (int i = 0; i < kBatch; ++i) {
                std::string text = ASR::StyledJson(doc);
                benchmark::DoNotOptimize(text);
            }
        },
        [&doc, &writer] {
            for (int i = 0; i < kBatch; ++i) {
                std::ostringstream out;
                writer->write(doc, &out);
                out << '\n';
                std::string text = out.str();
                benchmark::DoNotOptimize(text);
            }
        });
    state.SetItemsProcessed(state.iterations() * kBatch);  // the figure is per document
    bench::Target(state, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
    static const Json::Value volume = Volume();
    static const Json::Value result = Result();
    // Both sides must produce the same bytes, or the figure compares different work.
    for (const Json::Value* doc : {&volume, &result}) {
        std::ostringstream anchor;
        AnchorWriter()->write(*doc, &anchor);
        anchor << '\n';
        if (anchor.str() != ASR::StyledJson(*doc)) {
            std::fprintf(stderr, "json_styled_write: the writers differ on\n%s",
                         anchor.str().c_str());
            return 1;
        }
    }
    // A fifth of a second of ours per repetition gathers tens of thousands of documents.
    benchmark::RegisterBenchmark("json_styled_write/volume/ours", Write, volume)
        ->UseManualTime()
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("json_styled_write/result/ours", Write, result)
        ->UseManualTime()
        ->MinTime(0.2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
