// The world a session test runs in: a settings folder and main INI in a temporary folder, the
// start document's values, a recognition proxy on loopback, and the client's message pipe as
// one end of a socket pair whose other end the test reads (or stops reading).
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/json_text.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "asiodrv/asiodrv.h"
#include "audio/asio_dev.h"
#include "audio/pandora.h"
#include "link/asr_ali.h"
#include "platform/fd.h"
#include "platform/pipe.h"
#include "program/bridge_main.h"
#include "scoped_env.h"
#include "session/asr_exports.h"
#include "session/asr_process.h"
#include "session/result_delivery.h"
#include "session/session_registry.h"
#include "temp_dir.h"
#include "test_proxy.h"

namespace sessiontest {

// The client's end of the message pipe: collects every message ("...$\n") in a thread.
class PipeClient {
public:
    explicit PipeClient(bool read = true) {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        m_bridgeEnd = std::make_shared<platform::PipeEnd>(platform::UniqueFd(fds[0]));
        m_fd = fds[1];
        if (read) m_reader = std::thread([this] { Run(); });
    }
    ~PipeClient() {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        ::close(m_fd);
    }
    std::shared_ptr<platform::PipeEnd> BridgeEnd() const { return m_bridgeEnd; }
    // The client goes away: the bridge's next write fails.
    void Hangup() { ::shutdown(m_fd, SHUT_RDWR); }
    // Shrinks the client's receive buffer (a client that stops reading fills up sooner).
    void SmallBuffer() {
        int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_messages;
    }
    // Messages whose "msgType" is `type`, parsed.
    std::vector<Json::Value> OfType(const std::string& type) const {
        return OfType(Messages(), type);
    }
    static std::vector<Json::Value> OfType(const std::vector<std::string>& messages,
                                           const std::string& type) {
        std::vector<Json::Value> out;
        for (const std::string& m : messages) {
            Json::Value v;
            if (ASR::ParseJson(m, v) && v.isObject() && v["msgType"].asString() == type)
                out.push_back(v);
        }
        return out;
    }
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, timeout, [&] { return pred(m_messages); });
    }

private:
    void Run() {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find("$\n")) != std::string::npos) {
                std::lock_guard<std::mutex> g(m_lock);
                m_messages.push_back(pending.substr(0, end));
                pending.erase(0, end + 2);
                m_changed.notify_all();
            }
        }
    }

    std::shared_ptr<platform::PipeEnd> m_bridgeEnd;
    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
};

inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One test's bridge state. Sessions left open are closed when it goes.
class SessionWorld {
public:
    explicit SessionWorld(ASR::MicType micType, testsupport::ProxyScript script = {},
                          bool readPipe = true)
        : proxy(script), client(readPipe) {
        env.Set("XDG_DOCUMENTS_DIR", dir / "docs");
        env.Set("SAYLOOM_TIME_SCALE", "0");
        ASR::StartParam& p = ASR::StartParam::Instance();
        p.Reset();
        p.micType = micType;
        p.ipHost = proxy.Host();
        p.audioPath = dir / "audio";
        ASR::IniHelper::Instance().Init(MainIni());
        ASR::IniHelper::Instance().m_bDebug = false;
        ASR::MicTable::Instance().Clear();
        ASR::SetMessagePipe(client.BridgeEnd());
        ASR::SetCommandPipe(std::make_shared<platform::PipeEnd>());
        ASR::g_bCloseAllBegun = false;
        ASR::g_bSerialOpen = false;
        ASR::g_bRunning = true;
    }
    ~SessionWorld() {
        ASR::WaitForCloserForTest();
        for (int64_t h : ASR::LiveSessions()) ASRClose(h);
        ASR::MicTable::Instance().Clear();
        if (Asio::AsioDev::IsInstanceInit()) ASRAsioFinish();
        if (ASR::Pandora::IsOpen()) ASR::Pandora::Instance().Close();
        ASR::SetMessagePipe(nullptr);
        ASR::SetCommandPipe(nullptr);
        ASR::g_bRunning = false;
        ASR::g_bCloseAllBegun = false;
        ASR::g_bSerialOpen = false;
        ASR::StartParam::Instance().Reset();
    }

    std::string MainIni() const { return dir / "main.ini"; }

    // Before any thread: glog's time-zone look-ups then never rewrite the zone under another
    // thread's log line.
    testsupport::ScopedTz timeZone{"UTC"};
    testsupport::TempDir dir;
    // The world's variables (device selections and the like), put back when it goes.
    testsupport::ScopedEnvs env;
    testsupport::TestProxy proxy;
    PipeClient client;
};

}  // namespace sessiontest
