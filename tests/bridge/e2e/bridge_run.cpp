/*
 * Runs the program once as its client would. The constructor lays out a temporary tree with the
 * copied program, a tone WAV and the INI, and creates the test proxy. Start builds the start
 * document, launches the child with its own environment and accepts both pipes; a reader thread
 * then splits the message pipe on "$\n" into parsed JSON, kept under m_lock. Tests wait on those
 * messages or on the proxy's audio, send commands, pause or cut the pipes, and inspect the
 * console, logs and recordings. The destructor kills a child still running and stops the reader.
 * Mp3Samples checks a recording's frames.
 */
#include "bridge_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/fd.h"
#include "platform/text.h"
#include "tone.h"

namespace bridgee2e {

namespace fs = std::filesystem;

namespace {

// The start document travels as a single argument: no indentation, and non-ASCII text written as
// UTF-8 rather than escaped.
std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// micType 2 writes the [tones] channel roles; micType 1 writes the microphone count from freqs and
// one role per microphone, at most eight because the role list has eight entries. The whole text
// goes through Utf8ToAnsi at the end.
std::string Ini(const RunConfig& c) {
    std::string ini;
    if (c.micType == 2) {
        ini += "[tones]\n声道类型=2\n左声道角色=原告\n右声道角色=被告\n单声道角色=原告\n";
    } else if (c.micType == 1) {
        ini += "[防串音设置]\n麦克风数量=" + std::to_string(c.freqs.size()) + "\n";
        const char* roles[] = {"审判长", "原告", "被告", "书记员", "证人", "代理人", "甲", "乙"};
        for (size_t i = 0; i < c.freqs.size() && i < 8; ++i)
            ini += std::to_string(i + 1) + "号麦角色=" + roles[i] + "\n";
    }
    ini += c.extraIni;
    return platform::Utf8ToAnsi(ini);
}

// An unset variable gives an empty string, so the options joined with ":" below still form a valid
// list.
std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

}  // namespace

BridgeRun::BridgeRun(RunConfig config) : m_config(std::move(config)) {
    // With SIGPIPE ignored, a write to a pipe the program has closed returns an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    for (const char* sub : {"bin", "home", "run", "audio", "tmp"})
        fs::create_directories(m_dir / sub);
    m_program = testsupport::CopyProgramWithLibraries(SAYLOOM_PROGRAM, m_dir / "bin");
    chmod(m_program.c_str(), 0755);
    // An empty debug.ini under the run's own home is written only when debugMode asks for it.
    if (m_config.debugMode) {
        fs::create_directories(m_dir / "home/Documents/Tramwell");
        testsupport::WriteFile(m_dir / "home/Documents/Tramwell/debug.ini", "");
    }
    testsupport::WriteToneWav(m_dir / "tones.wav", m_config.freqs, 16000, 3.0);
    testsupport::WriteFile(m_dir / "mic.ini", Ini(m_config));
    m_commandName = testsupport::UniquePipeName("cmd");
    m_messageName = testsupport::UniquePipeName("msg");
    m_proxy = std::make_unique<testsupport::TestProxy>(m_config.script);
}

BridgeRun::~BridgeRun() {
    // The child is killed first, so the console checked below holds everything it wrote.
    if (m_child && !m_child->Ended()) m_child->Signal(SIGKILL);
    // A sanitizer's report in the program fails the test that ran it.
    if (m_child) {
        const std::string console = Console();
        EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
        EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
    }
    // The reader must be resumed before the shutdown: a reader waiting on m_paused never reaches
    // its read, never sees the end, and the join would hang.
    ResumeReading();
    if (m_message) shutdown(m_message.Get(), SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    m_child.reset();
    m_proxy.reset();
}

void BridgeRun::Start() {
    // With pipesAfterMs at 0 both listeners exist before launch; otherwise they are created later,
    // after the delay below.
    if (m_config.pipesAfterMs == 0) {
        m_commandListener = std::make_unique<testsupport::PipeListener>(m_commandName);
        m_messageListener = std::make_unique<testsupport::PipeListener>(m_messageName);
    }

    Json::Value doc;
    doc["pipeName"]["sendPipe"] = m_commandName;
    doc["pipeName"]["receivePipe"] = m_messageName;
    doc["author"]["app_id"] = "e2e-app";
    doc["author"]["pri_key"] = kSecret;
    // A given author object replaces the default one whole, default credentials included.
    if (!m_config.author.isNull()) doc["author"] = m_config.author;
    doc["micConfigPath"] = m_dir / "mic.ini";
    doc["audioPath"] = audioDir();
    doc["ipHost"] = m_config.ipHostPrefix + m_proxy->Host();
    doc["micType"] = m_config.micType;

    testsupport::ChildProcess::Options options;
    options.pipeInput = m_config.pipeInput;
    options.outputFile = m_dir / "console.txt";
    options.environment = {
        "HOME=" + (m_dir / "home"),
        "XDG_RUNTIME_DIR=" + (m_dir / "run"),
        "XDG_DOCUMENTS_DIR=",
        "TMPDIR=" + (m_dir / "tmp"),
        "SAYLOOM_COM_TEMPLATE=/nonexistent/ttySAYLOOM%d",
        "SAYLOOM_TIME_SCALE=" + std::to_string(m_config.timeScale),
        "SAYLOOM_WAVEIN=file:" + (m_dir / "tones.wav"),
        "SAYLOOM_ASIO=file:" + (m_dir / "tones.wav"),
        // A sanitizer's exit code must not pass for the program's own 1.
        "ASAN_OPTIONS=exitcode=86:" + Env("ASAN_OPTIONS"),
        "TSAN_OPTIONS=" + Env("TSAN_OPTIONS") + ":suppressions=" SAYLOOM_E2E_TSAN_SUPPRESSIONS,
    };
    m_child = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{m_program, Compact(doc)}, options);

    if (m_config.pipesAfterMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_config.pipesAfterMs));
        m_messageListener = std::make_unique<testsupport::PipeListener>(m_messageName);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        m_commandListener = std::make_unique<testsupport::PipeListener>(m_commandName);
    }
    m_command = m_commandListener->Accept(std::chrono::seconds(20));
    m_message = m_messageListener->Accept(std::chrono::seconds(10));
    // A failed Accept gives an invalid descriptor, and either one failing ends the run here.
    if (!m_command || !m_message) throw std::runtime_error("the bridge did not connect its pipes");
    // The reader starts only once both pipes are accepted, because it reads m_message from its
    // first step.
    m_reader = std::thread([this] { ReadMessages(); });
}

void BridgeRun::ReadMessages() {
    std::string pending;
    char buf[8192];
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_lock);
            // A pause takes effect before the next read; unread bytes stay in the socket, and that
            // is how a paused client pushes back on the program.
            m_changed.wait(g, [this] { return !m_paused; });
        }
        const ssize_t n = platform::ReadSome(m_message.Get(), buf, sizeof buf);
        // End or error, a shutdown included, ends the thread; a partial frame left in pending is
        // dropped.
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find("$\n")) != std::string::npos) {
            Json::Value v;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> reader(b.newCharReader());
            std::string errors;
            // A frame that does not parse is kept as a string, so tests still see it in its place.
            if (!reader->parse(pending.data(), pending.data() + end, &v, &errors))
                v = Json::Value("unparsable: " + pending.substr(0, end));
            pending.erase(0, end + 2);
            std::lock_guard<std::mutex> g(m_lock);
            m_messages.push_back(std::move(v));
            // Each stored frame wakes WaitForMessages so it can test its predicate again.
            m_changed.notify_all();
        }
    }
}

bool BridgeRun::AnotherConnection(std::chrono::milliseconds wait) {
    // The message listener is asked only when the command listener got nothing, so this can wait
    // up to twice `wait`.
    return m_commandListener->Accept(wait).Valid() || m_messageListener->Accept(wait).Valid();
}

std::vector<Json::Value> BridgeRun::Messages() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
}

bool BridgeRun::WaitForMessages(const std::function<bool(const std::vector<Json::Value>&)>& pred,
                                std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_lock);
    // pred runs under m_lock at the start and after each wake; after the timeout the result is
    // pred's last value.
    return m_changed.wait_for(g, timeout, [&] { return pred(m_messages); });
}

bool BridgeRun::WaitForAudio(size_t connections, size_t frames, std::chrono::milliseconds timeout) {
    return m_proxy->WaitFor(
        [&](const std::vector<testsupport::ProxyConnection>& cs) {
            // Example: connections 2 and frames 10 hold only once at least two connections exist
            // and every one of them, extra ones included, has 10 frames or more.
            if (cs.size() < connections) return false;
            for (const auto& c : cs)
                if (c.audioFrames < frames) return false;
            return true;
        },
        timeout);
}

bool BridgeRun::SendCommand(const std::string& json) {
    // The "$" ends the command; false when the command pipe is already closed.
    return m_command && platform::WriteAll(m_command.Get(), json + "$");
}

void BridgeRun::CloseCommandPipe() { m_command.Reset(); }

void BridgeRun::CloseMessagePipe() {
    ResumeReading();
    if (m_message) shutdown(m_message.Get(), SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    // Reset after the join leaves m_message invalid, so the destructor's shutdown is then skipped.
    m_message.Reset();
}

void BridgeRun::PauseReading() {
    std::lock_guard<std::mutex> g(m_lock);
    m_paused = true;
}

void BridgeRun::ResumeReading() {
    std::lock_guard<std::mutex> g(m_lock);
    m_paused = false;
    m_changed.notify_all();
}

void BridgeRun::ShutdownMessagePipe() {
    // Only the read side is shut: the reader's read then returns the end and its thread stops,
    // while the descriptor stays open.
    if (m_message) shutdown(m_message.Get(), SHUT_RD);
}

int BridgeRun::WaitForEnd(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = -1;
    while (!m_child->Ended(&status)) {
        // Polls every 20 ms; -1 means the child was still running at the deadline.
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

bool BridgeRun::Running() { return !m_child->Ended(); }

std::string BridgeRun::Console() const { return testsupport::ReadFile(m_dir / "console.txt"); }

std::string BridgeRun::LogFiles() const {
    std::string all;
    const fs::path log = m_dir / "bin/log";
    // Without a log folder the result is empty text.
    if (!fs::is_directory(log)) return all;
    for (const auto& e : fs::directory_iterator(log))
        if (e.is_regular_file()) all += testsupport::ReadFile(e.path().string());
    return all;
}

std::vector<std::string> BridgeRun::OtherFilesInLogFolder() const {
    std::vector<std::string> other;
    for (const auto& e : fs::directory_iterator(m_dir / "bin/log")) {
        const std::string name = e.path().filename().string();
        // Names that do not begin with "AsrLog" are collected.
        if (name.compare(0, 6, "AsrLog") != 0) other.push_back(name);
    }
    return other;
}

std::vector<std::string> BridgeRun::StrayLogFiles() const {
    std::vector<std::string> stray;
    const std::string log = m_dir / "bin/log";
    for (const auto& e : fs::recursive_directory_iterator(m_dir.path())) {
        const std::string p = e.path().string();
        const std::string name = e.path().filename().string();
        // Anything under bin/log is skipped by path prefix; elsewhere names that look like AsrLog
        // or glog files are reported.
        if (p.compare(0, log.size(), log) == 0) continue;
        if (name.find("AsrLog") != std::string::npos || name.find(".INFO") != std::string::npos ||
            name.find(".WARNING") != std::string::npos ||
            name.find(".ERROR") != std::string::npos || name.find(".log.") != std::string::npos)
            stray.push_back(p);
    }
    return stray;
}

std::vector<std::string> BridgeRun::Recordings() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(audioDir()))
        if (e.is_regular_file()) files.push_back(e.path().string());
    // Sorted so tests see the recordings in a fixed order.
    std::sort(files.begin(), files.end());
    return files;
}

long Mp3Samples(const std::string& bytes, int* sampleRate) {
    static const int kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    static const int kBitrates[2][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},  // MPEG-1 layer III
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};     // MPEG-2/2.5
    size_t pos = 0;
    if (bytes.size() >= 10 && bytes.compare(0, 3, "ID3") == 0) {
        const auto b = [&](size_t i) { return static_cast<size_t>(bytes[i] & 0x7f); };
        // An ID3v2 tag size is four bytes of seven bits each, after a 10-byte header: size bytes
        // 0, 0, 2, 1 give 2 << 7 | 1 = 257, so the frames start at 267.
        pos = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
    }
    size_t end = bytes.size();
    // A trailing 128-byte ID3v1 tag is left out of the frame walk.
    if (end >= pos + 128 && bytes.compare(end - 128, 3, "TAG") == 0) end -= 128;
    long samples = 0;
    int rate = 0;
    while (pos < end) {
        if (end - pos < 4) return -1;
        const auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
        if (u(0) != 0xff || (u(1) & 0xe0) != 0xe0) return -1;
        const int version = (u(1) >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int layer = (u(1) >> 1) & 3;    // 1 layer III
        const int bitrate = u(2) >> 4;
        const int rateIndex = (u(2) >> 2) & 3;
        const int padding = (u(2) >> 1) & 1;
        // Rejects version value 1, any layer but III, bitrate index 0 or 15, and rate index 3, so
        // the table lookups below stay in range.
        if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rateIndex == 3)
            return -1;
        const int row = version == 3 ? 0 : version == 2 ? 1 : 2;
        const int hz = kRates[row][rateIndex];
        // Every frame must have the first frame's rate.
        if (rate != 0 && hz != rate) return -1;
        rate = hz;
        const int kbps = kBitrates[version == 3 ? 0 : 1][bitrate];
        const size_t length =
            version == 3 ? 144000u * kbps / hz + padding : 72000u * kbps / hz + padding;
        if (pos + length > end) return -1;  // a cut last frame
        // An MPEG-1 frame carries 1152 samples; the other versions carry 576.
        samples += version == 3 ? 1152 : 576;
        pos += length;
    }
    // An empty file, or one that is only tags, gives 0 samples and a rate of 0.
    if (sampleRate) *sampleRate = rate;
    return samples;
}

}  // namespace bridgee2e
