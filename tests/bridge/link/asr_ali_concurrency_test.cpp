// Races the recognizer and the link meet in the bridge: PutData from the feed thread while the
// session stops, and close-all from inside a result callback on the link's own thread.
#include <gtest/gtest.h>

#include "app/text.h"
#include "link/asr_ali.h"
#include "link_fixture.h"
#include "test_proxy.h"

namespace {

using linktest::Eventually;

ASR::ASRXX* g_link = nullptr;

ASR::ProxyLinkSettings Settings(const std::string& host) {
    ASR::ProxyLinkSettings settings;
    settings.host = host;
    return settings;
}

class LinkRaceTest : public linktest::SettingsFixture {
protected:
    // A test that failed before its callback ran leaves the link: it goes before the reporter
    // it reports to.
    void TearDown() override {
        if (ASR::ASRXX* link = g_link) {
            g_link = nullptr;
            link->Stop();
            link->Close();
            delete link;
        }
    }

    testsupport::TestProxy m_proxy;
    linktest::RecordingReporter m_reporter;
};

int NoResult(int64_t, int32_t, uint16_t, std::string, const char*, int32_t) { return 1; }

TEST_F(LinkRaceTest, PutDataRacingStop) {
    for (int round = 0; round < 3; ++round) {
        ASR::ASRXX link(std::make_unique<ASR::ASRAli>(Settings(m_proxy.Host())), &m_reporter);
        ASSERT_EQ(link.Open(1, 100, "race", NoResult), 1);
        ASSERT_EQ(link.Start(), 1);
        std::atomic<bool> started{false};
        std::atomic<int> refused{0};
        std::thread feeder([&] {
            const std::string pcm = linktest::Tone(440, 0.1);
            for (int i = 0; i < 400; ++i) {
                if (link.PutData(pcm.data(), uint32_t(pcm.size())) < 0) ++refused;
                started = true;
            }
        });
        ASSERT_TRUE(Eventually([&] { return started.load(); }));
        EXPECT_EQ(link.Stop(), 1);
        feeder.join();
        EXPECT_EQ(link.PutData("xx", 2), -1);
        EXPECT_EQ(link.Close(), 0);
    }
}

// Stands for close-all: stops, closes and deletes the link whose handler is running.
std::atomic<bool> g_closedFromCallback{false};
int CloseAllFromCallback(int64_t, int32_t, uint16_t, std::string, const char*, int32_t) {
    ASR::ASRXX* link = g_link;
    g_link = nullptr;
    if (link != nullptr) {
        link->Stop();
        EXPECT_EQ(link->Close(), 0);
        delete link;
        g_closedFromCallback = true;
    }
    return 1;
}

TEST_F(LinkRaceTest, CloseAndDeleteFromInsideTheResultCallback) {
    g_link = new ASR::ASRXX(std::make_unique<ASR::ASRAli>(Settings(m_proxy.Host())), &m_reporter);
    ASSERT_EQ(g_link->Open(9, 100, "self", CloseAllFromCallback), 1);
    ASSERT_EQ(g_link->Start(), 1);
    // Frames before the proxy's ready are dropped: feed until some arrive.
    const std::string pcm = linktest::Tone(440, 0.02);
    ASSERT_TRUE(Eventually([&] {
        g_link->PutData(pcm.data(), uint32_t(pcm.size()));
        return m_proxy.Connection(0).audioFrames > 0;
    }));
    m_proxy.SendResult(0, R"("text":"close all")");
    m_proxy.SendResult(0, R"("text":"one more, after the link is gone")");
    ASSERT_TRUE(Eventually([] { return g_closedFromCallback.load(); }));
    // The peer still sees the goodbye and the close frame.
    ASSERT_TRUE(m_proxy.WaitFor([](const auto& cs) { return cs[0].ended; }));
    const testsupport::ProxyConnection c = m_proxy.Connection(0);
    EXPECT_EQ(c.messages.back().payload, "{\n   \"headtype\" : 1200\n}\n");
    EXPECT_EQ(c.closeCode, 1001);
    // Its event thread ends by itself once the handshake is over.
    EXPECT_TRUE(ASR::ASRAli::WaitForHandedOffThreads(std::chrono::seconds(10)));
}

}  // namespace
