// Messages to the client over the message pipe: errors, volumes and (sent by the result
// delivery) recognition results, each the styled JSON text followed by "$\n", in UTF-8. Also
// the bridge's rule for ending itself after a fatal failure.
#pragma once

#include <cstdint>
#include <string>

#include "app/text.h"

namespace ASR {

// The errors the client knows: code and text (UTF-8 here; GBK inside the bridge, UTF-8 on
// the pipe). No other code is sent.
struct ClientError {
    int32_t code;
    const char* utf8Text;
};
// A channel's ring overflowed and audio was dropped.
inline constexpr ClientError kErrBufferDropped{-2, "识别太慢,缓冲已满,丢弃部分数据....."};
// waveIn start-up: one device's session failed to open.
inline constexpr ClientError kErrSomeMicsFailed{-3, "部分麦克风打开失败"};
// Microphone-array start-up: the array failed to open.
inline constexpr ClientError kErrMicOpenFailed{-3, "麦克风打开失败"};
// waveIn: no device found, or a session started while the system has none.
inline constexpr ClientError kErrNoMicrophone{-5, "没有检测到麦克风，请插入麦克风。"};
// Proxy link: connection failed or closed in use, an unknown code, a failed send.
inline constexpr ClientError kErrServerConnection{-6, "与服务器连接错误"};
// waveIn capture: the device was closed.
inline constexpr ClientError kErrAudioCapture{-8, "音频采集错误,请检查麦克风。"};
// ASIO start-up: no driver installed.
inline constexpr ClientError kErrNoAsioDriver{-9, "设备不支持防串音设置，或没有插入麦克风。"};
// ASIO start-up: no driver could be initialised.
inline constexpr ClientError kErrAsioInitFailed{-10, "设备打开失败，不支持防串音设置。"};
// ASIO start-up: the card reports no input channel.
inline constexpr ClientError kErrAsioNoInput{-10, "设备打开失败，不支持防串音模式。"};
// waveIn start-up: the settings enable no device.
inline constexpr ClientError kErrNoMicEnabled{-11, "设置中没有打开麦克风。"};
// A channel's recording could not be created, or a write to it failed (a full disk, a
// read-only folder): that channel records nothing more in this session; recognition goes on.
inline constexpr ClientError kErrRecordingFailed{-12, "录音文件写入失败，本次录音已停止。"};

// Frames `message` (UTF-8 JSON text) with "$\n" and writes it whole to the message pipe;
// messages of different threads never interleave. True only when every byte went out.
bool SendToClient(const std::string& message);

// Builds the error message {"errorCode": "<code>", "errorMsg": <message>, "msgType": "error"},
// logs it at ERROR and hands it to the message writer (PostToClient); a failed write is
// ignored. `gbkMessage` is GBK.
void ReportError(const char* gbkMessage, int32_t code);
void ReportError(const ClientError& error);

// Hands {"micName": <micName>, "msgType": "volume", "value": "<volume>"} to the message
// writer; nothing is logged and a failed write is ignored. `gbkMicName` is GBK.
void ReportVolume(int32_t volume, const char* gbkMicName);

// `json` with the string member `key` set to `value` (created or replaced), as styled text;
// `json` itself when it is no JSON object. SetJsonFieldUtf8 converts `value` from GBK first.
std::string SetJsonField(const std::string& json, const std::string& key, const std::string& value);
std::string SetJsonFieldUtf8(const std::string& json, const std::string& key,
                             const std::string& value);

// Unless debug mode is on: sleeps `ms`, then ends the process with exit code 1 (logs and
// recordings flushed). The first caller ends it; later callers wait for good. In debug mode
// it returns at once.
void ExitUnlessDebug(uint32_t ms);
// The same from a thread of its own: the caller goes on (a recognition thread keeps recording
// until the process ends).
void ExitUnlessDebugInBackground(uint32_t ms);

}  // namespace ASR
