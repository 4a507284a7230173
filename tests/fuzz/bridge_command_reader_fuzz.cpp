// The bridge's command reader over any byte stream, cut into reads of any size. Properties:
// the commands found are those of a plain reference framing; no more commands run than "$"
// bytes were read; nothing after a close command is read; renames reach only live sessions.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/process_state.h"
#include "client/command_reader.h"
#include "fuzz_check.h"
#include "session/session_control.h"
#include "session/session_registry.h"

namespace {

constexpr size_t kMax = 64;  // small, so over-long commands are common

std::vector<std::string> ReferenceFraming(const std::string& stream) {
    std::vector<std::string> out;
    std::string cur;
    bool discarding = false;
    for (char c : stream) {
        if (discarding) {
            discarding = c != '$';
            continue;
        }
        if (c == '$') {
            out.push_back(cur.substr(0, cur.find('\0')));
            cur.clear();
        } else if (cur.size() == kMax) {
            cur.clear();
            discarding = true;
        } else {
            cur += c;
        }
    }
    return out;
}

class CountingSession : public ASR::SessionControl {
public:
    int32_t Stop() override { return 1; }
    int32_t SetOpt(int32_t, const void*, int32_t) override { return 1; }
    int32_t SetMicName(int32_t channel, const std::string&) override {
        FUZZ_CHECK(channel == 1 || channel == 2);
        ++renames;
        return 1;
    }
    int renames = 0;
};

std::shared_ptr<CountingSession> g_session;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = 3;
    g_session = std::make_shared<CountingSession>();
    ASR::SetSessionLookup([](ASR::SessionHandle h) -> std::shared_ptr<ASR::SessionControl> {
        return h == 4 ? g_session : nullptr;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    ASR::MicTable& table = ASR::MicTable::Instance();
    table.Clear();
    table.Insert(4, {"a", "r"});
    table.Insert(-1, {"2", "r"});
    table.Insert(0, {"", "r"});

    int actions = 0;
    bool closed = false;
    ASR::CommandActions a;
    a.closeAll = [&] {
        FUZZ_CHECK(!closed);
        closed = true;
        ++actions;
    };
    a.startWaveInMics = [&] { FUZZ_CHECK(closed); };
    a.uploadHotWords = [&] { ++actions; };
    a.renameMic = &ASR::RenameMic;
    ASR::CommandReader reader(a, kMax);

    // The framer finds exactly the reference's commands.
    const std::vector<std::string> commands = ReferenceFraming(stream);
    ASR::CommandFramer framer(kMax);
    std::vector<std::string> framed;
    for (char c : stream)
        if (framer.Feed(c) == ASR::CommandFramer::Event::Command)
            framed.push_back(framer.TakeText());
    FUZZ_CHECK(framed == commands);

    // The reader may stop early (a close), and never runs more commands than it read.
    size_t consumed = 0;
    const int renamesBefore = g_session->renames;
    while (consumed < stream.size()) {
        const size_t n = std::min(piece, stream.size() - consumed);
        const bool goOn = reader.Consume(stream.data() + consumed, n);
        consumed += n;
        FUZZ_CHECK(goOn == !closed);
        if (!goOn) break;
    }
    const size_t dollars = ReferenceFraming(stream.substr(0, consumed)).size();
    FUZZ_CHECK(static_cast<size_t>(actions + g_session->renames - renamesBefore) <= dollars);
    return 0;
}
