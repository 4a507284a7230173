// A pipe end shared by threads: closing wakes a writer stuck on a client that stopped
// reading and a reader waiting for a command; cancelling writes frees a stuck writer while
// reads go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pipe_peer.h"
#include "platform/pipe.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Connected {
    explicit Connected(const testsupport::TempDir& dir) {
        const testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
        const std::string name = testsupport::UniquePipeName("conc");
        testsupport::PipeListener listener(name);
        end = std::make_unique<platform::PipeEnd>(platform::ConnectPipe(name));
        client = listener.Accept();
    }
    std::unique_ptr<platform::PipeEnd> end;
    platform::UniqueFd client;
};

// Fills the socket until a write blocks: returns once the writer thread is stuck.
std::thread StuckWriter(platform::PipeEnd& end, std::atomic<int>& result) {
    return std::thread([&end, &result] {
        const std::string chunk(1 << 20, 'x');
        bool ok = true;
        for (int i = 0; i < 64 && ok; ++i) ok = end.Write(chunk);
        result = ok ? 1 : 0;
    });
}

TEST(PipeConcurrency, CloseWakesABlockedWriterAndReader) {
    testsupport::TempDir dir;
    Connected c(dir);
    ASSERT_TRUE(c.client.Valid());
    std::atomic<int> written{-1};
    std::atomic<ssize_t> read{0};
    std::thread writer = StuckWriter(*c.end, written);
    std::thread reader([&] {
        char buf[16];
        read = c.end->Read(buf, sizeof buf);
    });
    std::this_thread::sleep_for(200ms);  // both are waiting now (or soon will be)
    EXPECT_EQ(written.load(), -1);
    c.end->Close();
    writer.join();
    reader.join();
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(read.load(), -1);
}

TEST(PipeConcurrency, CancelledWritesFailWhileReadsGoOn) {
    testsupport::TempDir dir;
    Connected c(dir);
    ASSERT_TRUE(c.client.Valid());
    std::atomic<int> written{-1};
    std::thread writer = StuckWriter(*c.end, written);
    std::this_thread::sleep_for(200ms);
    c.end->CancelWrites();
    writer.join();
    EXPECT_EQ(written.load(), 0);
    EXPECT_FALSE(c.end->Write("later"));
    ASSERT_TRUE(platform::WriteAll(c.client.Get(), "cmd$"));
    char buf[8];
    EXPECT_EQ(c.end->Read(buf, sizeof buf), 4);
    c.end->Close();
}

}  // namespace
