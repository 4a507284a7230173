// The program's threads under load, end to end: results of two channels racing the client's
// departure. Also run under ThreadSanitizer (the program's copy is the instrumented build).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "bridge_run.h"

namespace {

using bridgee2e::BridgeRun;
using bridgee2e::RunConfig;
using namespace std::chrono_literals;

// Both channels deliver results while the client vanishes: the program ends with 1, no
// deadlock between close-all and the links' threads; every recording is whole.
TEST(SayloomEndToEndConcurrency, ClientVanishesDuringResults) {
    RunConfig config;
    config.script.resultEveryFrames = 2;
    BridgeRun run(config);
    run.Start();
    ASSERT_TRUE(run.WaitForMessages(
        [](const std::vector<Json::Value>& ms) {
            return std::count_if(ms.begin(), ms.end(), [](const Json::Value& m) {
                       return m["msgType"].asString() == "success";
                   }) >= 20;
        },
        20s));
    run.CloseMessagePipe();
    run.CloseCommandPipe();
    const int status = run.WaitForEnd(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    for (const std::string& f : run.Recordings())
        EXPECT_GT(bridgee2e::Mp3Samples(testsupport::ReadFile(f)), 0) << f;
}

}  // namespace
