#pragma once
// Text conversions with the rules Windows' MultiByteToWideChar/WideCharToMultiByte
// follow, which the programs rely on:
//  - the result ends at the first NUL of the input;
//  - invalid input decodes to U+FFFD;
//  - a character the target code page lacks becomes "?" (a conversion never aborts).
// Wide strings are UTF-32 here (wchar_t is 32 bits on Linux).
#include <fmt/printf.h>
#include <fmt/xchar.h>

#include <string>
#include <string_view>

namespace platform {

enum class CodePage {
    Ansi,  // the code page of the client's files, scripts and commands: GBK (code page 936)
    Utf8,
};

std::wstring ToWide(std::string_view bytes, CodePage cp);
std::string FromWide(std::wstring_view text, CodePage cp);

inline std::wstring Utf8ToWide(std::string_view s) { return ToWide(s, CodePage::Utf8); }
inline std::string WideToUtf8(std::wstring_view s) { return FromWide(s, CodePage::Utf8); }
inline std::wstring AnsiToWide(std::string_view s) { return ToWide(s, CodePage::Ansi); }
inline std::string WideToAnsi(std::wstring_view s) { return FromWide(s, CodePage::Ansi); }
std::string AnsiToUtf8(std::string_view s);
std::string Utf8ToAnsi(std::string_view s);

// UTF-16LE bytes (no byte-order mark) <-> wide text; non-BMP characters as surrogate pairs.
std::string WideToUtf16Le(std::wstring_view text);
std::wstring Utf16LeToWide(std::string_view bytes);

// Whole texts, zero bytes included (as the system conversions with an explicit length), in one
// pass without a wide copy of the text; the rules above otherwise. `out` must have room for
// the most a conversion can give, stated with each; the bytes written are returned.
size_t ConvertUtf8ToUtf16Le(std::string_view in, char* out);  // 2 x in.size()
size_t ConvertUtf16LeToUtf8(std::string_view in, char* out);  // 3 x in.size() / 2
size_t ConvertAnsiToUtf8(std::string_view in, char* out);     // 3 x in.size()
size_t ConvertUtf8ToAnsi(std::string_view in, char* out);     // in.size()

// Native (file-system) form of a wide path: UTF-8.
inline std::string NativePath(std::wstring_view path) { return WideToUtf8(path); }

// Paths that come from outside (scripts, zip entries, INI values) may separate folders with
// "\" as on Windows; here both mean "/". (In UTF-8 a "\" byte is always the character.)
template <typename Char>
std::basic_string<Char> WithForwardSlashes(std::basic_string_view<Char> path) {
    std::basic_string<Char> out(path);
    for (Char& c : out)
        if (c == Char('\\')) c = Char('/');
    return out;
}
inline std::wstring WithForwardSlashes(const std::wstring& p) {
    return WithForwardSlashes<wchar_t>(p);
}
inline std::string WithForwardSlashes(const std::string& p) { return WithForwardSlashes<char>(p); }

// printf-style formats written for Windows, where "%s" in a wide format takes a wide
// string: {fmt}'s printf functions are type-checked and accept that on Linux too.
template <typename... Args>
std::wstring WFormat(std::wstring_view format, const Args&... args) {
    return fmt::sprintf(format, args...);
}
template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
    return fmt::sprintf(format, args...);
}

}  // namespace platform
