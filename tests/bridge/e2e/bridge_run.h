// One run of the real Sayloom program, as the client runs it: the program copied alone into a
// temporary folder outside the build tree, a start document with credentials, a home and a
// runtime folder of its own, the client's two pipes, the test proxy, and the waveIn file
// device or the multichannel card's file driver playing a WAV of tones.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pipe_peer.h"
#include "platform/fd.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_proxy.h"

namespace bridgee2e {

// A credential that must never reach a log file or the console.
inline constexpr const char* kSecret = "SECRET-pri-key-7f3a";

struct RunConfig {
    int micType = 2;
    // waveIn: one stereo device "tones" (left 440 Hz, right 1000 Hz), roles 原告 and 被告.
    // Multichannel card (micType 1): a four-channel file driver, crosstalk microphone count 4.
    std::vector<double> freqs = {440, 1000};
    testsupport::ProxyScript script;
    bool debugMode = false;
    bool pipeInput = true;  // false: standard input is at its end from the start
    // The client creates its pipes only after the program started: the message pipe after
    // this many milliseconds, the command pipe a second later (0: both before the start).
    int pipesAfterMs = 0;
    // Extra "[section]\nkey=value" lines for the main INI (UTF-8, written as GBK).
    std::string extraIni;
    // SAYLOOM_TIME_SCALE of the run: how much faster than real time the file devices play.
    int timeScale = 1;
    // Put in front of the proxy's address in "ipHost" (e.g. credentials "user:pw@").
    std::string ipHostPrefix;
    // Replaces the start document's "author" object when not null.
    Json::Value author;
};

// The client's side: listens on both pipes, collects the framed messages.
class BridgeRun {
public:
    explicit BridgeRun(RunConfig config);
    ~BridgeRun();

    // Starts the program and accepts its command pipe, then its message pipe.
    void Start();
    // Whether a second connection arrives on either pipe within `wait`.
    bool AnotherConnection(std::chrono::milliseconds wait);

    testsupport::TestProxy& proxy() { return *m_proxy; }
    testsupport::ChildProcess& child() { return *m_child; }
    const testsupport::TempDir& dir() const { return m_dir; }
    std::string audioDir() const { return m_dir / "audio"; }

    // Messages received on the message pipe so far (each parsed JSON object).
    std::vector<Json::Value> Messages() const;
    // Waits until pred holds for the messages; false after the timeout.
    bool WaitForMessages(const std::function<bool(const std::vector<Json::Value>&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for proxy connections that each received audio frames.
    bool WaitForAudio(size_t connections, size_t frames,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Writes a command ("$" appended) to the command pipe.
    bool SendCommand(const std::string& json);
    // The client goes: both pipes closed.
    void CloseCommandPipe();
    void CloseMessagePipe();
    // The client stops reading and its message pipe refuses the bridge's writes.
    void ShutdownMessagePipe();
    // The client stops reading its message pipe for a while (the pipe stays open), then reads
    // again.
    void PauseReading();
    void ResumeReading();

    // Waits for the end (up to `timeout`); the wait status, or -1 when still running.
    int WaitForEnd(std::chrono::milliseconds timeout);
    bool Running();

    // Everything the program wrote to standard output and standard error.
    std::string Console() const;
    // The text of every file under the program's "log" folder, and the paths of files
    // anywhere else in the run's folders that look like glog's.
    std::string LogFiles() const;
    // The names of the files in the "log" folder that are not "AsrLog..." (glog's own link
    // "Sayloom.INFO" among them).
    std::vector<std::string> OtherFilesInLogFolder() const;
    std::vector<std::string> StrayLogFiles() const;
    std::vector<std::string> Recordings() const;

private:
    void ReadMessages();

    RunConfig m_config;
    testsupport::TempDir m_dir;
    // The pipes live in the run's own runtime folder, for the program and for us.
    testsupport::ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir / "run"};
    std::string m_program;
    std::string m_commandName;
    std::string m_messageName;
    std::unique_ptr<testsupport::TestProxy> m_proxy;
    std::unique_ptr<testsupport::PipeListener> m_commandListener;
    std::unique_ptr<testsupport::PipeListener> m_messageListener;
    std::unique_ptr<testsupport::ChildProcess> m_child;
    platform::UniqueFd m_command;
    platform::UniqueFd m_message;
    std::thread m_reader;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_paused = false;
    std::vector<Json::Value> m_messages;
};

// MP3 file check: walks the frames from the first header to the end of the file. The
// number of samples the frames carry, or -1 when the file is no sequence of whole frames.
long Mp3Samples(const std::string& bytes, int* sampleRate = nullptr);

}  // namespace bridgee2e
