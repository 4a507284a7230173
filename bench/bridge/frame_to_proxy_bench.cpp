// Latency from PutData to the proxy's receipt of the frame: 8 channels paced in real time
// (one 20 ms frame per channel every 20 ms), Opus on, recordings on. The figure is the median
// in milliseconds, within a budget of 2 ms; its 99th percentile (p99_ms) within 12 ms. The
// floor is the same frames sent as PCM by a plain websocket client straight from the pacing
// thread: what any link costs, with no recognition thread, encoder or recording between. The
// budgets judge the lines; the floor is printed beside each budget so that a reader sees what
// is reachable as well as what is allowed. Both sides' connections send without Nagle's wait,
// as the link's do (with it, a frame sent while the proxy held back its acknowledgement waited
// up to 40 ms: the first frames of every stream did, and they alone were most of the p99), and
// the proxy only notes when each frame arrives.
// Why 2 ms: a tenth of a frame's 20 ms. The link hands a frame to a thread, encodes 20 ms of
// Opus (a fraction of a millisecond) and writes it, before the frame's recording is encoded;
// the typical frame should spend no more than that beside the 20 ms it waited to be filled.
// Why 12 ms: below one frame period with room to spare, so that even the slowest frames of a
// hundred are sent before the next frame of their channel is due and nothing queues; the 8 ms
// left over is for the scheduling delays of a busy machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "../support/figure.h"
#include "app/ini_helper.h"
#include "app/start_param.h"
#include "link/asr_ali.h"
#include "session/asr_process.h"
#include "test_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 8;
// The first half second of a stream is its start-up (the encoders' and the connection's first
// use, pages touched for the first time): its frames are sent but not counted.
constexpr int kSettleFrames = 25;
constexpr int kFrames = kSettleFrames + 250;  // 5 s counted
const char k1300[] = "{\n   \"headtype\" : 1300\n}\n";

std::string Frame(int channel, int k) {
    std::string pcm(640, '\0');
    for (int i = 0; i < 320; ++i) {
        const int16_t s =
            int16_t(6000 * std::sin(2 * M_PI * (200 + 50 * channel) * (k * 320 + i) / 16000.0));
        std::memcpy(&pcm[i * 2], &s, 2);
    }
    return pcm;
}

// Receipt times per connection id, in arrival order.
struct Receipts {
    std::mutex lock;
    std::vector<std::vector<Clock::time_point>> at =
        std::vector<std::vector<Clock::time_point>>(kChannels);
    void Observe(int id, const testsupport::ProxyMessage& m) {
        if (!m.binary || id < 0 || id >= kChannels) return;
        std::lock_guard<std::mutex> g(lock);
        at[id].push_back(m.received);
    }
};

struct Percentiles {
    double p50 = 1e9, p99 = 1e9;
};

Percentiles Latencies(std::vector<std::vector<Clock::time_point>>& put, Receipts& got) {
    std::vector<double> ms;
    std::lock_guard<std::mutex> g(got.lock);
    for (int c = 0; c < kChannels; ++c) {
        const size_t n = std::min(put[c].size(), got.at[c].size());
        for (size_t k = kSettleFrames; k < n; ++k) {
            ms.push_back(
                std::chrono::duration<double, std::milli>(got.at[c][k] - put[c][k]).count());
        }
    }
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))]};
}

// A proxy that keeps only its counters, noting when each audio frame arrives.
struct TimedProxy {
    static testsupport::ProxyScript Script() {
        testsupport::ProxyScript script;
        script.keepMessages = false;
        // Only arrival is read: decoding ours' Opus on the proxy's one thread would delay the
        // receipt of every frame behind it, a cost the floor's PCM does not have.
        script.decodeAudio = false;
        return script;
    }
    TimedProxy() {
        proxy.SetObserver(
            [this](int id, const testsupport::ProxyMessage& m) { got.Observe(id, m); });
    }

    // Waits for every frame on every connection (at most 10 s); the latencies from `put` to
    // receipt.
    Percentiles AfterAllArrived(std::vector<std::vector<Clock::time_point>>& put) {
        proxy.WaitFor([&](const auto& cs) {
            for (const auto& c : cs) {
                if (c.audioFrames < size_t(kFrames)) return false;
            }
            return true;
        });
        return Latencies(put, got);
    }

    Receipts got;
    testsupport::TestProxy proxy{Script()};
};

// One frame per channel every 20 ms in real time, handed to send(channel, frame); when each
// was handed over, per channel.
template <typename Send>
std::vector<std::vector<Clock::time_point>> Paced(Send send) {
    std::vector<std::vector<Clock::time_point>> put(kChannels);
    auto next = Clock::now();
    for (int k = 0; k < kFrames; ++k) {
        std::this_thread::sleep_until(next);
        for (int c = 0; c < kChannels; ++c) {
            const std::string f = Frame(c, k);
            put[c].push_back(Clock::now());
            send(c, f);
        }
        next += std::chrono::milliseconds(20);
    }
    return put;
}

std::string TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sayloom-bench-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "/tmp";
}

void LatencyOurs(benchmark::State& state) {
    const std::string folder = TempFolder();
    ASR::StartParam::Instance().audioPath = folder;
    ASR::IniHelper::Instance().m_nAudioCompression = 1;
    for (auto _ : state) {
        TimedProxy timed;
        testsupport::TestProxy& proxy = timed.proxy;
        std::vector<std::unique_ptr<ASR::ASRXX>> links;
        for (int c = 0; c < kChannels; ++c) {
            links.push_back(std::make_unique<ASR::ASRXX>(
                std::make_unique<ASR::ASRAli>(ASR::ProxyLinkSettingsOf(proxy.Host()))));
            links[c]->Open(c + 1, 100, "ch" + std::to_string(c), nullptr);
            proxy.WaitFor([&](const auto& cs) { return int(cs.size()) > c && cs[c].readySent; });
            links[c]->Start();
        }
        auto put = Paced([&](int c, const std::string& f) { links[c]->PutData(f.data(), 640); });
        const Percentiles p = timed.AfterAllArrived(put);
        for (auto& l : links) {
            l->Stop();
            l->Close();
        }
        state.SetIterationTime(p.p50 / 1000);
        bench::Budget(state, 2.0);
        bench::Target(state, 1.0);
        bench::SubFigure(state, "p99_ms", p.p99, 1.0, 12.0);
    }
    std::string cmd = "rm -rf '" + folder + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup");
}

void LatencyFloor(benchmark::State& state) {
    using Client = websocketpp::client<websocketpp::config::asio_client>;
    for (auto _ : state) {
        TimedProxy timed;
        testsupport::TestProxy& proxy = timed.proxy;
        Client client;
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        client.set_tcp_pre_init_handler([&client](websocketpp::connection_hdl h) {
            websocketpp::lib::error_code ec;
            boost::system::error_code e;
            if (auto con = client.get_con_from_hdl(h, ec))
                con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), e);
        });
        client.start_perpetual();
        std::thread loop([&] { client.run(); });
        std::vector<websocketpp::connection_hdl> hdls;
        for (int c = 0; c < kChannels; ++c) {
            websocketpp::lib::error_code ec;
            auto con = client.get_connection("ws://" + proxy.Host() + "/proxy/websocket", ec);
            con->set_open_handler([&client](websocketpp::connection_hdl h) {
                websocketpp::lib::error_code e;
                client.send(h, "{\n   \"headtype\" : 1100\n}\n", websocketpp::frame::opcode::text,
                            e);
                client.send(h, "{\n   \"audioType\" : \"pcm\"\n}\n",
                            websocketpp::frame::opcode::text, e);
            });
            hdls.push_back(con->get_handle());
            client.connect(con);
            proxy.WaitFor([&](const auto& cs) { return int(cs.size()) > c && cs[c].readySent; });
        }
        auto put = Paced([&](int c, const std::string& f) {
            websocketpp::lib::error_code e;
            client.send(hdls[c], k1300, websocketpp::frame::opcode::text, e);
            client.send(hdls[c], f, websocketpp::frame::opcode::binary, e);
        });
        const Percentiles p = timed.AfterAllArrived(put);
        for (auto& h : hdls) {
            websocketpp::lib::error_code e;
            client.close(h, websocketpp::close::status::going_away, "", e);
        }
        client.stop_perpetual();
        proxy.Stop();
        client.stop();
        loop.join();
        state.SetIterationTime(p.p50 / 1000);
        bench::SubFigureReference(state, "p99_ms", p.p99);
    }
}

}  // namespace

BENCHMARK(LatencyOurs)
    ->Name("frame_to_proxy/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(LatencyFloor)
    ->Name("frame_to_proxy/floor")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
