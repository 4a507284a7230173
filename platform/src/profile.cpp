#include "platform/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/text.h"

namespace platform {

namespace {

enum class Encoding { Ansi, Utf8, Utf16Le };

// A line keeps its own bytes so that a rewrite leaves every untouched line as it was,
// including odd line ends and bytes the code page cannot decode.
struct Line {
    std::string raw;    // the bytes without the line end
    std::string eol;    // the line end as found; empty on a last line without one
    std::wstring text;  // raw, decoded
};

struct Profile {
    Encoding encoding = Encoding::Ansi;
    std::string bom;
    std::vector<Line> lines;
};

std::mutex& ProfileLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: writers may run at exit
    return *lock;
}

std::wstring Decode(std::string_view bytes, Encoding enc) {
    switch (enc) {
    case Encoding::Utf16Le: return Utf16LeToWide(bytes);
    case Encoding::Utf8: return Utf8ToWide(bytes);
    case Encoding::Ansi: break;
    }
    return AnsiToWide(bytes);
}

std::string Encode(std::wstring_view text, Encoding enc) {
    switch (enc) {
    case Encoding::Utf16Le: return WideToUtf16Le(text);
    case Encoding::Utf8: return WideToUtf8(text);
    case Encoding::Ansi: break;
    }
    return WideToAnsi(text);
}

void Parse(const std::string& bytes, Profile& p) {
    if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
        p.encoding = Encoding::Utf16Le;
        p.bom = bytes.substr(0, 2);
    } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        p.encoding = Encoding::Utf8;
        p.bom = bytes.substr(0, 3);
    }
    // In GBK, CR and LF never occur inside a double-byte character (trail bytes are
    // 0x40 and above), so splitting on bytes is safe; UTF-16 splits on 2-byte units.
    const size_t unit = p.encoding == Encoding::Utf16Le ? 2 : 1;
    auto at = [&](size_t i) -> unsigned {
        unsigned u = static_cast<unsigned char>(bytes[i]);
        if (unit == 2) u |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        return u;
    };
    const size_t n = bytes.size();
    size_t start = p.bom.size();
    size_t i = start;
    auto push = [&](size_t end, size_t next) {
        Line line;
        line.raw = bytes.substr(start, end - start);
        line.eol = bytes.substr(end, next - end);
        line.text = Decode(line.raw, p.encoding);
        p.lines.push_back(std::move(line));
        start = next;
    };
    while (i + unit <= n) {
        unsigned u = at(i);
        if (u != '\r' && u != '\n') {
            i += unit;
            continue;
        }
        size_t end = i;
        i += unit;
        if (u == '\r' && i + unit <= n && at(i) == '\n') i += unit;
        push(end, i);
    }
    if (start < n) push(n, n);
}

// Returns 0 or the errno of the failed open/read.
int Load(const std::string& path, Profile& p, struct stat* st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    struct stat local;
    if (!st) st = &local;
    int statErr = fstat(fd.Get(), st) != 0 ? errno : S_ISDIR(st->st_mode) ? EISDIR : 0;
    if (statErr != 0) return statErr;
    std::string bytes;
    if (int err = ReadToEnd(fd.Get(), bytes); err != 0) return err;
    fd.Reset();
    Parse(bytes, p);
    return 0;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f'; }

std::wstring Trim(std::wstring_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::wstring(s.substr(b, e - b));
}

// Only ASCII letters fold; every other character (and so every GBK character, whole)
// compares as it is.
bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

enum class Kind { Other, Section, Entry };

struct ParsedLine {
    Kind kind = Kind::Other;
    std::wstring name;   // section or key name, trimmed
    std::wstring value;  // entry value, trimmed, quotes still on
};

ParsedLine ParseLine(const std::wstring& text) {
    ParsedLine pl;
    std::wstring t = Trim(text);
    if (t.empty() || t[0] == L';') return pl;
    if (t[0] == L'[') {
        size_t close = t.rfind(L']');
        if (close != std::wstring::npos) {
            pl.kind = Kind::Section;
            pl.name = Trim(std::wstring_view(t).substr(1, close - 1));
            return pl;
        }
    }
    pl.kind = Kind::Entry;
    size_t eq = t.find(L'=');
    if (eq == std::wstring::npos) {
        pl.name = t;
    } else {
        pl.name = Trim(std::wstring_view(t).substr(0, eq));
        pl.value = Trim(std::wstring_view(t).substr(eq + 1));
    }
    return pl;
}

struct Location {
    long section = -1;     // line of the section header
    long key = -1;         // line of the entry
    long lastEntry = -1;   // last entry line of the section (the header when it has none)
    std::wstring keyName;  // the entry's key as the file spells it
    std::wstring value;
};

// The first section of that name is the one that counts, and in it the first key.
Location Find(const Profile& p, std::wstring_view section, std::wstring_view key) {
    Location loc;
    for (size_t i = 0; i < p.lines.size(); ++i) {
        ParsedLine pl = ParseLine(p.lines[i].text);
        if (pl.kind == Kind::Section) {
            if (loc.section >= 0) break;
            if (EqualNoCase(pl.name, section)) loc.section = loc.lastEntry = static_cast<long>(i);
        } else if (pl.kind == Kind::Entry && loc.section >= 0) {
            loc.lastEntry = static_cast<long>(i);
            if (EqualNoCase(pl.name, key)) {
                loc.key = static_cast<long>(i);
                loc.keyName = pl.name;
                loc.value = pl.value;
                break;
            }
        }
    }
    return loc;
}

std::wstring UpToNul(std::wstring_view s) { return std::wstring(s.substr(0, s.find(L'\0'))); }

ProfileStatus ReadValue(const std::string& path, const std::wstring& section,
                        const std::wstring& key, std::wstring& value) {
    Profile p;
    int err;
    {
        std::lock_guard<std::mutex> guard(ProfileLock());
        err = Load(path, p, nullptr);
    }
    if (err != 0) {
        errno = err;
        return ProfileStatus::NoFile;
    }
    Location loc = Find(p, Trim(UpToNul(section)), Trim(UpToNul(key)));
    if (loc.section < 0) return ProfileStatus::NoSection;
    if (loc.key < 0) return ProfileStatus::NoKey;
    value = loc.value;
    if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return ProfileStatus::Found;
}

// A default keeps no trailing blanks, as with the system's function.
std::wstring Default(std::wstring_view def) {
    std::wstring d = UpToNul(def);
    while (!d.empty() && IsBlank(d.back())) d.pop_back();
    return d;
}

// Called with the profile lock held.
bool ReplaceFile(const std::string& target, const std::string& bytes, const struct stat* old) {
    static unsigned counter = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = target + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++counter);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    old ? (old->st_mode & 07777) : 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = (!old || fchmod(fd, old->st_mode & 07777) == 0) && WriteAll(fd, bytes) &&
              fdatasync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

bool HasLineBreak(std::wstring_view s) {
    return s.find_first_of(L"\r\n") != std::wstring_view::npos;
}

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

// Every entry goes into the file as one write of it would put it, with one rewrite.
bool WriteValues(const std::string& path, const std::wstring& sectionIn, const Entries& entries) {
    std::wstring section = Trim(UpToNul(sectionIn));
    // A line break would smuggle further lines (or sections) into the file.
    if (HasLineBreak(section)) {
        errno = EINVAL;
        return false;
    }
    for (const auto& [key, value] : entries) {
        if (HasLineBreak(Trim(UpToNul(key))) || HasLineBreak(UpToNul(value))) {
            errno = EINVAL;
            return false;
        }
    }

    std::lock_guard<std::mutex> guard(ProfileLock());
    Profile p;
    struct stat st;
    int err = Load(path, p, &st);
    if (err != 0 && err != ENOENT) {
        errno = err;
        return false;
    }
    const bool exists = err == 0;
    const std::string crlf = Encode(L"\r\n", p.encoding);
    // A line gets a line end before another is put after it. An odd last byte of a UTF-16
    // file is half a unit, no text: it goes, or every line after it would be misaligned
    // (completing it instead could make a "]" or "=" of it).
    auto endLine = [&](Line& line) {
        if (!line.eol.empty()) return;
        if (p.encoding == Encoding::Utf16Le && line.raw.size() % 2 != 0) line.raw.pop_back();
        line.eol = crlf;
    };
    auto makeLine = [&](const std::wstring& text) {
        Line line;
        line.text = text;
        line.raw = Encode(text, p.encoding);
        line.eol = crlf;
        return line;
    };

    for (const auto& [keyIn, valueIn] : entries) {
        const std::wstring key = Trim(UpToNul(keyIn));
        const std::wstring value = UpToNul(valueIn);
        Location loc = Find(p, section, key);
        if (loc.key >= 0) {
            Line& line = p.lines[static_cast<size_t>(loc.key)];
            line.text = loc.keyName + L"=" + value;
            line.raw = Encode(line.text, p.encoding);
        } else if (loc.section >= 0) {
            size_t after = static_cast<size_t>(loc.lastEntry);
            endLine(p.lines[after]);
            p.lines.insert(p.lines.begin() + static_cast<long>(after) + 1,
                           makeLine(key + L"=" + value));
        } else {
            if (!p.lines.empty()) endLine(p.lines.back());
            p.lines.push_back(makeLine(L"[" + section + L"]"));
            p.lines.push_back(makeLine(key + L"=" + value));
        }
    }

    std::string bytes = p.bom;
    for (const Line& line : p.lines) bytes += line.raw + line.eol;

    std::string target = path;
    if (exists) {
        // Write through a symbolic link rather than replace the link with a file.
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    return ReplaceFile(target, bytes, exists ? &st : nullptr);
}

// Length, in UTF-16 units as the system's buffers count, cut so that it fits
// `units` without splitting a surrogate pair.
std::wstring CutUtf16(const std::wstring& s, size_t units) {
    size_t used = 0, i = 0;
    for (; i < s.size(); ++i) {
        size_t w = static_cast<uint32_t>(s[i]) >= 0x10000 ? 2 : 1;
        if (used + w > units) break;
        used += w;
    }
    return s.substr(0, i);
}

// Cut GBK text to at most `bytes` bytes without splitting a double-byte character.
std::string CutAnsi(const std::string& s, size_t bytes) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t w = (c >= 0x81 && c <= 0xFE && i + 1 < s.size()) ? 2 : 1;
        if (i + w > bytes) break;
        i += w;
    }
    return s.substr(0, i);
}

}  // namespace

ProfileStatus GetProfileStringW(const std::string& path, const std::wstring& section,
                                const std::wstring& key, const std::wstring& def, std::wstring& out,
                                size_t bufferChars) {
    std::wstring value;
    ProfileStatus status = ReadValue(path, section, key, value);
    if (status != ProfileStatus::Found) value = Default(def);
    out = bufferChars == 0 ? std::wstring() : CutUtf16(value, bufferChars - 1);
    return status;
}

ProfileStatus GetProfileStringA(const std::string& path, const std::string& section,
                                const std::string& key, const std::string& def, std::string& out,
                                size_t bufferBytes) {
    std::wstring value;
    ProfileStatus status = ReadValue(path, AnsiToWide(section), AnsiToWide(key), value);
    if (status != ProfileStatus::Found) value = Default(AnsiToWide(def));
    out = bufferBytes == 0 ? std::string() : CutAnsi(WideToAnsi(value), bufferBytes - 1);
    return status;
}

int GetProfileIntA(const std::string& path, const std::string& section, const std::string& key,
                   int def) {
    std::wstring value;
    if (ReadValue(path, AnsiToWide(section), AnsiToWide(key), value) != ProfileStatus::Found ||
        value.empty())
        return def;
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == L'+' || value[i] == L'-')) negative = value[i++] == L'-';
    long long n = 0;
    for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
        n = n * 10 + (value[i] - L'0');
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
}

bool WriteProfileStringW(const std::string& path, const std::wstring& section,
                         const std::wstring& key, const std::wstring& value) {
    return WriteValues(path, section, {{key, value}});
}

bool WriteProfileStringA(const std::string& path, const std::string& section,
                         const std::string& key, const std::string& value) {
    return WriteValues(path, AnsiToWide(section), {{AnsiToWide(key), AnsiToWide(value)}});
}

bool WriteProfileStringsA(const std::string& path, const std::string& section,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
    Entries wide;
    for (const auto& [key, value] : entries) wide.emplace_back(AnsiToWide(key), AnsiToWide(value));
    return WriteValues(path, AnsiToWide(section), wide);
}

}  // namespace platform
