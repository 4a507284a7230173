#pragma once
// The updater's text conversions: wide text inside (wchar_t, UTF-32 on Linux; UTF-16 only
// where bytes are written out, such as the log file), UTF-8 for Lua, the ANSI code page for
// libcurl and zip entry names.
#include <string>

#include "platform/text.h"

inline std::wstring AnsiToWide(const std::string& s) { return platform::AnsiToWide(s); }
inline std::string WideToAnsi(const std::wstring& s) { return platform::WideToAnsi(s); }
inline std::wstring Utf8ToWide(const std::string& s) { return platform::Utf8ToWide(s); }
inline std::string WideToUtf8(const std::wstring& s) { return platform::WideToUtf8(s); }
// Wide to UTF-8, back to wide, then to the ANSI code page; for well-formed text the same
// as WideToAnsi.
inline std::string WideToAnsiViaUtf8(const std::wstring& s) {
    return platform::WideToAnsi(platform::Utf8ToWide(platform::WideToUtf8(s)));
}
