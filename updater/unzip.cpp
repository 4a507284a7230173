#include "updater/unzip.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"

namespace {

constexpr size_t kNameLimit = 260;          // names of 260 bytes or more are refused
constexpr uint16_t kUtf8NameFlag = 0x0800;  // general-purpose bit 11
constexpr uint16_t kEncryptedFlag = 0x0001;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kUnicodePathExtra = 0x7075;  // Info-ZIP Unicode path
constexpr uint16_t kTimestampExtra = 0x5455;    // extended timestamp ("UT")
constexpr unsigned kMadeByUnix = 3;             // high byte of "version made by"
constexpr size_t kStreamChunk = size_t{1} << 20;
constexpr size_t kKeptBuffer = size_t{1} << 20;  // larger buffers go back after their entry
constexpr unsigned kMaxThreads = 8;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
    return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF) with at least
// one byte outside ASCII.
bool IsNonAsciiUtf8(const std::string& s) {
    bool wide = false;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        wide = true;
        size_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return wide;
}

// The data of the first extra-field block with this id.
bool FindExtra(const std::string& extra, uint16_t id, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        const size_t size = Le16(p + at + 2);
        const size_t data = at + 4;
        if (data + size > extra.size()) return false;
        if (Le16(p + at) == id) {
            out = extra.substr(data, size);
            return true;
        }
        at = data + size;
    }
    return false;
}

// The UTF-8 name of an Info-ZIP Unicode-path field whose checksum matches the stored name.
bool UnicodePathName(const std::string& extra, const std::string& rawName, std::string& out) {
    std::string field;
    if (!FindExtra(extra, kUnicodePathExtra, field) || field.size() < 5 || field[0] != 1)
        return false;
    const uint32_t crc = Le32(reinterpret_cast<const unsigned char*>(field.data()) + 1);
    const uLong actual = ::crc32(0L, reinterpret_cast<const Bytef*>(rawName.data()),
                                 static_cast<uInt>(rawName.size()));
    if (crc != actual) return false;  // the name was changed after the field was made
    out = field.substr(5);
    return true;
}

// The modification time of an extended-timestamp field (UTC seconds, to the second where the
// DOS time has two), as the central directory carries it: flags, then the time when bit 0 is
// set. Read as unsigned, as Info-ZIP's unzip does with a 64-bit time_t.
bool ExtendedModTime(const std::string& extra, std::time_t& out) {
    std::string field;
    if (!FindExtra(extra, kTimestampExtra, field) || field.size() < 5 || !(field[0] & 1))
        return false;
    out = static_cast<std::time_t>(Le32(reinterpret_cast<const unsigned char*>(field.data()) + 1));
    return true;
}

// Names are decoded before they are looked at: a GBK character may carry 0x5C ("\") as its
// second byte. The UTF-8 flag and the Unicode-path field say UTF-8 whoever made the entry.
// Info-ZIP's zip on Unix stores UTF-8 without either; Windows tools store GBK, and many GBK
// names (图片 among them) are well-formed UTF-8 as well, so only a Unix entry is guessed.
std::wstring DecodeEntryName(const std::string& name, uint16_t flag, const std::string& extra,
                             unsigned madeBy) {
    if (flag & kUtf8NameFlag) return Utf8ToWide(name);
    std::string unicode;
    if (UnicodePathName(extra, name, unicode)) return Utf8ToWide(unicode);
    if (madeBy == kMadeByUnix && IsNonAsciiUtf8(name)) return Utf8ToWide(name);
    return AnsiToWide(name);
}

// Entry names come from the downloaded package: anything that could leave the destination
// folder is refused.
bool IsSafeEntryName(const std::wstring& name) {
    if (name.empty() || IsSeparator(name[0])) return false;
    if (name.size() >= 2 && name[1] == L':' &&
        ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z')))
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (name.compare(start, end - start, L"..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// The DOS date and time (high and low 16 bits), read as local time; -1 for an impossible
// one (as a zeroed field gives), which leaves the file's time alone.
std::time_t DosToTime(uint32_t dosDate) {
    const unsigned date = dosDate >> 16;
    const unsigned time = dosDate & 0xFFFF;
    std::tm tm{};
    tm.tm_year = static_cast<int>((date >> 9) & 0x7F) + 1980 - 1900;
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_hour = static_cast<int>((time >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>(time & 0x1F) * 2;
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return -1;
    return std::mktime(&tm);
}

void FillDate(tm_unz& t, uint32_t dosDate) {
    const unsigned date = dosDate >> 16;
    t.tm_mday = date & 0x1F;
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_year = ((date >> 9) & 0x7F) + 1980;
    t.tm_hour = (dosDate >> 11) & 0x1F;
    t.tm_min = (dosDate >> 5) & 0x3F;
    t.tm_sec = (dosDate & 0x1F) * 2;
}

// The process's umask, read without changing it: another thread may be creating files.
mode_t ProcessUmask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// What the central directory says of one entry, and what extraction makes of it.
struct Entry {
    unz_file_info info{};  // as minizip reports it, for the callback
    std::string rawName;   // the stored bytes up to the first NUL
    std::wstring wideName;
    std::string relative;  // native, "/"-separated
    uint64_t headerOffset = 0;
    std::time_t mtime = -1;
    int mode = -1;  // stored permission bits to give, or -1 for the default
    bool folder = false;
    bool link = false;  // a symbolic link made on Unix: never created
};

// How an entry ended; the calling thread turns it into log lines and the callback's `done`.
struct Outcome {
    enum Kind {
        kDone,
        kLinkSkipped,
        kRefused,       // encrypted, or compressed in a way not supported (code)
        kOpenFailed,    // the entry's data cannot be reached (code)
        kCreateFailed,  // the output file cannot be created
        kReadFailed,    // the data cannot be read or inflated (code)
        kWriteFailed,
        kCrcMismatch,
        kFolderOccupied,  // a folder entry where a file of that name is
        kFolderFailed,    // a folder entry whose folder cannot be made
        kAborted,         // the run ended before this entry
    } kind = kDone;
    int code = 0;
    bool created = false;  // the output file was made by this entry
};

// The refusal that ends the directory: a record that cannot be read, a name refused, or a
// file name that an earlier entry's name also decodes to.
enum class Refusal { kNone, kBadRecord, kTooLong, kUnsafe, kDuplicate };

struct Archive {
    platform::UniqueFd fd;
    uint64_t size = 0;
    uint64_t shift = 0;  // bytes before the archive proper (a self-extractor's stub)
    std::vector<Entry> entries;
    uint64_t count = 0;  // entries the end record announces
    // Entries [0, usable) can be extracted; the entry at `usable`, when below `count`, is
    // refused for this reason.
    size_t usable = 0;
    Refusal refusal = Refusal::kNone;
    size_t refusedNameSize = 0;
    size_t duplicateOf = 0;  // for kDuplicate: the earlier entry
};

// A relative path without empty and "." segments: two names with the same key name the
// same file.
std::string PathKey(const std::string& rel) {
    std::string key;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start && rel.compare(start, end - start, ".") != 0) {
            if (!key.empty()) key += '/';
            key.append(rel, start, end - start);
        }
        start = end + 1;
    }
    return key;
}

// Why an archive cannot be opened; each has its own line, so that a package that is no zip
// is not taken for a file that is missing or in use.
struct OpenFailure {
    enum Kind {
        kNone,
        kUnreadable,    // cannot be opened or read
        kNotAFile,      // a folder, a device, ...
        kEmpty,         // 0 bytes
        kOtherFormat,   // data of another kind (`format`)
        kTruncated,     // starts as a zip but has no end record
        kNotZip,        // no end record and no known kind
        kSpanned,       // part of an archive split over several files
        kBadDirectory,  // the end record points outside the file
    } kind = kNone;
    const wchar_t* format = nullptr;
};

// What a file that is no zip holds, by its first bytes: packages that are not zip archives
// are mostly compressed some other way, or an error page served in their place.
const wchar_t* KnownFormat(const unsigned char* p, size_t n) {
    struct Magic {
        const char* bytes;
        size_t size;
        const wchar_t* name;
    };
    // clang-format off
    static const Magic kMagic[] = {
        {"\x1F\x8B", 2, L"gzip"},
        {"BZh", 3, L"bzip2"},
        {"\xFD" "7zXZ\x00", 6, L"xz"},
        {"7z\xBC\xAF\x27\x1C", 6, L"7z"},
        {"Rar!\x1A\x07", 6, L"RAR"},
        {"\x28\xB5\x2F\xFD", 4, L"Zstandard"},
    };
    // clang-format on
    for (const Magic& m : kMagic)
        if (n >= m.size && std::memcmp(p, m.bytes, m.size) == 0) return m.name;
    size_t at = 0;
    while (at < n && std::isspace(p[at])) ++at;
    auto startsWith = [&](const char* word) {
        const size_t len = std::strlen(word);
        if (n - at < len) return false;
        for (size_t i = 0; i < len; ++i)
            if (std::tolower(p[at + i]) != word[i]) return false;
        return true;
    };
    if (startsWith("<!doctype html") || startsWith("<html")) return L"HTML";
    return nullptr;
}

OpenFailure OpenArchive(const std::string& path, Archive& a) {
    a.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!a.fd || ::fstat(a.fd.Get(), &st) != 0) return {OpenFailure::kUnreadable};
    if (!S_ISREG(st.st_mode)) return {OpenFailure::kNotAFile};
    a.size = static_cast<uint64_t>(st.st_size);
    if (a.size == 0) return {OpenFailure::kEmpty};
    unsigned char head[32];
    const size_t headSize = static_cast<size_t>(std::min<uint64_t>(a.size, sizeof head));
    if (platform::PreadAll(a.fd.Get(), head, headSize, 0) != static_cast<ssize_t>(headSize))
        return {OpenFailure::kUnreadable};
    // Without an end record: what the file is instead.
    auto noEndRecord = [&]() -> OpenFailure {
        if (const wchar_t* format = KnownFormat(head, headSize))
            return {OpenFailure::kOtherFormat, format};
        if (headSize >= 4 && Le32(head) == 0x04034b50) return {OpenFailure::kTruncated};
        return {OpenFailure::kNotZip};
    };
    if (a.size < 22) return noEndRecord();

    // The end record is the last signature within the final 64 KB and its own 22 bytes.
    const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(a.size, 0xFFFF + 22 + 20));
    std::vector<unsigned char> tail(tailSize);
    const uint64_t tailAt = a.size - tailSize;
    if (platform::PreadAll(a.fd.Get(), tail.data(), tailSize, tailAt) !=
        static_cast<ssize_t>(tailSize))
        return {OpenFailure::kUnreadable};
    size_t end = tailSize - 22 + 1;
    bool found = false;
    while (end-- > 0) {
        if (Le32(&tail[end]) == 0x06054b50) {
            found = true;
            break;
        }
    }
    if (!found) return noEndRecord();
    const unsigned char* e = &tail[end];
    if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10))
        return {OpenFailure::kSpanned};
    uint64_t count = Le16(e + 10);
    uint64_t cdSize = Le32(e + 12);
    uint64_t cdOffset = Le32(e + 16);
    uint64_t cdEnd = tailAt + end;

    // Zip64: a locator just before the end record points at the larger record.
    if (end >= 20 && Le32(&tail[end - 20]) == 0x07064b50) {
        // The record usually ends where the locator starts: the place to look when a stub
        // before the archive moved it from where the locator says.
        uint64_t at = Le64(&tail[end - 20 + 8]);
        unsigned char r[56];
        auto recordAt = [&](uint64_t where) {
            return where <= a.size &&
                   platform::PreadAll(a.fd.Get(), r, sizeof r, where) == sizeof r &&
                   Le32(r) == 0x06064b50;
        };
        const uint64_t locator = tailAt + end - 20;
        if (!recordAt(at)) {
            if (locator < sizeof r || !recordAt(locator - sizeof r))
                return {OpenFailure::kBadDirectory};
            at = locator - sizeof r;
        }
        if (Le32(r + 16) != 0 || Le32(r + 20) != 0 || Le64(r + 24) != Le64(r + 32))
            return {OpenFailure::kSpanned};
        count = Le64(r + 32);
        cdSize = Le64(r + 40);
        cdOffset = Le64(r + 48);
        cdEnd = at;
    }
    if (cdOffset > cdEnd || cdSize > cdEnd - cdOffset) return {OpenFailure::kBadDirectory};
    a.shift = cdEnd - (cdOffset + cdSize);
    a.count = count;

    std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
    if (platform::PreadAll(a.fd.Get(), cd.data(), cd.size(), cdOffset + a.shift) !=
        static_cast<ssize_t>(cd.size()))
        return {OpenFailure::kUnreadable};

    const mode_t umask = ProcessUmask();
    std::unordered_map<uint32_t, std::time_t> times;  // mktime is slow and takes a lock
    // Names of different bytes may decode to one (an invalid GBK byte becomes U+FFFD): which
    // of two files was meant cannot be told, so the archive is refused at the second.
    std::unordered_map<std::string, size_t> files;
    a.entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd.size() / 46 + 1)));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        a.usable = a.entries.size();
        if (at + 46 > cd.size() || Le32(&cd[at]) != 0x02014b50) {
            a.refusal = Refusal::kBadRecord;
            return {};
        }
        const unsigned char* r = &cd[at];
        const size_t nameLen = Le16(r + 28), extraLen = Le16(r + 30), commentLen = Le16(r + 32);
        if (at + 46 + nameLen + extraLen + commentLen > cd.size()) {
            a.refusal = Refusal::kBadRecord;
            return {};
        }
        Entry en;
        unz_file_info& info = en.info;
        info.version = Le16(r + 4);
        info.version_needed = Le16(r + 6);
        info.flag = Le16(r + 8);
        info.compression_method = Le16(r + 10);
        info.crc = Le32(r + 16);
        info.compressed_size = Le32(r + 20);
        info.uncompressed_size = Le32(r + 24);
        info.size_filename = nameLen;
        info.size_file_extra = extraLen;
        info.size_file_comment = commentLen;
        info.disk_num_start = Le16(r + 34);
        info.internal_fa = Le16(r + 36);
        info.external_fa = Le32(r + 38);
        info.dosDate = static_cast<uLong>(Le16(r + 14)) << 16 | Le16(r + 12);
        FillDate(info.tmu_date, static_cast<uint32_t>(info.dosDate));
        en.headerOffset = Le32(r + 42);
        const std::string name(reinterpret_cast<const char*>(r + 46), nameLen);
        const std::string extra(reinterpret_cast<const char*>(r + 46 + nameLen), extraLen);
        at += 46 + nameLen + extraLen + commentLen;

        // Zip64 sizes and offset, each present only where the record holds all ones.
        std::string z64;
        if (FindExtra(extra, kZip64Extra, z64)) {
            const auto* z = reinterpret_cast<const unsigned char*>(z64.data());
            size_t zat = 0;
            auto take = [&](uLong& v) {
                if (v != 0xFFFFFFFFu || zat + 8 > z64.size()) return;
                v = Le64(z + zat);
                zat += 8;
            };
            take(info.uncompressed_size);
            take(info.compressed_size);
            uLong offset = static_cast<uLong>(en.headerOffset);
            take(offset);
            en.headerOffset = offset;
        }

        if (nameLen >= kNameLimit) {
            a.refusal = Refusal::kTooLong;
            a.refusedNameSize = nameLen;
            a.entries.push_back(std::move(en));
            return {};
        }
        en.rawName = name.substr(0, name.find('\0'));
        const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
        en.wideName = DecodeEntryName(en.rawName, static_cast<uint16_t>(info.flag), extra, madeBy);
        if (!IsSafeEntryName(en.wideName)) {
            a.refusal = Refusal::kUnsafe;
            a.entries.push_back(std::move(en));
            return {};
        }
        en.relative = platform::NativePath(platform::WithForwardSlashes(en.wideName));
        en.folder = IsSeparator(en.wideName.back());
        // Unix entries carry a file type and permission bits; bits are taken from regular
        // files only (a link's 0777 says nothing), never setuid, setgid or sticky, and the
        // umask applies as it does to any file this process creates.
        if (madeBy == kMadeByUnix && !en.folder) {
            const uint32_t unixMode = static_cast<uint32_t>(info.external_fa >> 16);
            if ((unixMode & S_IFMT) == S_IFLNK) en.link = true;
            if ((unixMode & S_IFMT) == S_IFREG && (unixMode & 0777) != 0)
                en.mode = static_cast<int>(unixMode & 0777 & ~umask);
        }
        if (!en.folder && !en.link) {
            auto [earlier, added] = files.emplace(PathKey(en.relative), a.entries.size());
            if (!added) {
                a.refusal = Refusal::kDuplicate;
                a.duplicateOf = earlier->second;
                a.entries.push_back(std::move(en));
                return {};
            }
        }
        const uint32_t dos = static_cast<uint32_t>(info.dosDate);
        if (!ExtendedModTime(extra, en.mtime)) {
            auto known = times.find(dos);
            en.mtime = known != times.end() ? known->second : times[dos] = DosToTime(dos);
        }
        a.entries.push_back(std::move(en));
    }
    a.usable = a.entries.size();
    return {};
}

// Whether two usable entries name the same file, or one names a file where another needs a
// folder: then the order of the entries decides the outcome, and they are written in order.
bool EntriesCollide(const Archive& a) {
    std::unordered_map<std::string, bool> seen;  // path -> is a folder
    for (size_t i = 0; i < a.usable; ++i) {
        const Entry& e = a.entries[i];
        const std::string key = PathKey(e.relative);
        if (key.empty()) continue;
        for (size_t end = 0;; ++end) {
            end = key.find('/', end);
            const bool last = end == std::string::npos;
            const bool folder = !last || e.folder;
            auto [it, added] = seen.emplace(key.substr(0, last ? key.size() : end), folder);
            if (!added && (!it->second || !folder)) return true;
            if (last) break;
        }
    }
    return false;
}

// Growable memory that is not cleared; large blocks are given back after their entry.
class Buffer {
public:
    ~Buffer() { std::free(m_data); }
    unsigned char* Get(size_t size) {
        if (size > m_capacity || !m_data) {
            std::free(m_data);
            m_capacity = std::max<size_t>(size, 64 * 1024);
            m_data = static_cast<unsigned char*>(std::malloc(m_capacity));
            if (!m_data) m_capacity = 0;
        }
        return m_data;
    }
    void Trim() {
        if (m_capacity > kKeptBuffer) {
            std::free(m_data);
            m_data = nullptr;
            m_capacity = 0;
        }
    }

private:
    unsigned char* m_data = nullptr;
    size_t m_capacity = 0;
};

// Encrypted entries: the traditional flag, or the method that marks AES encryption.
constexpr uint16_t kAesMethod = 99;
bool Encrypted(const Entry& e) {
    return (e.info.flag & kEncryptedFlag) || e.info.compression_method == kAesMethod;
}

// Why an entry's data is not extracted, for its log line: the packer used what this reader
// does not take, and the line says what, so that the package can be made again without it.
std::wstring WhyRefused(const Entry& e) {
    if (Encrypted(e)) return L"文件已加密，不支持加密的文件";
    // clang-format off
    static const struct { uLong method; const wchar_t* name; } kMethods[] = {
        {1, L"Shrink"}, {2, L"Reduce"}, {3, L"Reduce"}, {4, L"Reduce"}, {5, L"Reduce"},
        {6, L"Implode"}, {9, L"Deflate64"}, {10, L"PKWARE DCL Implode"}, {12, L"bzip2"},
        {14, L"LZMA"}, {16, L"IBM z/OS CMPSC"}, {18, L"IBM TERSE"}, {19, L"IBM LZ77"},
        {20, L"Zstandard"}, {93, L"Zstandard"}, {94, L"MP3"}, {95, L"XZ"}, {96, L"JPEG"},
        {97, L"WavPack"}, {98, L"PPMd"},
    };
    // clang-format on
    const uLong method = e.info.compression_method;
    for (const auto& m : kMethods)
        if (m.method == method)
            return platform::WFormat(L"不支持的压缩方式: %s（方式 %lu）", m.name, method);
    return platform::WFormat(L"不支持的压缩方式: 方式 %lu", method);
}

// What one thread needs to extract files.
struct Workspace {
    Buffer in, out;
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    ~Workspace() { libdeflate_free_decompressor(inflater); }
};

class Extractor {
public:
    Extractor(Archive& archive, std::string destDir, std::wstring destDirWide,
              const UnzipLimits& limits, UnzipCallback callback, void* userData)
        : m_a(archive),
          m_destDir(std::move(destDir)),
          m_destDirWide(std::move(destDirWide)),
          m_limits(limits),
          m_callback(callback),
          m_userData(userData),
          m_logger(GetLogger()) {}

    ~Extractor() { StopWorkers(); }

    int Run();

private:
    size_t Cost(const Entry& e) const {
        if (e.folder || e.link) return 4096;
        const uint64_t whole = e.info.compressed_size + e.info.uncompressed_size;
        return Whole(e) ? static_cast<size_t>(whole) + 4096 : 2 * kStreamChunk;
    }
    bool Whole(const Entry& e) const {
        const uint64_t limit = std::min(m_limits.wholeEntryMax, m_limits.bytesInFlight);
        return e.info.compressed_size <= limit &&
               e.info.uncompressed_size <= limit - e.info.compressed_size;
    }
    void MakeFolders(size_t index, const std::string& relative);
    void Prepare(size_t index);
    Outcome Extract(size_t index, Workspace& ws);
    Outcome ExtractFile(const Entry& e, Workspace& ws);
    int WriteData(const Entry& e, uint64_t dataAt, int out, Workspace& ws, Outcome& o);
    int Publish(size_t index, const Outcome& o);
    void Report(const Entry& e, int done) {
        if (m_callback) m_callback(m_userData, &m_running, e.rawName.c_str(), &e.info, done, 0);
    }
    void Work();
    void StartWorkers(unsigned count);
    Outcome Await(size_t index);
    void StopWorkers();
    void Finish(size_t reported);
    void SetFolderTimes();

    Archive& m_a;
    const std::string m_destDir;
    const std::wstring m_destDirWide;
    const UnzipLimits m_limits;
    const UnzipCallback m_callback;
    void* const m_userData;
    std::shared_ptr<UpdateLogger> m_logger;
    bool m_running = true;

    // Folders already made sure of, and those this run created with the entry that needed
    // them first (undone when the run ends before that entry). Touched in entry order only.
    std::unordered_set<std::string> m_folders;
    std::vector<std::pair<size_t, std::string>> m_createdFolders;

    // Parallel extraction: entries are taken in order; each runs on a worker and is reported
    // on the calling thread in order.
    std::unique_ptr<Workspace> m_local;  // when the calling thread extracts
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_entryDone;
    size_t m_next = 0;      // next entry to take
    size_t m_inFlight = 0;  // cost of the entries taken and not yet reported
    size_t m_awaited = SIZE_MAX;
    std::atomic<bool> m_abort{false};
    std::vector<Outcome> m_outcomes;
    std::vector<char> m_ready;
};

void Extractor::MakeFolders(size_t index, const std::string& relative) {
    std::string path = m_destDir;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) {
            path += '/';
            path.append(relative, start, end - start);
            // Existing folders are fine; failures show when the file is opened.
            if (m_folders.insert(path).second && ::mkdir(path.c_str(), 0777) == 0)
                m_createdFolders.emplace_back(index, path);
        }
        start = end + 1;
    }
}

// Makes the folders an entry needs; runs in entry order.
void Extractor::Prepare(size_t index) {
    const Entry& e = m_a.entries[index];
    if (e.folder) {
        MakeFolders(index, e.relative);
        return;
    }
    if (e.link) return;
    // Archives without folder entries are common: make the file's folders first.
    const size_t slash = e.relative.rfind('/');
    if (slash != std::string::npos) MakeFolders(index, e.relative.substr(0, slash));
}

Outcome Extractor::Extract(size_t index, Workspace& ws) {
    const Entry& e = m_a.entries[index];
    if (e.folder) {
        // Made (or found) in Prepare; a file in its place is said, not taken for the folder.
        struct stat st;
        std::string path = m_destDir + "/" + e.relative;
        while (path.back() == '/') path.pop_back();
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        const bool occupied = ::lstat(path.c_str(), &st) == 0;
        return {occupied ? Outcome::kFolderOccupied : Outcome::kFolderFailed, UNZ_INTERNALERROR};
    }
    if (e.link) return {Outcome::kLinkSkipped};
    try {
        Outcome o = ExtractFile(e, ws);
        ws.in.Trim();
        ws.out.Trim();
        return o;
    } catch (const std::exception&) {  // memory
        return {Outcome::kReadFailed, UNZ_INTERNALERROR};
    }
}

Outcome Extractor::ExtractFile(const Entry& e, Workspace& ws) {
    // The local header: its own name and extra field lengths place the data.
    if (Encrypted(e) || (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED))
        return {Outcome::kRefused, UNZ_BADZIPFILE};
    const uint64_t headerAt = e.headerOffset + m_a.shift;
    unsigned char h[30];
    if (headerAt > m_a.size ||
        platform::PreadAll(m_a.fd.Get(), h, sizeof h, headerAt) != sizeof h ||
        Le32(h) != 0x04034b50 || Le16(h + 8) != e.info.compression_method ||
        Le16(h + 26) != e.info.size_filename)
        return {Outcome::kOpenFailed, UNZ_BADZIPFILE};
    const uint64_t dataAt = headerAt + 30 + Le16(h + 26) + Le16(h + 28);

    const std::string path = m_destDir + "/" + e.relative;
    const mode_t createMode = e.mode >= 0 ? static_cast<mode_t>(e.mode) : 0666;
    Outcome o;
    platform::UniqueFd out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
    o.created = out.Valid();
    if (!out && errno == EEXIST)
        out.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode));
    if (!out) return {Outcome::kCreateFailed, UNZ_INTERNALERROR};

    const int crcOk = WriteData(e, dataAt, out.Get(), ws, o);
    if (crcOk < 0) return o;
    // A file that was already there keeps its bits unless the entry brings its own.
    if (!o.created && e.mode >= 0) ::fchmod(out.Get(), static_cast<mode_t>(e.mode));
    if (e.mtime != -1) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = e.mtime;
        times[1].tv_nsec = 0;
        ::futimens(out.Get(), times);
    }
    if (!out.Close()) return {Outcome::kWriteFailed, UNZ_INTERNALERROR, o.created};
    if (!crcOk) o.kind = Outcome::kCrcMismatch;
    return o;
}

// Writes the entry's data to `out`: 1 when its checksum matches, 0 when it does not, -1 when
// it failed (`o` says how).
int Extractor::WriteData(const Entry& e, uint64_t dataAt, int out, Workspace& ws, Outcome& o) {
    const int fd = m_a.fd.Get();
    const uint64_t csize = e.info.compressed_size;
    const uint64_t usize = e.info.uncompressed_size;
    auto fail = [&o](Outcome::Kind kind, int code) {
        o.kind = kind;
        o.code = code;
        return -1;
    };
    const bool stored = e.info.compression_method == 0;
    if (stored && csize != usize) return fail(Outcome::kReadFailed, Z_DATA_ERROR);

    if (Whole(e)) {
        const size_t cs = static_cast<size_t>(csize), us = static_cast<size_t>(usize);
        unsigned char* in = ws.in.Get(cs);
        unsigned char* data = stored ? in : ws.out.Get(us);
        if (!in || !data || !ws.inflater) return fail(Outcome::kReadFailed, UNZ_INTERNALERROR);
        if (platform::PreadAll(fd, in, cs, dataAt) != static_cast<ssize_t>(cs))
            return fail(Outcome::kReadFailed, UNZ_INTERNALERROR);
        if (!stored && libdeflate_deflate_decompress(ws.inflater, in, cs, data, us, nullptr) !=
                           LIBDEFLATE_SUCCESS)
            return fail(Outcome::kReadFailed, Z_DATA_ERROR);
        if (!platform::WriteAll(out, data, us))
            return fail(Outcome::kWriteFailed, UNZ_INTERNALERROR);
        return libdeflate_crc32(0, data, us) == e.info.crc ? 1 : 0;
    }

    // Large entries go through in pieces, and stop early when the run has ended.
    unsigned char* in = ws.in.Get(kStreamChunk);
    unsigned char* buf = stored ? in : ws.out.Get(kStreamChunk);
    if (!in || !buf) return fail(Outcome::kReadFailed, UNZ_INTERNALERROR);
    z_stream zs{};
    if (!stored && inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return fail(Outcome::kReadFailed, UNZ_INTERNALERROR);
    std::unique_ptr<z_stream, void (*)(z_stream*)> end(stored ? nullptr : &zs,
                                                       [](z_stream* s) { inflateEnd(s); });
    uint32_t crc = 0;
    uint64_t read = 0, written = 0;
    bool finished = false;
    while (!finished) {
        if (m_abort.load(std::memory_order_relaxed)) return fail(Outcome::kAborted, 0);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kStreamChunk, csize - read));
        if (platform::PreadAll(fd, in, n, dataAt + read) != static_cast<ssize_t>(n))
            return fail(Outcome::kReadFailed, UNZ_INTERNALERROR);
        read += n;
        if (stored) {
            if (!platform::WriteAll(out, in, n))
                return fail(Outcome::kWriteFailed, UNZ_INTERNALERROR);
            crc = libdeflate_crc32(crc, in, n);
            written += n;
            finished = read == csize;
            continue;
        }
        zs.next_in = in;
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = buf;
            zs.avail_out = static_cast<uInt>(kStreamChunk);
            const int r = inflate(&zs, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && zs.avail_in == 0))
                return fail(Outcome::kReadFailed, Z_DATA_ERROR);
            const size_t produced = kStreamChunk - zs.avail_out;
            if (produced > usize - written) return fail(Outcome::kReadFailed, Z_DATA_ERROR);
            if (!platform::WriteAll(out, buf, produced))
                return fail(Outcome::kWriteFailed, UNZ_INTERNALERROR);
            crc = libdeflate_crc32(crc, buf, produced);
            written += produced;
            if (r == Z_STREAM_END) finished = true;
        } while (!finished && zs.avail_out == 0);
        if (!finished && read == csize) return fail(Outcome::kReadFailed, Z_DATA_ERROR);
    }
    if (written != usize) return fail(Outcome::kReadFailed, Z_DATA_ERROR);
    return crc == e.info.crc ? 1 : 0;
}

// Logs how the entry ended and tells the callback; the entry's result.
int Extractor::Publish(size_t index, const Outcome& o) {
    const Entry& e = m_a.entries[index];
    const wchar_t* name = e.wideName.c_str();
    switch (o.kind) {
    case Outcome::kDone:
        if (e.folder) {
            m_logger->LogInfo(L"创建目录: %s\n", name);
        } else {
            m_logger->LogInfo(L"解压文件: %s\n", name);
        }
        Report(e, 1);
        return UNZ_OK;
    case Outcome::kLinkSkipped:
        m_logger->LogWarn(L"跳过符号链接（不会创建链接）: %s\n", name);
        Report(e, 1);
        return UNZ_OK;
    case Outcome::kRefused:
        m_logger->LogWarn(L"打开zip包内的文件%s失败。错误码: %d，%s\n",
                          m_destDirWide + L"/" + Utf8ToWide(e.relative), o.code, WhyRefused(e));
        break;
    case Outcome::kOpenFailed:
        m_logger->LogWarn(L"打开zip包内的文件%s失败。错误码: %d，本地文件头缺失或与目录记录不符\n",
                          m_destDirWide + L"/" + Utf8ToWide(e.relative), o.code);
        break;
    case Outcome::kCreateFailed: m_logger->LogWarn(L"写入文件%s失败！\n", name); break;
    case Outcome::kReadFailed:
        m_logger->LogInfo(L"解压文件: %s\n", name);
        m_logger->LogWarn(L"解压文件 %s 失败。\n", name);
        break;
    case Outcome::kWriteFailed:
        m_logger->LogInfo(L"解压文件: %s\n", name);
        m_logger->LogWarn(L"解压文件 %s 时写入新文件失败。\n", name);
        break;
    case Outcome::kCrcMismatch:
        m_logger->LogInfo(L"解压文件: %s\n", name);
        m_logger->LogError(L"关闭文件 %s 失败！\n", name);
        Report(e, 1);
        return UNZ_CRCERROR;
    case Outcome::kFolderOccupied:
        m_logger->LogWarn(L"创建目录%s失败！已有同名的文件。\n", name);
        break;
    case Outcome::kFolderFailed: m_logger->LogWarn(L"创建目录%s失败！\n", name); break;
    case Outcome::kAborted: break;
    }
    Report(e, 0);
    return o.code != 0 ? o.code : UNZ_INTERNALERROR;
}

void Extractor::Work() {
    Workspace ws;
    for (;;) {
        size_t index;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_workAvailable.wait(lock, [&] {
                return m_abort || m_next >= m_a.usable || m_inFlight == 0 ||
                       m_inFlight + Cost(m_a.entries[m_next]) <= m_limits.bytesInFlight;
            });
            if (m_abort || m_next >= m_a.usable) return;
            index = m_next++;
            m_inFlight += Cost(m_a.entries[index]);
            try {
                Prepare(index);
            } catch (const std::exception&) {  // memory: the file cannot be opened then
            }
        }
        const Outcome o = Extract(index, ws);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes[index] = o;
            m_ready[index] = 1;
            wake = m_awaited == index;
        }
        if (wake) m_entryDone.notify_one();
    }
}

void Extractor::StartWorkers(unsigned count) {
    m_outcomes.resize(m_a.usable);
    m_ready.assign(m_a.usable, 0);
    for (unsigned i = 0; i < count; ++i) {
        try {
            m_workers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads then; the calling thread takes over when there are none
        }
    }
}

// The outcome of the entry, on the calling thread: from the workers, or extracted here.
Outcome Extractor::Await(size_t index) {
    if (m_workers.empty()) {
        if (!m_local) m_local = std::make_unique<Workspace>();
        Prepare(index);
        return Extract(index, *m_local);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_awaited = index;
    m_entryDone.wait(lock, [&] { return m_ready[index] != 0; });
    m_inFlight -= Cost(m_a.entries[index]);
    m_workAvailable.notify_all();
    return m_outcomes[index];
}

void Extractor::StopWorkers() {
    if (m_workers.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_abort = true;
    }
    m_workAvailable.notify_all();
    for (std::thread& t : m_workers) t.join();
    m_workers.clear();
}

// Stops the workers; when the run ended early, removes what they wrote for entries not
// reported, so that a stop or a failure leaves what a run in order would.
void Extractor::Finish(size_t reported) {
    if (m_workers.empty()) return;
    StopWorkers();
    for (size_t i = reported; i < m_a.usable; ++i)
        if (m_ready[i] && m_outcomes[i].created)
            ::unlink((m_destDir + "/" + m_a.entries[i].relative).c_str());
    for (auto it = m_createdFolders.rbegin(); it != m_createdFolders.rend(); ++it)
        if (it->first >= reported) ::rmdir(it->second.c_str());
}

int Extractor::Run() {
    unsigned threads = m_limits.threads;
    if (threads == 0)
        threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxThreads);
    uint64_t bytes = 0;
    for (size_t i = 0; i < m_a.usable; ++i) bytes += m_a.entries[i].info.uncompressed_size;
    if (threads > 1 && m_a.usable > 1 && bytes >= m_limits.parallelFrom && !EntriesCollide(m_a))
        StartWorkers(threads);

    size_t reported = 0;
    auto finish = [&](int result) {
        Finish(reported);
        return result;
    };
    for (size_t i = 0; i < m_a.count; ++i) {
        if (i > 0 && i == m_a.usable && m_a.refusal == Refusal::kBadRecord) {
            m_logger->LogWarn(L"读取下一个解压文件失败！错误码: %d\n", UNZ_BADZIPFILE);
            return finish(UNZ_BADZIPFILE);
        }
        if (!m_running) {
            m_logger->LogWarn(L"解压操作被用户取消。\n");
            return finish(-1);
        }
        if (i == m_a.usable) {
            switch (m_a.refusal) {
            case Refusal::kTooLong:
                m_logger->LogError(L"压缩包内的文件名过长（%d 字节），拒绝解压。\n",
                                   static_cast<int>(m_a.refusedNameSize));
                break;
            case Refusal::kUnsafe:
                m_logger->LogError(L"压缩包内的文件名不安全，拒绝解压: %s\n",
                                   m_a.entries[i].wideName.c_str());
                Report(m_a.entries[i], 0);
                break;
            case Refusal::kDuplicate:
                m_logger->LogError(L"压缩包内的两个文件解压后同名，拒绝解压: %s 与 %s\n",
                                   m_a.entries[m_a.duplicateOf].wideName.c_str(),
                                   m_a.entries[i].wideName.c_str());
                Report(m_a.entries[i], 0);
                break;
            default:
                m_logger->LogError(L"获取解压文件信息失败！错误码: %d\n", UNZ_BADZIPFILE);
                break;
            }
            return finish(UNZ_BADZIPFILE);
        }
        const int result = Publish(i, Await(i));
        reported = i + 1;
        if (result != UNZ_OK) return finish(result);
    }
    const int result = finish(UNZ_OK);
    SetFolderTimes();
    return result;
}

// Writing into a folder changes its time: the folders' own times are set once everything in
// them is written.
void Extractor::SetFolderTimes() {
    for (size_t i = m_a.usable; i-- > 0;) {
        const Entry& e = m_a.entries[i];
        if (!e.folder || e.mtime == -1) continue;
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = e.mtime;
        times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, (m_destDir + "/" + e.relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void LogOpenFailure(const std::wstring& zipPath, const OpenFailure& failure) {
    auto logger = GetLogger();
    const wchar_t* path = zipPath.c_str();
    switch (failure.kind) {
    case OpenFailure::kNone: break;
    case OpenFailure::kUnreadable:
        logger->LogError(L"打开文件%s失败，请检查文件是否存在或者被其它程序占用。\n", path);
        break;
    case OpenFailure::kNotAFile:
        logger->LogError(L"打开文件%s失败：它不是普通文件。\n", path);
        break;
    case OpenFailure::kEmpty:
        logger->LogError(L"打开文件%s失败：文件为空（0 字节），不是zip压缩包。\n", path);
        break;
    case OpenFailure::kOtherFormat:
        logger->LogError(L"打开文件%s失败：文件是%s数据，不是zip压缩包。\n", path, failure.format);
        break;
    case OpenFailure::kTruncated:
        logger->LogError(L"打开文件%s失败：zip压缩包不完整，找不到目录结尾记录。\n", path);
        break;
    case OpenFailure::kNotZip:
        logger->LogError(L"打开文件%s失败：文件不是zip压缩包。\n", path);
        break;
    case OpenFailure::kSpanned:
        logger->LogError(L"打开文件%s失败：不支持分卷zip压缩包。\n", path);
        break;
    case OpenFailure::kBadDirectory:
        logger->LogError(L"打开文件%s失败：zip压缩包的目录已损坏。\n", path);
        break;
    }
}

}  // namespace

int UnzipFile(const std::wstring& zipPath, const std::wstring& destDir, UnzipCallback callback,
              void* userData, const UnzipLimits& limits) {
    Archive archive;
    const OpenFailure failure = OpenArchive(platform::NativePath(zipPath), archive);
    if (failure.kind != OpenFailure::kNone) {
        LogOpenFailure(zipPath, failure);
        return UNZ_BADZIPFILE;
    }
    const std::string dest = platform::NativePath(destDir);
    // One level, as the caller's temporary folder already exists; an existing folder is fine.
    ::mkdir(dest.c_str(), 0777);
    Extractor extractor(archive, dest, destDir, limits, callback, userData);
    return extractor.Run();
}

int UnzipFile(const std::wstring& zipPath, const std::wstring& destDir, UnzipCallback callback,
              void* userData) {
    return UnzipFile(zipPath, destDir, callback, userData, UnzipLimits{});
}
