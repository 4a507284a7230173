// Every module logs under its own name: one line of each, caught as glog delivers it.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <functional>
#include <string>

#include "app/ini_helper.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "app/text.h"
#include "audio/asio_dev.h"
#include "client/command_reader.h"
#include "glog_capture.h"
#include "hotword/hot_word.h"
#include "program/bridge_main.h"
#include "scoped_env.h"
#include "session/session_registry.h"
#include "speaker_id/serial_speaker.h"
#include "temp_dir.h"

namespace {

// Runs one action per module with glog captured, then checks which source name glog attached to
// the line containing that module's needle. The documents folder points at the temporary folder,
// so anything written there stays inside it.
TEST(LogSources, EachModuleLogsUnderItsName) {
    testsupport::TempDir dir;
    const testsupport::ScopedEnv docs("XDG_DOCUMENTS_DIR", dir.path());
    ASR::StartParam::Instance().Reset();
    bridgetest::GlogCapture log;
    struct Case {
        const char* module;
        std::function<void()> run;
        std::string needle;  // UTF-8, as the line reaches glog
        // The expected source name, written with backslash separators exactly as the log records
        // it.
        std::string source;
    };
    const Case cases[] = {
        {"settings", [&] { ASR::IniHelper::Instance().Init(ASR::ToGbk(dir / "main.ini")); },
         "单麦多人配置文件路径", "CommonSrc\\IniHelper"},
        {"card",
         [] {
             Asio::AsioDev card;
             card.Init(0);
         },
         "是否开启Kelvra处理", "Asio\\AsioDev"},
        {"hot words", [] { ASR::HotWord::Instance().LoadHotWords(); }, "热词文件没有找到",
         "CommonSrc\\HotWord"},
        {"command reader",
         [] {
             ASR::CommandReader reader{ASR::CommandActions{}};
             // The trailing '$' is part of the bytes handed to Consume along with the JSON.
             const std::string command =
                 R"({"commnadType":3,"data":{"deviceName":"1","micType":6,"newMicName":"n"}}$)";
             reader.Consume(command.data(), command.size());
         },
         "changeMicName for enough", "main"},
        {"serial speaker ids",
         [] {
             // The stop flag is already set when the call begins; only the line it logs matters
             // here.
             const std::atomic<bool> stop{true};
             ASR::RunSerialSpeaker(stop);
         },
         "串口设置", "main"},
        {"start-up",
         [] {
             char program[] = "Sayloom";
             // argc 2: the program name and the start document, followed by the null that ends
             // argv.
             char document[] = R"({"micType":2})";
             char* argv[] = {program, document, nullptr};
             Json::Value root;
             ASR::ReadAndLogStartDocument(2, argv, root);
         },
         "启动参数", "main"},
        {"close-all",
         [] {
             ASR::g_bRunning = true;
             ASR::CloseAll();
         },
         "CloseHandle end", "main"},
    };
    // All cases run in array order against one capture, so each needle must identify its own
    // module's line. On a mismatch the whole captured text is printed, and SCOPED_TRACE names the
    // module.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        c.run();
        EXPECT_EQ(c.source, log.SourceOf(c.needle)) << log.Text();
    }
}

}  // namespace
