// Many threads report at once, as recognition threads do: every message arrives whole, in
// each thread's order, never mixed with another.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/process_state.h"
#include "client/error.h"
#include "client/json_text.h"
#include "pipe_peer.h"

namespace {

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
        while (frames < kThreads * kEach) {
            const std::string more =
                testsupport::ReadAvailable(client.Get(), 1 << 16, std::chrono::seconds(10));
            if (more.empty()) break;
            received += more;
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
            for (int i = 0; i < kEach; ++i) ASR::ReportVolume(i, name.c_str());
        });
    for (auto& s : senders) s.join();
    reader.join();
    ASR::SetMessagePipe(nullptr);

    std::map<std::string, int> next;
    size_t count = 0;
    for (size_t from = 0; from < received.size();) {
        const size_t end = received.find("}\n$\n", from);
        ASSERT_NE(end, std::string::npos) << "torn message at " << from;
        Json::Value msg;
        ASSERT_TRUE(ASR::ParseJson(received.substr(from, end + 2 - from), msg));
        ASSERT_EQ(msg.size(), 3u);
        const std::string mic = msg["micName"].asString();
        EXPECT_EQ(msg["value"].asString(), std::to_string(next[mic]++));
        ++count;
        from = end + 4;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
}

}  // namespace
