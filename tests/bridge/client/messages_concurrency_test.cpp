// Many threads report at once, as recognition threads and links do: every message arrives
// whole, in each thread's order, never mixed with another; every result arrives, volumes may
// give way when the writer falls behind, never out of order.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/json_text.h"
#include "app/process_state.h"
#include "client/error.h"
#include "client/message_writer.h"
#include "pipe_peer.h"

namespace {

// Eight senders each post one volume and one result per step, so the reader waits for 2 × 8 × 1000
// = 16000 frames; the bytes are then split into frames and checked per microphone.
TEST(MessagesConcurrency, EightThreadsThousandMessagesEach) {
    constexpr int kThreads = 8;
    constexpr int kEach = 1000;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::UniqueFd client(fds[0]);
    ASR::SetMessagePipe(std::make_shared<platform::PipeEnd>(platform::UniqueFd(fds[1])));

    std::string received;
    std::thread reader([&] {
        size_t frames = 0;
        size_t scanned = 0;
        while (frames < 2 * kThreads * kEach) {
            const std::string more =
                testsupport::ReadAvailable(client.Get(), 1 << 16, std::chrono::seconds(10));
            // An empty read ends the loop early, so a stall leaves frames missing for the checks
            // below to catch rather than holding the test.
            if (more.empty()) break;
            received += more;
            // `scanned` resumes the search after terminators already counted, so a "$\n" split
            // across two reads is counted once it is whole, and none is counted twice.
            for (size_t at; (at = received.find("$\n", scanned)) != std::string::npos;) {
                ++frames;
                scanned = at + 2;
            }
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([t] {
            const std::string name = "mic" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                ASR::ReportVolume(i, name.c_str());
                ASR::PostToClient(ASR::ClientMessage::Result,
                                  "{\"mic\":\"" + name + "\",\"n\":" + std::to_string(i) + "}\n");
            }
        });
    for (auto& s : senders) s.join();
    // The queue must drain before the write side is shut, or frames still queued would be lost.
    ASSERT_TRUE(ASR::WaitForClientQueue(std::chrono::seconds(10)));
    ::shutdown(fds[1], SHUT_WR);  // the reader sees the end once everything is read
    reader.join();
    ASR::SetMessagePipe(nullptr);

    std::map<std::string, int> nextResult;
    std::map<std::string, int> lastVolume;
    size_t results = 0;
    for (size_t from = 0; from < received.size();) {
        // Every message ends in "}\n" before "$\n", so looking for all four bytes skips a "$"
        // inside the text; a message with no such end was torn or mixed with another.
        const size_t end = received.find("}\n$\n", from);
        ASSERT_NE(end, std::string::npos) << "torn message at " << from;
        Json::Value msg;
        // end + 2 keeps the closing "}\n" and leaves out "$\n"; the next frame starts past all
        // four bytes.
        ASSERT_TRUE(ASR::ParseJson(received.substr(from, end + 2 - from), msg));
        from = end + 4;
        if (msg.isMember("n")) {
            ASSERT_EQ(msg.size(), 2u);
            // The map starts each microphone at 0, so each thread's n must come as 0, 1, 2 and so
            // on, none lost or out of order.
            EXPECT_EQ(msg["n"].asInt(), nextResult[msg["mic"].asString()]++);
            ++results;
            continue;
        }
        ASSERT_EQ(msg.size(), 3u);
        const std::string mic = msg["micName"].asString();
        const int value = std::stoi(msg["value"].asString());
        if (lastVolume.count(mic)) {
            // Volumes may be dropped, but per microphone each must be larger than the last one
            // seen; the first one seen only sets the baseline.
            EXPECT_GT(value, lastVolume[mic]);
        }
        lastVolume[mic] = value;
    }
    EXPECT_EQ(results, static_cast<size_t>(kThreads * kEach));
    // Eight distinct names show that every thread's results arrived under its own name.
    EXPECT_EQ(nextResult.size(), static_cast<size_t>(kThreads));
}

}  // namespace
