// The start-up's wait for the client's pipes, and their opening.
#include "client/client_pipes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "app/process_state.h"
#include "bridge_seams.h"
#include "client/error.h"
#include "glog_capture.h"
#include "pipe_peer.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class ClientPipesTest : public ::testing::Test {
protected:
    void TearDown() override {
        ASR::SetCommandPipe(nullptr);
        ASR::SetMessagePipe(nullptr);
    }
    size_t WaitingLines(const bridgetest::GlogCapture& log) {
        size_t n = 0;
        for (const std::string& line : log.Lines()) n += line == "正在等待服务端管道！";
        return n;
    }
    testsupport::TempDir m_dir;
    testsupport::ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path()};
    bridgetest::FakeClock m_clock;
};

// The client creates the message pipe first and the command pipe later; each accepts once.
TEST_F(ClientPipesTest, WaitsOnceASecondUntilBothExistThenConnectsEachOnce) {
    const std::string command = testsupport::UniquePipeName("cmd");
    const std::string message = testsupport::UniquePipeName("msg");
    std::optional<testsupport::PipeListener> commandListener, messageListener;
    m_clock.OnSleep([&](size_t i) {
        if (i == 1) messageListener.emplace(message);
        if (i == 3) commandListener.emplace(command);
    });
    bridgetest::GlogCapture log;
    ASR::WaitForClientPipes(command, message);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<std::chrono::milliseconds>(4, 1000ms));
    EXPECT_EQ(WaitingLines(log), 4u);

    ASR::OpenClientPipes(command, message);
    platform::UniqueFd commandClient = commandListener->Accept(2s);
    platform::UniqueFd messageClient = messageListener->Accept(2s);
    ASSERT_TRUE(commandClient.Valid());
    ASSERT_TRUE(messageClient.Valid());
    EXPECT_FALSE(commandListener->Accept(100ms).Valid());  // no probing connections
    EXPECT_FALSE(messageListener->Accept(100ms).Valid());

    // Messages go to the message pipe; commands come from the command pipe.
    ASSERT_TRUE(ASR::SendToClient("{}\n"));
    EXPECT_EQ(testsupport::ReadUntil(messageClient.Get(), "$\n", 2s), "{}\n$\n");
    ASSERT_TRUE(platform::WriteAll(commandClient.Get(), "{\"commnadType\":0}$"));
    char buf[32];
    const ssize_t n = ASR::CommandPipe()->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"commnadType\":0}$");
}

TEST_F(ClientPipesTest, RefusedNameIsWaitedForForever) {
    const std::string message = testsupport::UniquePipeName("msg");
    testsupport::PipeListener listener(message);
    struct Enough {};
    for (const std::string bad : {"", "../x", "a/b"}) {
        const size_t before = m_clock.Sleeps().size();
        m_clock.OnSleep([before](size_t i) {
            if (i + 1 == before + 5) throw Enough{};
        });
        EXPECT_THROW(ASR::WaitForClientPipes(bad, message), Enough) << bad;
        EXPECT_EQ(m_clock.Sleeps().size(), before + 5) << bad;
    }
    EXPECT_FALSE(listener.Accept(100ms).Valid());
}

TEST_F(ClientPipesTest, PipeThatFailsToOpenIsLoggedAndFailsLater) {
    // A socket file that nobody listens on any more.
    const std::string name = testsupport::UniquePipeName("stale");
    const std::string path = m_dir / name;
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    s.Reset();
    bridgetest::GlogCapture log;
    ASR::OpenClientPipes(name, name);
    size_t failures = 0;
    for (const std::string& line : log.Lines())
        failures += line.rfind("管道开启失败，错误码为", 0) == 0;
    EXPECT_EQ(failures, 2u);
    EXPECT_FALSE(ASR::SendToClient("{}\n"));
    char c;
    EXPECT_EQ(ASR::CommandPipe()->Read(&c, 1), -1);
}

}  // namespace
