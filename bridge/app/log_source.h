// Log lines under their module's name. The names ("main", "CommonSrc\IniHelper",
// "Asio\AsioDev", ...) are the source names the bridge's logs have always carried, backslash
// included, one per module even where its code now lies in several files: whoever reads or
// filters the bridge's logs goes by them, so a line keeps its name wherever its code moves.
// A file takes its name from the table below and redefines LOG once, after its includes:
//   #undef LOG
//   #define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)
#pragma once

#include <glog/logging.h>

#define SAYLOOM_LOG_AS(source, severity) \
    google::LogMessage(::ASR::source, __LINE__, google::GLOG_##severity).stream()

namespace ASR {

// The program itself: start-up, commands from the client, serial speaker ids, the
// microphone start-ups, result delivery and close-all.
inline constexpr const char kLogMain[] = "main";
inline constexpr const char kLogIniHelper[] = "CommonSrc\\IniHelper";
inline constexpr const char kLogHotWord[] = "CommonSrc\\HotWord";
inline constexpr const char kLogAsioDev[] = "Asio\\AsioDev";
inline constexpr const char kLogAsrProcess[] = "CommonSrc\\ASRProcess";
inline constexpr const char kLogPandora[] = "CommonSrc\\Pandora";
inline constexpr const char kLogCaptureAudio2[] = "CommonSrc\\CaptureAudio2";
// The channel recognizer and its recording.
inline constexpr const char kLogAsr[] = "CommonSrc\\ASR";
// The proxy link.
inline constexpr const char kLogAsrAli[] = "CommonSrc\\ASRAli";
// Messages to the client.
inline constexpr const char kLogError[] = "CommonSrc\\Error";

}  // namespace ASR
