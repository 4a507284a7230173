// Close-all racing the registry's other users: renames through the command reader's path,
// speaker ids to the first session, volume lookups and results naming microphones, while the
// proxy delivers results on the links' threads. Nothing may touch a freed session.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session/session_registry.h"
#include "session_world.h"

using sessiontest::SessionWorld;

TEST(SessionRegistryConcurrency, CloseAllRacesRenamesSpeakerIdsAndLookups) {
    SessionWorld w(ASR::MicType::Iflytek);
    ASR::IniHelper::Instance().m_bDebug = true;
    ASR::InstallSessionHooks();
    ASR::MicTable& table = ASR::MicTable::Instance();
    for (int mic = 1; mic <= 3; ++mic) {
        const int64_t h = ASROpen(1, 0, "role" + std::to_string(mic), "", w.proxy.Host(),
                                  &ASR::OnRecognitionResult);
        ASSERT_GT(h, 0);
        table.AppendHandle(h);
        table.Insert(h, {std::to_string(mic), "role" + std::to_string(mic)});
    }
    ASSERT_TRUE(w.proxy.WaitFor([](const auto& conns) {
        size_t ready = 0;
        for (const auto& c : conns) ready += c.readySent ? 1 : 0;
        return ready == 3;
    }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // renames, as command 3 does them
        for (int i = 0; !stop; ++i) {
            const std::string mic = std::to_string(1 + i % 3);
            for (const auto& [h, record] : table.Entries()) {
                if (record.deviceName != mic) continue;
                if (auto s = ASR::FindSession(h)) s->SetMicName(1, "name" + std::to_string(i));
                table.RenameRole(mic, "name" + std::to_string(i));
            }
            // Each rename of a live link goes out to the proxy: at a client's pace, not a flood
            // that would hold the close frames up behind it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {  // speaker ids to session 0
        for (uint16_t id = 0; !stop; ++id) {
            if (auto s = ASR::FindSession(table.FirstHandle()))
                s->SetOpt(ASR::kOptSpeakerId, &id, 2);
        }
    });
    threads.emplace_back([&] {  // volume lookups and results naming microphones
        for (int i = 0; !stop; ++i) {
            for (int64_t h : table.Handles()) table.DeviceName(h);
            const std::string r = R"({"mic_id":)" + std::to_string(1 + i % 3) + "}";
            ASR::OnRecognitionResult(0, 100, 0, "/r.mp3", r.c_str(), int32_t(r.size()));
        }
    });
    threads.emplace_back([&] {  // results from the proxy on the links' threads
        for (int i = 0; !stop; ++i) {
            w.proxy.SendResult(i % 3, R"("mic_id":2,"text":"t")");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread closer([] { ASR::CloseAll(); });
    ASR::CloseAll();
    closer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_TRUE(ASR::LiveSessions().empty());
    EXPECT_TRUE(table.Entries().empty());
    EXPECT_FALSE(ASR::g_bRunning);
    EXPECT_TRUE(w.proxy.WaitFor([](const auto& conns) {
        for (const auto& c : conns)
            if (c.closeCode != 1001) return false;
        return conns.size() == 3;
    }));
}

// Renames racing the start-up's registrations: whichever comes first, each microphone ends with
// its rename (held until it registers, or applied to its entry), never its start-up role.
TEST(SessionRegistryConcurrency, RenamesRaceRegistrations) {
    ASR::MicTable& table = ASR::MicTable::Instance();
    table.Clear();
    constexpr int kMics = 64;
    table.HoldRenames();
    std::thread startUp([&] {
        for (int mic = 1; mic <= kMics; ++mic)
            ASR::RegisterMic(-mic, std::to_string(mic), "role" + std::to_string(mic));
    });
    std::thread client([&] {
        for (int mic = kMics; mic >= 1; --mic)
            ASR::RenameMic(std::to_string(mic), 0, true, "renamed" + std::to_string(mic));
    });
    startUp.join();
    client.join();
    table.ReleaseHeldRenames();
    for (int mic = 1; mic <= kMics; ++mic)
        EXPECT_EQ("renamed" + std::to_string(mic), table.RoleOfDevice(std::to_string(mic))) << mic;
    table.Clear();
}
