/*
 * Reads speaker ids from a serial port and hands them to the session of the first registry handle.
 * RunSerialSpeaker takes port, baud rate, frame length, flag positions and a start command from
 * the INI, opens the port with retries, sends the command once, then gathers bytes into a frame
 * until the input queue runs dry. Each complete frame yields a 16-bit id from the two flag
 * positions; an id with a listed speaker name goes to the session as kOptSpeakerId. Setting
 * g_bSerialOpen makes OnRecognitionResult attach speaker names.
 */
#include "speaker_id/serial_speaker.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "app/clock.h"
#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/text.h"
#include "session/session_registry.h"
#include "speaker_id/com_xx.h"
#include "speaker_id/speaker_frame.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

// With a 2 s pause after each failed attempt, giving up takes about 100 s.
constexpr int kOpenAttempts = 50;
// The numbers "COM%d" names a port by: the platform reads "COM" and up to nine digits as a port
// number; any other text would be opened as a path (relative to the working folder).
constexpr int32_t kFirstPort = 1;
constexpr int32_t kLastPort = 999999999;

}  // namespace

int RunSerialSpeaker(const std::atomic<bool>& stop) {
    IniHelper& ini = IniHelper::Instance();
    const std::string flags = ini.GetSerialMicFlagBits();
    const int32_t baudRate = ini.GetSerialBaudRate();
    const int32_t portIndex = ini.GetSerialPortIndex();
    const std::string portName = platform::Format("COM%d", portIndex);
    const std::string command = ini.GetSerialCommand();
    size_t high = 0, low = 0;
    // high and low are 0-based; the log shows them 1-based, so positions 0 and 1 print as "1 2".
    const bool positionsValid = ParseFlagPositions(flags, high, low);
    LOG(INFO) << LogText(
        GBK("串口设置：串口名称 ") + portName + GBK(",波特率 ") + std::to_string(baudRate) +
        GBK(",标志位") +
        (positionsValid ? std::to_string(high + 1) + " " + std::to_string(low + 1) : flags) +
        GBK(",串口发送指令") + command);
    if (!positionsValid) {
        LOG(ERROR) << LogText(GBK("麦克风标志位") + " \"" + flags +
                              "\" names no two frame positions 1-F: no speaker ids are taken");
    }

    const int32_t dataLength = ini.GetSerialDataLength();
    const size_t capacity = FrameCapacity(dataLength);
    // Any capacity other than dataLength + 1 is logged as a clamp; a length of 20 needs a capacity
    // of 21 to pass silently.
    if (static_cast<int64_t>(capacity) != static_cast<int64_t>(dataLength) + 1) {
        LOG(ERROR) << LogText(GBK("数据长度")) << " " << dataLength << " clamped: frames of up to "
                   << capacity << " bytes";
    }
    // Only logged: the port is still opened and frames are still read and printed.
    if (positionsValid && std::max(high, low) >= capacity) {
        LOG(ERROR) << LogText(GBK("数据长度")) << " " << dataLength << ": frames of up to "
                   << capacity << " bytes hold no id at positions " << high + 1 << " and "
                   << low + 1 << LogText(GBK(" (麦克风标志位)")) << ": no speaker ids are taken";
    }
    SpeakerFrame frame(capacity);

    // An out-of-range index ends the reader with 1 before any open attempt, leaving g_bSerialOpen
    // false.
    if (portIndex < kFirstPort || portIndex > kLastPort) {
        LOG(ERROR) << LogText(GBK("串口索引")) << " " << portIndex << " names no port COM"
                   << kFirstPort << "-COM" << kLastPort << ": no serial port is opened";
        return 1;
    }

    COM::ComXX com;
    bool opened = false;
    // The stop flag is checked before each attempt, so a stop ends the retries within one 2 s
    // pause.
    for (int attempt = 0; attempt < kOpenAttempts && !stop; ++attempt) {
        ConsolePrintf("---------------- %d ----------------- \n", attempt);
        if (com.Open(portName.c_str(), baudRate, 0, 8, 1) > 0) {
            opened = true;
            break;
        }
        SleepMs(2000);
    }
    // The port never opened: 1, and g_bSerialOpen stays false.
    if (!opened) return 1;
    g_bSerialOpen = true;

    if (!command.empty()) {
        ConsoleWrite(GBK("串口发送指令为:"));
        std::string printed;
        // The command is hex text; printed receives its echo for the console, and the bytes are
        // sent once before any byte is read.
        const std::vector<uint8_t> bytes = HexToBytes(command, &printed);
        ConsoleWrite(printed + "\n");
        com.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    }

    while (!stop) {
        uint8_t byte;
        // Bytes are taken as fast as they arrive; only an empty input queue ends a frame.
        if (com.ReadByte(&byte) > 0) {
            frame.Add(byte);
            continue;
        }
        // Nothing gathered yet: poll again after 100 ms.
        if (frame.Empty()) {
            SleepMs(100);
            continue;
        }
        // The queue ran dry: the frame is complete.
        std::string shown;
        for (uint8_t b : frame.Bytes()) shown += platform::Format("%02X ", b);
        ConsoleWrite(shown + "\n");
        uint16_t id = 0;
        // Invalid positions or an id the frame cannot give drop the frame, so the next one starts
        // empty.
        if (!positionsValid || !frame.Id(high, low, id)) {
            frame.Clear();
            SleepMs(100);
            continue;
        }
        ConsolePrintf("currrentId %04X \n", id);
        // An id without a speaker name in the INI is not sent; the reader waits 1500 + 100 = 1600
        // ms before gathering the next frame.
        if (SpeakerName(platform::Format("%04X", id)).empty()) {
            SleepMs(1500);
            SleepMs(100);
            frame.Clear();
            continue;
        }
        // Through the live-session lookup: a session that close-all is ending is held, not
        // freed, and a stopped one ignores the option.
        if (std::shared_ptr<SessionControl> session =
                FindSession(MicTable::Instance().FirstHandle()))
            session->SetOpt(kOptSpeakerId, &id, sizeof id);
        SleepMs(100);
        frame.Clear();
    }
    return 0;
}

int SerialSpeakerThread() {
    // The stop flag never turns true, so the reader returns only when the index is out of range or
    // the port cannot be opened.
    static const std::atomic<bool> never{false};
    return RunSerialSpeaker(never);
}

}  // namespace ASR
