// Threads of the running bridge on the shared state: volume lookups and renames while the
// registry is rebuilt, and a close-all that frees a thread stuck writing to a client that
// stopped reading.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/process_state.h"
#include "client/error.h"
#include "session/session_registry.h"

namespace {

using namespace std::chrono_literals;

TEST(ProcessStateConcurrency, RegistryUnderReadersAndRebuilds) {
    ASR::MicTable& table = ASR::MicTable::Instance();
    table.Clear();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!stop) {
                const std::string name = table.DeviceName(1 + t % 3);
                EXPECT_TRUE(name.empty() || name == std::to_string(1 + t % 3));
                table.RoleOfDevice("2");
                table.RenameRole("3", "role" + std::to_string(t));
            }
        });
    for (int round = 0; round < 2000; ++round) {
        table.Clear();
        for (int h = 1; h <= 3; ++h) {
            table.Insert(h, {std::to_string(h), "r"});
            table.AppendHandle(h);
        }
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(table.LiveHandles(), (std::vector<ASR::SessionHandle>{1, 2, 3}));
    table.Clear();
    // No lookup added an entry of its own.
    EXPECT_EQ(table.DeviceName(9), "");
    EXPECT_TRUE(table.Entries().empty());
}

TEST(ProcessStateConcurrency, BeginCloseAllFreesAStuckResultWriter) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::UniqueFd client(fds[0]);  // never read
    ASR::SetMessagePipe(std::make_shared<platform::PipeEnd>(platform::UniqueFd(fds[1])));
    std::atomic<int> sent{-1};
    std::thread linkThread([&] {
        const std::string result = "{\"text\" : \"" + std::string(1 << 20, 'x') + "\"}\n";
        bool ok = true;
        for (int i = 0; i < 64 && ok; ++i) ok = ASR::SendToClient(result);
        sent = ok ? 1 : 0;
    });
    std::this_thread::sleep_for(200ms);
    ASR::BeginCloseAll();
    linkThread.join();  // close-all can now join the link's thread
    EXPECT_EQ(sent.load(), 0);
    EXPECT_TRUE(ASR::g_bCloseAllBegun.load());
    EXPECT_FALSE(ASR::SendToClient("{}\n"));
    ASR::MessagePipe()->Close();
    ASR::SetMessagePipe(nullptr);
    ASR::g_bCloseAllBegun = false;
}

}  // namespace
