// Renames (command 3) and speaker ids reach sessions only through the live-session lookup:
// while another thread closes and frees sessions, no call lands on a freed one.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/process_state.h"
#include "client/command_reader.h"
#include "platform/handle_registry.h"
#include "session/session_control.h"
#include "session/session_registry.h"

namespace {

// The destructor clears m_alive, and both SetOpt and SetMicName expect it still to hold kAlive, so
// a call that reaches a destroyed session fails the test.
class CheckedSession : public ASR::SessionControl {
public:
    ~CheckedSession() override { m_alive = 0; }
    int32_t Stop() override {
        m_stopped = true;
        return 1;
    }
    int32_t SetOpt(int32_t, const void* value, int32_t) override {
        EXPECT_EQ(m_alive, kAlive);
        m_lastId = *static_cast<const uint16_t*>(value);
        return 1;
    }
    int32_t SetMicName(int32_t, const std::string& name) override {
        EXPECT_EQ(m_alive, kAlive);
        // Only non-empty names are counted.
        m_renames.fetch_add(name.empty() ? 0 : 1);
        return 1;
    }

private:
    static constexpr uint32_t kAlive = 0x5E55;
    std::atomic<uint32_t> m_alive{kAlive};
    std::atomic<bool> m_stopped{false};
    std::atomic<uint16_t> m_lastId{0};
    std::atomic<int> m_renames{0};
};

TEST(SessionReach, RenamesAndSpeakerIdsWhileSessionsClose) {
    // Each rename logs a line: keep the flood off the test's output.
    const int level = FLAGS_minloglevel;
    FLAGS_minloglevel = google::GLOG_WARNING;
    platform::HandleRegistry<ASR::SessionControl> sessions;
    // Sessions are found through this registry, so once a handle is removed a lookup by it returns
    // no session.
    ASR::SetSessionLookup([&](ASR::SessionHandle h) { return sessions.Find(h); });
    ASR::MicTable& table = ASR::MicTable::Instance();
    table.Clear();
    std::atomic<bool> done{false};

    std::thread closer([&] {
        // Each round adds a session, puts it in the table, yields so the other threads can reach
        // it, then clears the table before removing and stopping it, the order close-all uses.
        for (int round = 0; round < 2000; ++round) {
            const ASR::SessionHandle h = sessions.Add(std::make_shared<CheckedSession>());
            table.Insert(h, {"mic", "role"});
            table.AppendHandle(h);
            std::this_thread::yield();
            // As close-all does: the registry first, then stop and free.
            table.Clear();
            if (auto s = sessions.Remove(h)) s->Stop();
        }
        done = true;
    });
    // The renamer runs the same rename command for "mic" through CommandReader again and again
    // until the closer is done.
    std::thread renamer([&] {
        ASR::CommandActions actions;
        actions.renameMic = &ASR::RenameMic;
        ASR::CommandReader reader(actions);
        ASR::ClientCommand cmd;
        cmd.type = ASR::CommandType::RenameMic;
        cmd.deviceName = "mic";
        cmd.micType = 1;
        cmd.newMicName = "new";
        while (!done) reader.Run(cmd);
    });
    std::thread speaker([&] {
        uint16_t id = 0x0206;
        while (!done) {
            // FirstHandle may name a session the closer has already removed; the lookup then finds
            // nothing and the call is skipped.
            if (auto s = ASR::FindSession(table.FirstHandle()))
                s->SetOpt(ASR::kOptSpeakerId, &id, sizeof id);
        }
    });
    closer.join();
    renamer.join();
    speaker.join();
    // The lookup, the table and the log level are put back so later tests see them as they were.
    ASR::SetSessionLookup(nullptr);
    table.Clear();
    FLAGS_minloglevel = level;
}

}  // namespace
