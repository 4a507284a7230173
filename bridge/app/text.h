// Text inside the bridge is GBK (the ANSI code page of the systems it serves). Chinese
// literals are written in UTF-8 in the source and turned into GBK once, with GBK("...");
// every line that reaches glog or the console goes back to UTF-8 through LogText or
// ConsolePrintf.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace ASR {

// The conversions the bridge names; each stops at the first NUL and never fails (invalid
// input becomes replacement characters, a character GBK lacks becomes "?").
using platform::AnsiToUtf8;
using platform::AnsiToWide;
using platform::Utf8ToAnsi;
using platform::Utf8ToWide;
using platform::WideToAnsi;
using platform::WideToUtf8;

// UTF-8 text in GBK; for literals use GBK(...), which converts once per use site.
inline std::string ToGbk(std::string_view utf8) { return platform::Utf8ToAnsi(utf8); }

// GBK text as it must reach glog, the console and file-system calls (UTF-8).
inline std::string LogText(std::string_view gbk) { return platform::AnsiToUtf8(gbk); }

// A GBK path as the file system takes it: UTF-8, with "\\" read as "/" (paths from outside may
// be written the Windows way).
std::string NativePath(std::string_view gbkPath);

// A host ("user:password@host:port") or a URL ("ws://user:password@host/...") as it may be
// shown in a log or on the console: the credentials before "@" become "***".
std::string HideCredentials(std::string_view hostOrUrl);

// The bytes of outside text one line shows.
inline constexpr size_t kOutsideTextKeep = 300;

// Text from outside (a proxy's message, a reply, a name, an address) as it may stand in one
// log or console line: control characters escaped ("\n", "\r", "\t", "\x1b", ...), so it
// can neither split the line nor steer a terminal; whole when that takes at most `keep`
// bytes, else the first `keep` bytes of it (never half a UTF-8 character or escape) and the
// text's length. Every line that carries outside text goes through this. Text is UTF-8.
std::string ShortForLog(std::string_view utf8, size_t keep = kOutsideTextKeep);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), as a websocket text frame must be.
bool IsUtf8(std::string_view text);

// Whether UTF-8 text survives the trip to GBK and back unchanged (a path that does not
// would name another file).
bool SurvivesGbk(std::string_view utf8);

// printf-style console line: the format and the arguments are GBK; the whole line is written
// to standard output in UTF-8 with one write, so lines of different threads never mix.
void ConsoleWrite(std::string_view gbkText);
template <typename... Args>
void ConsolePrintf(std::string_view gbkFormat, const Args&... args) {
    ConsoleWrite(platform::Format(gbkFormat, args...));
}

}  // namespace ASR

// A UTF-8 string literal as a GBK std::string, converted on first use and kept.
#define GBK(utf8_literal)                                               \
    ([]() -> const std::string& {                                       \
        static const std::string gbk_text = ::ASR::ToGbk(utf8_literal); \
        return gbk_text;                                                \
    }())
