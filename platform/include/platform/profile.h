#pragma once
// Profile (INI) files with the semantics of the Windows profile functions:
//  - section and key names compared without regard to ASCII case; keys and values
//    trimmed; one pair of surrounding quotes removed from a value; the first of
//    duplicate keys wins;
//  - a read copies at most bufferSize - 1 units, cut on a character boundary; a missing
//    file, section or key gives the caller's default;
//  - a write creates the file (not its folder), appends a new section at the end and a
//    new key at the end of its section, replaces an existing value in place and keeps
//    every other line byte for byte; new lines end in CRLF;
//  - files are in the ANSI code page (GBK), or UTF-16LE with a byte-order mark;
//  - one process-wide lock; a write goes to a temporary file renamed over the old one.
// Lines before the first section header, comment lines (";") and blank lines are kept
// but never match. Of two sections with the same name only the first counts.
// A new file is written in the ANSI code page; an existing file keeps its encoding
// (a UTF-8 file with a byte-order mark is understood too).
// Paths are native (UTF-8).
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class ProfileStatus {
    Found,
    NoFile,  // the file is missing or unreadable (errno tells why)
    NoSection,
    NoKey,
};

// GetPrivateProfileStringW: `out` receives the value (or `def`, without its trailing
// blanks, when not found), cut to at most bufferChars - 1 characters (bufferChars 0
// gives an empty result). Characters count as the system's UTF-16 buffer counts them:
// one outside the BMP takes two, and is never split.
ProfileStatus GetProfileStringW(const std::string& path, const std::wstring& section,
                                const std::wstring& key, const std::wstring& def, std::wstring& out,
                                size_t bufferChars);

// GetPrivateProfileStringA: section, key, default and result in the ANSI code page,
// cut to at most bufferBytes - 1 bytes without splitting a double-byte character.
ProfileStatus GetProfileStringA(const std::string& path, const std::string& section,
                                const std::string& key, const std::string& def, std::string& out,
                                size_t bufferBytes);

// GetPrivateProfileInt: the leading decimal number of the value (with optional sign,
// clamped to the int range), 0 when the value does not start with one, `def` when the
// file, section or key is missing or the value is empty.
int GetProfileIntA(const std::string& path, const std::string& section, const std::string& key,
                   int def);

// WritePrivateProfileStringW / A. Return false when the file cannot be written
// (errno tells why; EINVAL when a name or the value holds a line break, which would
// otherwise add lines of its own to the file). A replaced entry keeps the file's
// spelling of its key.
bool WriteProfileStringW(const std::string& path, const std::wstring& section,
                         const std::wstring& key, const std::wstring& value);
bool WriteProfileStringA(const std::string& path, const std::string& section,
                         const std::string& key, const std::string& value);
// Several keys of one section, each as WriteProfileStringA would write it, in one rewrite of
// the file (nothing is written when a name or value holds a line break).
bool WriteProfileStringsA(const std::string& path, const std::string& section,
                          const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace platform
