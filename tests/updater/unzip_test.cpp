/*
 * Tests UnzipFile end to end by building real archives in a temporary folder, extracting them and
 * checking the results. Archives come from the ZipWriter test helper, from minizip, or from the
 * system's zip and python3 when they are present. Each test compares the callback calls, the log
 * lines, and the files, modes and times on disk with what it expects. LogCapture hooks a sink into
 * the shared logger and must exist before the extraction it observes, since each Take() returns
 * only the lines delivered since the previous one. Most tests repeat every check under each entry
 * of kModes, so the single-thread and worker paths must agree.
 */
#include "updater/unzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"
#include "zip_writer.h"

using testsupport::ZipEntry;
using testsupport::ZipWriter;

namespace {

// One captured log line. level holds the logger's entry type cast to int, so the levels used by
// Info, Warn and Error must be the numbers the logger delivers.
struct LogLine {
    int level;
    std::wstring text;
    bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};

// Lets gtest print a LogLine in failure messages; the wide text is converted to UTF-8 first.
void PrintTo(const LogLine& l, std::ostream* os) {
    *os << "[" << l.level << "] " << WideToUtf8(l.text);
}

// Builders for expected log lines. Each builder's level is compared with the int cast of the entry
// type made in the sink.
LogLine Info(const std::wstring& t) { return {1, t}; }
LogLine Warn(const std::wstring& t) { return {3, t}; }
LogLine Error(const std::wstring& t) { return {4, t}; }

// Collects what reaches the logger's sinks; Take() waits until everything logged before it
// has been delivered (the logger writes on its own thread).
class LogCapture {
public:
    // The sink runs on the logger's thread, so every access to m_lines and m_seen happens under
    // m_mutex. Marker lines are consumed here and never reach m_lines.
    LogCapture() : m_logger(GetLogger()) {
        m_logger->AddSink(L"UnzipTest", [this](std::shared_ptr<const LoggerLogInfo> e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // rfind with position 0 only matches at the start, so this is a prefix test. The
            // number after the marker tells Take() which of its markers has arrived.
            if (e->text.rfind(kMarker, 0) == 0) {
                m_seen = std::stoi(e->text.substr(kMarker.size()));
                m_cv.notify_all();
            } else {
                m_lines.push_back({static_cast<int>(e->type), e->text});
            }
        });
        // Drains whatever reaches the sink before the constructor returns, so the test's first
        // Take() sees only its own lines.
        Take();
    }
    // Removes the sink by the same name it was added under.
    ~LogCapture() { m_logger->RemoveSink(L"UnzipTest"); }

    // Relies on the logger delivering lines in order: once marker n comes back, every line logged
    // earlier has been appended. If the marker does not arrive within 10 seconds, the wait gives
    // up and returns what was collected, so a failing comparison still shows the partial log.
    std::vector<LogLine> Take() {
        // m_sent is only touched by the test thread and needs no lock. A fresh number per call
        // means an older marker can never satisfy a newer wait.
        const int n = ++m_sent;
        m_logger->LogDebug(L"%s%d", kMarker.c_str(), n);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen >= n; });
        std::vector<LogLine> out;
        // Swapping empties m_lines under the lock, so each line is handed out exactly once.
        out.swap(m_lines);
        return out;
    }

private:
    inline static const std::wstring kMarker = L"--unzip-test-marker-";
    std::shared_ptr<UpdateLogger> m_logger;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LogLine> m_lines;
    int m_sent = 0;
    int m_seen = 0;
};

// One recorded callback: the entry name exactly as passed, and the done argument. The tables
// expect done to be 1 for entries that completed and 0 for the entry that failed or was refused.
struct Call {
    std::string name;
    int done;
    bool operator==(const Call& o) const { return name == o.name && done == o.done; }
};

void PrintTo(const Call& c, std::ostream* os) { *os << "{" << c.name << ", " << c.done << "}"; }

// State that OnEntry reaches through its user pointer. badArguments latches once any single call
// gets a bad argument.
struct Recorder {
    std::vector<Call> calls;
    int stopAt = -1;  // index of the call that clears the continue flag
    bool badArguments = false;
};

// The callback handed to UnzipFile: it checks its arguments, optionally clears the continue flag,
// and records the call. The flag is cleared before the call is recorded, so stopAt = 0 stops at
// the first callback. With stopAt = -1 the size never matches, so nothing stops.
void OnEntry(void* user, bool* running, const char* name, const unz_file_info* info, int done,
             int reserved) {
    auto* r = static_cast<Recorder*>(user);
    if (!running || !*running || !name || !info || reserved != 0) r->badArguments = true;
    // Example: stopAt 2 on a three-entry archive clears the flag during the third call. Nothing is
    // left after it, so the table expects result 0 and all three files.
    if (static_cast<int>(r->calls.size()) == r->stopAt) *running = false;
    r->calls.push_back({name, done});
}

// Deterministic filler bytes: each step advances seed by a linear congruential update and keeps
// bits 16 to 23 as the next byte. The same size and seed always give the same content, so
// expectations rebuild the data rather than store it.
std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

using Maker = std::function<void(const std::string& zip)>;

// Replaces every occurrence, resuming after the inserted text so a replacement that contains
// `from` is not replaced again. Example: Replace("{tmp}/a.txt", "{tmp}", "/t") gives "/t/a.txt".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// "{tmp}" in a name stands for the folder that holds the archive.
Maker Stored(std::vector<ZipEntry> entries) {
    // Entries are captured by value and each is copied in the loop, so substitution never touches
    // the Case's own list. folder is everything before the last '/': "/t/x/pkg.zip" gives "/t/x".
    // That turns "{tmp}/abs.txt" into an absolute name inside the test folder.
    return [entries](const std::string& zip) {
        const std::string folder = zip.substr(0, zip.rfind('/'));
        ZipWriter w;
        for (ZipEntry e : entries) {
            e.name = Replace(e.name, "{tmp}", folder);
            w.Add(e);
        }
        w.WriteTo(zip);
    };
}

// A ZipEntry with only the name and data set; every other field keeps the helper's defaults until
// callers adjust it.
ZipEntry File(const std::string& name, const std::string& data) {
    ZipEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// Deflated entries written by minizip; names ending in "/" are folders.
Maker Deflated(std::vector<std::pair<std::string, std::string>> entries) {
    // Every entry gets the same fixed local date, 2020-01-02 03:04:06, which the local-time test
    // relies on. A failing ASSERT returns from this lambda only, leaving the archive incomplete so
    // that later checks fail.
    return [entries](const std::string& zip) {
        zipFile zf = zipOpen(zip.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(zf, nullptr);
        for (const auto& [name, data] : entries) {
            zip_fileinfo zi{};
            zi.tmz_date.tm_year = 2020;
            zi.tmz_date.tm_mon = 0;
            zi.tmz_date.tm_mday = 2;
            zi.tmz_date.tm_hour = 3;
            zi.tmz_date.tm_min = 4;
            zi.tmz_date.tm_sec = 6;
            ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                      ZIP_OK);
            ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())),
                      ZIP_OK);
            ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
        }
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    };
}

// Every path below `root`, relative, folders with a trailing "/"; never follows links.
std::set<std::string> Tree(const std::string& root) {
    namespace fs = std::filesystem;
    // recursive_directory_iterator does not descend into symlinked folders by default.
    // is_directory follows a link, hence the is_symlink test, which lists a link to a folder
    // without a slash. The root itself is never listed. Example: a root holding out/a.txt gives
    // {"out/", "out/a.txt"}.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink()) rel += '/';
        out.insert(rel);
    }
    return out;
}

// One row of the main table. Everything expected is compared in full: the return value, every
// callback call, every log line, and the exact set of paths under the test folder.
struct Case {
    std::string title;
    Maker make;  // null: no archive at all
    // Passed to Recorder; -1 never stops. result is UnzipFile's expected return value.
    int stopAt;
    int result;
    std::map<std::string, std::string> files;  // below the destination, as on disk
    // Folders below the destination, without a trailing slash. Parents of expected files must be
    // listed here too, since Tree reports them.
    std::set<std::string> folders;
    std::vector<Call> calls;   // "{tmp}" stands for the test's folder
    std::vector<LogLine> log;  // "{zip}" for the archive path, "{tmp}" for the folder
    // False where the destination folder must not be created at all, as when the archive cannot be
    // opened.
    bool destMade = true;
};

// 50000 bytes is also above the 20000-byte whole-entry limit of the "entries in pieces" mode.
const std::string kBig = Pattern(50000, 7);       // more than one 16 KB block
const std::string kGbkData = "\xCA\xFD\xBE\xDD";  // 数据
const std::string kGbkSincere = "\xD5\x5C";       // 誠: its second byte is "\"
const std::string kUtf8Path =
    "\xE4\xB8\xAD\xE6\x96\x87/\xE5\x8D\x87\xE7\xBA\xA7.txt";  // 中文/升级.txt

// A safe entry followed by one whose name must not reach the file system.
Case Refused(const std::string& title, const std::string& name, const std::wstring& shown) {
    // The entry before the bad one is fully extracted and reported with done 1. The refused entry
    // is reported with done 0, nothing of it reaches the disk, and the call returns
    // UNZ_BADZIPFILE. shown is the name as the Error line prints it.
    return {title,
            Stored({File("ok.txt", "fine"), File(name, "evil")}),
            -1,
            UNZ_BADZIPFILE,
            {{"ok.txt", "fine"}},
            {},
            {{"ok.txt", 1}, {name, 0}},
            {Info(L"解压文件: ok.txt\n"),
             Error(L"压缩包内的文件名不安全，拒绝解压: " + shown + L"\n")}};
}

// Builds the table afresh on each call; the "{tmp}" and "{zip}" placeholders are filled in per run
// by the test.
std::vector<Case> Cases() {
    const std::wstring openFailed = L"打开文件{zip}失败，请检查文件是否存在或者被其它程序占用。\n";
    // The stored checksum does not match the data. The table expects the bytes on disk, a close
    // failure in the log, UNZ_CRCERROR as the result, and two.txt never reached.
    ZipEntry badCrc = File("one.txt", "checked data");
    badCrc.crc = 0x12345678;
    // The header claims 100000 bytes while only 1000 are stored, so reading runs past the data.
    // The table expects an empty big.bin and done 0.
    ZipEntry truncated = File("big.bin", Pattern(1000, 3));
    truncated.size = 100000;
    // The second part of this name has a backslash as its last byte. The table expects one folder
    // holding one file, so that byte must not act as a separator.
    ZipEntry gbk = File(kGbkData + "/" + kGbkSincere, "gbk");
    ZipEntry utf8 = File(kUtf8Path, "utf8");
    utf8.flags = testsupport::kZipUtf8Flag;
    // Info-ZIP's zip writes UTF-8 names without the flag; other tools add a Unicode-path
    // field beside a GBK name. Only a field whose checksum matches the stored name counts.
    ZipEntry unflagged = File(kUtf8Path, "unflagged");
    unflagged.UnixMode(0100644);
    // Builds an entry whose central extra data holds an unrelated field first, then a Unicode-path
    // field. That field is a two-byte id, a two-byte little-endian length, a version byte, the
    // little-endian CRC of the raw name, and the UTF-8 name. The length counts version, CRC and
    // name: for the 15-byte name used below it is 5 + 15 = 20.
    auto unicodePath = [](const std::string& rawName, const std::string& utf8, uint32_t crc) {
        std::string field = "\x75\x70";
        const size_t size = 5 + utf8.size();
        field += static_cast<char>(size & 0xFF);
        field += static_cast<char>(size >> 8);
        field += '\x01';
        // Little-endian order: byte i takes bits 8i to 8i+7 of crc.
        for (int i = 0; i < 4; ++i) field += static_cast<char>((crc >> (8 * i)) & 0xFF);
        ZipEntry e = File(rawName, "field");
        e.centralExtra =
            std::string("\x0A\x00\x04\x00", 4) + "wxyz" + field;  // after an unrelated field
        e.centralExtra += utf8;
        return e;
    };
    const std::string gbkName = "\xD6\xD0.txt";  // 中.txt
    ZipEntry fieldOk =
        unicodePath(gbkName, "\xE4\xB8\xAD-unicode.txt", testsupport::Crc32(gbkName));
    ZipEntry fieldStale = unicodePath(gbkName, "\xE4\xB8\xAD-unicode.txt", 0x1234);
    // Flagged UTF-8 for the same text that gbkName decodes to, so the two entries collide on disk.
    ZipEntry utf8Twin = File("\xE4\xB8\xAD.txt", "utf8");
    utf8Twin.flags = testsupport::kZipUtf8Flag;
    // Lengths: 2 + 125 + 1 + 127 + 4 = 259 bytes, and 260 for name260. The table accepts the first
    // and refuses the second, naming 260 in the log.
    const std::string name259 = "d/" + std::string(125, 'n') + "/" + std::string(127, 'm') + ".txt";
    const std::string name260 = "d/" + std::string(125, 'n') + "/" + std::string(128, 'm') + ".txt";

    // A row whose make is nullptr leaves no archive at all. Only the open failure is logged, and
    // the destination is not created.
    std::vector<Case> cases = {
        {"missing archive", nullptr, -1, UNZ_BADZIPFILE, {}, {}, {}, {Error(openFailed)}, false},
        {"not a zip",
         [](const std::string& zip) { testsupport::WriteFile(zip, "no zip here"); },
         -1,
         UNZ_BADZIPFILE,
         {},
         {},
         {},
         {Error(openFailed)},
         false},
        {"empty archive", Stored({}), -1, 0, {}, {}, {}, {}},
        {"folders then files, deflated",
         Deflated(
             {{"dir/", ""}, {"dir/sub/", ""}, {"dir/a.txt", "alpha"}, {"dir/sub/b.bin", kBig}}),
         -1,
         0,
         {{"dir/a.txt", "alpha"}, {"dir/sub/b.bin", kBig}},
         {"dir", "dir/sub"},
         {{"dir/", 1}, {"dir/sub/", 1}, {"dir/a.txt", 1}, {"dir/sub/b.bin", 1}},
         {Info(L"创建目录: dir/\n"), Info(L"创建目录: dir/sub/\n"), Info(L"解压文件: dir/a.txt\n"),
          Info(L"解压文件: dir/sub/b.bin\n")}},
        {"no folder entries",
         Stored({File("x/y/z.txt", "z"), File("x/w.txt", "w")}),
         -1,
         0,
         {{"x/y/z.txt", "z"}, {"x/w.txt", "w"}},
         {"x", "x/y"},
         {{"x/y/z.txt", 1}, {"x/w.txt", 1}},
         {Info(L"解压文件: x/y/z.txt\n"), Info(L"解压文件: x/w.txt\n")}},
        {"backslash separators",
         Stored({File("a/b\\c", "c"), File("d\\e\\", ""), File("d\\e\\f.txt", "f")}),
         -1,
         0,
         {{"a/b/c", "c"}, {"d/e/f.txt", "f"}},
         {"a", "a/b", "d", "d/e"},
         {{"a/b\\c", 1}, {"d\\e\\", 1}, {"d\\e\\f.txt", 1}},
         {Info(L"解压文件: a/b\\c\n"), Info(L"创建目录: d\\e\\\n"),
          Info(L"解压文件: d\\e\\f.txt\n")}},
        {"stopped at the first of three",
         Stored({File("1.txt", "1"), File("2.txt", "2"), File("3.txt", "3")}),
         0,
         -1,
         {{"1.txt", "1"}},
         {},
         {{"1.txt", 1}},
         {Info(L"解压文件: 1.txt\n"), Warn(L"解压操作被用户取消。\n")}},
        {"stopped at the last of three",
         Stored({File("1.txt", "1"), File("2.txt", "2"), File("3.txt", "3")}),
         2,
         0,
         {{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}},
         {},
         {{"1.txt", 1}, {"2.txt", 1}, {"3.txt", 1}},
         {Info(L"解压文件: 1.txt\n"), Info(L"解压文件: 2.txt\n"), Info(L"解压文件: 3.txt\n")}},
        {"bad checksum",
         Stored({badCrc, File("two.txt", "2")}),
         -1,
         UNZ_CRCERROR,
         {{"one.txt", "checked data"}},
         {},
         {{"one.txt", 1}},
         {Info(L"解压文件: one.txt\n"), Error(L"关闭文件 one.txt 失败！\n")}},
        // minizip reports the short read as its I/O error -1, which must not read as a stop.
        {"entry data cut short",
         Stored({truncated}),
         -1,
         UNZ_INTERNALERROR,
         {{"big.bin", ""}},
         {},
         {{"big.bin", 0}},
         {Info(L"解压文件: big.bin\n"), Warn(L"解压文件 big.bin 失败。\n")}},
        {"output file cannot be created",
         Stored({File("a", "file"), File("a/b.txt", "x")}),
         -1,
         UNZ_INTERNALERROR,
         {{"a", "file"}},
         {},
         {{"a", 1}, {"a/b.txt", 0}},
         {Info(L"解压文件: a\n"), Warn(L"写入文件a/b.txt失败！\n")}},
        // A folder entry where a file already is: nothing is made, and the log says so.
        {"folder entry over a file",
         Stored({File("a", "file"), File("a/", ""), File("a/b.txt", "x")}),
         -1,
         UNZ_INTERNALERROR,
         {{"a", "file"}},
         {},
         {{"a", 1}, {"a/", 0}},
         {Info(L"解压文件: a\n"), Warn(L"创建目录a/失败！已有同名的文件。\n")}},
        // Names of different bytes that decode to one name: refused at the second.
        {"invalid GBK bytes decode to one name",
         Stored({File("\xFF.txt", "one"), File("\xFE.txt", "two")}),
         -1,
         UNZ_BADZIPFILE,
         {{"\xEF\xBF\xBD.txt", "one"}},
         {},
         {{"\xFF.txt", 1}, {"\xFE.txt", 0}},
         {Info(L"解压文件: \uFFFD.txt\n"),
          Error(L"压缩包内的两个文件解压后同名，拒绝解压: \uFFFD.txt 与 \uFFFD.txt\n")}},
        {"GBK and UTF-8 spellings of one name",
         Stored({File(gbkName, "gbk"), utf8Twin}),
         -1,
         UNZ_BADZIPFILE,
         {{"\xE4\xB8\xAD.txt", "gbk"}},
         {},
         {{gbkName, 1}, {utf8Twin.name, 0}},
         {Info(L"解压文件: 中.txt\n"),
          Error(L"压缩包内的两个文件解压后同名，拒绝解压: 中.txt 与 中.txt\n")}},
        {"one name with and without ./",
         Stored({File("d/x.txt", "1"), File("./d//x.txt", "2")}),
         -1,
         UNZ_BADZIPFILE,
         {{"d/x.txt", "1"}},
         {"d"},
         {{"d/x.txt", 1}, {"./d//x.txt", 0}},
         {Info(L"解压文件: d/x.txt\n"),
          Error(L"压缩包内的两个文件解压后同名，拒绝解压: d/x.txt 与 ./d//x.txt\n")}},
        {"name of 259 bytes",
         Stored({File(name259, "long")}),
         -1,
         0,
         {{name259, "long"}},
         {"d", "d/" + std::string(125, 'n')},
         {{name259, 1}},
         {Info(L"解压文件: " + Utf8ToWide(name259) + L"\n")}},
        {"name of 260 bytes",
         Stored({File("ok.txt", "fine"), File(name260, "long")}),
         -1,
         UNZ_BADZIPFILE,
         {{"ok.txt", "fine"}},
         {},
         {{"ok.txt", 1}},
         {Info(L"解压文件: ok.txt\n"), Error(L"压缩包内的文件名过长（260 字节），拒绝解压。\n")}},
        {"GBK name",
         Stored({gbk}),
         -1,
         0,
         {{"\xE6\x95\xB0\xE6\x8D\xAE/\xE8\xAA\xA0", "gbk"}},  // 数据/誠 in UTF-8
         {"\xE6\x95\xB0\xE6\x8D\xAE"},
         {{gbk.name, 1}},
         {Info(L"解压文件: 数据/誠\n")}},
        {"UTF-8 flagged name",
         Stored({utf8}),
         -1,
         0,
         {{kUtf8Path, "utf8"}},
         {"\xE4\xB8\xAD\xE6\x96\x87"},
         {{kUtf8Path, 1}},
         {Info(L"解压文件: 中文/升级.txt\n")}},
        {"UTF-8 name without the flag",
         Stored({unflagged}),
         -1,
         0,
         {{kUtf8Path, "unflagged"}},
         {"\xE4\xB8\xAD\xE6\x96\x87"},
         {{kUtf8Path, 1}},
         {Info(L"解压文件: 中文/升级.txt\n")}},
        {"Unicode-path field",
         Stored({fieldOk}),
         -1,
         0,
         {{"\xE4\xB8\xAD-unicode.txt", "field"}},
         {},
         {{gbkName, 1}},
         {Info(L"解压文件: 中-unicode.txt\n")}},
        {"Unicode-path field of another name",
         Stored({fieldStale}),
         -1,
         0,
         {{"\xE4\xB8\xAD.txt", "field"}},
         {},
         {{gbkName, 1}},
         {Info(L"解压文件: 中.txt\n")}},
    };
    // Each refused name follows ok.txt, which shows extraction halts at the bad entry rather than
    // before the archive is read. The rows cover parent segments with either separator, a trailing
    // "..", absolute names with '/' and '\', and drive letters with and without a separator.
    cases.push_back(Refused("parent segment", "../evil.txt", L"../evil.txt"));
    cases.push_back(Refused("parent segment deeper down", "a/../../evil.txt", L"a/../../evil.txt"));
    cases.push_back(Refused("parent segment with backslashes", "..\\evil.txt", L"..\\evil.txt"));
    cases.push_back(Refused("parent folder entry", "../", L"../"));
    cases.push_back(Refused("name ending in ..", "safe/..", L"safe/.."));
    // "{tmp}" becomes the test's folder, so a file that escaped would land beside the archive and
    // show up in Tree.
    cases.push_back(Refused("absolute name", "{tmp}/abs.txt", L"{tmp}/abs.txt"));
    cases.push_back(Refused("absolute name with backslash", "\\evil.txt", L"\\evil.txt"));
    cases.push_back(Refused("drive letter", "C:\\evil.txt", L"C:\\evil.txt"));
    cases.push_back(Refused("drive-relative name", "c:evil.txt", L"c:evil.txt"));
    // An empty name is refused the same way.
    cases.push_back(Refused("empty name", "", L""));
    return cases;
}

// On the calling thread alone, and on workers with entries in pieces: the same results,
// log lines in entry order, and after a stop or a failure nothing of the entries after it.
struct Mode {
    const char* title;
    // Passed as UnzipFile's last argument; title only labels the trace.
    UnzipLimits limits;
};

// Four worker threads with parallelFrom 0; the two sizes are passed through as given.
UnzipLimits Parallel(size_t bytesInFlight, size_t wholeEntryMax) {
    UnzipLimits l;
    l.threads = 4;
    l.parallelFrom = 0;
    l.bytesInFlight = bytesInFlight;
    l.wholeEntryMax = wholeEntryMax;
    return l;
}

// Three runs: a single thread; workers with 64 MiB and 32 MiB limits (size_t{64} << 20 is 67108864
// bytes); and workers limited to 100000 and 20000 bytes, below the size of the 50000-byte kBig
// entry.
const Mode kModes[] = {
    {"calling thread",
     [] {
         // Only threads is set; every other limit keeps UnzipLimits' default.
         UnzipLimits l;
         l.threads = 1;
         return l;
     }()},
    {"workers", Parallel(size_t{64} << 20, size_t{32} << 20)},
    {"workers, entries in pieces", Parallel(100000, 20000)},
};

// Runs every case under every mode in a fresh temporary folder. One LogCapture spans all runs, and
// each run's Take() must return exactly that case's log.
TEST(UnzipFile, ExtractsArchivesAsTheTableSays) {
    LogCapture capture;
    for (const Mode& mode : kModes)
        for (Case c : Cases()) {
            SCOPED_TRACE(std::string(mode.title) + ": " + c.title);
            testsupport::TempDir tmp;
            const std::string zip = tmp / "pkg.zip";
            const std::string out = tmp / "out";
            // Names that carry the test's own folder (absolute entry names).
            for (Call& call : c.calls) call.name = Replace(call.name, "{tmp}", tmp.path());
            // The placeholders are replaced in UTF-8 and converted back, because Replace works on
            // std::string.
            for (LogLine& line : c.log)
                line.text = Utf8ToWide(
                    Replace(Replace(WideToUtf8(line.text), "{tmp}", tmp.path()), "{zip}", zip));
            // Without make the archive path stays absent, for the missing-archive row.
            if (c.make) c.make(zip);

            Recorder rec;
            rec.stopAt = c.stopAt;
            const int result =
                UnzipFile(Utf8ToWide(zip), Utf8ToWide(out), OnEntry, &rec, mode.limits);

            EXPECT_EQ(result, c.result);
            EXPECT_EQ(rec.calls, c.calls);
            EXPECT_FALSE(rec.badArguments);
            // Take() also drains this run's lines, so nothing left over reaches the next case.
            EXPECT_EQ(capture.Take(), c.log);

            // Exactly the expected files and folders exist, inside the destination only.
            std::set<std::string> expected;
            // Every path under tmp must be accounted for: the archive, the destination, and each
            // expected file and folder. Anything extra, including a file written outside out,
            // fails the set comparison.
            if (c.make) expected.insert("pkg.zip");
            if (c.destMade) expected.insert("out/");
            for (const auto& [name, data] : c.files) {
                expected.insert("out/" + name);
                EXPECT_EQ(testsupport::ReadFile(out + "/" + name), data) << name;
            }
            for (const std::string& folder : c.folders) expected.insert("out/" + folder + "/");
            EXPECT_EQ(Tree(tmp.path()), expected);
        }
}

// The umask for a scope.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back, so later tests see the
    // process umask unchanged.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// lstat reports a symbolic link's own mode instead of its target's. 07777 keeps the permission,
// setuid, setgid and sticky bits; a missing path gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// Programs in a package made on Unix stay executable; setuid and setgid never come along.
// Bits come only from regular-file entries, and the umask applies to them as to any file
// this process makes. A symbolic link is never made: the entry is skipped with a Warn line.
TEST(UnzipFile, AppliesUnixPermissionBits) {
    // Worked with umask 022: 0755 stays 0755, and 06755 loses setuid and setgid to become 0755.
    // 0666 becomes 0644, while the entry without a file type and the DOS entry get 0644 like any
    // new file. With 027, 0755 becomes 0750 and 0666 becomes 0640; 0600 stays in both.
    LogCapture capture;
    ZipEntry tool = File("bin/tool", "#!/bin/sh\n");
    tool.UnixMode(0100755);
    ZipEntry suid = File("bin/suid", "x");
    suid.UnixMode(0106755);
    ZipEntry secret = File("secret.txt", "x");
    secret.UnixMode(0100600);
    ZipEntry shared = File("shared.txt", "x");
    shared.UnixMode(0100666);
    ZipEntry link = File("bin/link", "tool");
    link.UnixMode(0120777);
    ZipEntry untyped = File("untyped.txt", "x");  // bits without a file type
    untyped.UnixMode(0777);
    ZipEntry dos = File("plain.txt", "x");
    dos.externalAttr = 0x20 | (0100755u << 16);  // mode bits from a DOS entry are not read
    struct Expected {
        mode_t umask;
        std::map<std::string, unsigned> modes;
    };
    for (const Expected& x : {Expected{022,
                                       {{"bin/tool", 0755},
                                        {"bin/suid", 0755},
                                        {"secret.txt", 0600},
                                        {"shared.txt", 0644},
                                        {"untyped.txt", 0644},
                                        {"plain.txt", 0644}}},
                              Expected{027,
                                       {{"bin/tool", 0750},
                                        {"bin/suid", 0750},
                                        {"secret.txt", 0600},
                                        {"shared.txt", 0640},
                                        {"untyped.txt", 0640},
                                        {"plain.txt", 0640}}}}) {
        SCOPED_TRACE(x.umask);
        for (const Mode& run : kModes) {
            SCOPED_TRACE(run.title);
            testsupport::TempDir tmp;
            Stored({tool, suid, secret, shared, link, untyped, dos})(tmp / "pkg.zip");
            // A file already there takes the entry's bits as well.
            ASSERT_EQ(mkdir((tmp / "out").c_str(), 0700), 0);
            testsupport::WriteFile(tmp / "out/shared.txt", "old");
            ASSERT_EQ(chmod((tmp / "out/shared.txt").c_str(), 0600), 0);
            // Set after the preparation, so only files made by UnzipFile feel this umask.
            ScopedUmask umask(x.umask);
            Recorder rec;
            ASSERT_EQ(UnzipFile(Utf8ToWide(tmp / "pkg.zip"), Utf8ToWide(tmp / "out"), OnEntry, &rec,
                                run.limits),
                      0);
            for (const auto& [name, mode] : x.modes)
                EXPECT_EQ(ModeOf(tmp / ("out/" + name)), mode) << name;
            EXPECT_FALSE(testsupport::Exists(tmp / "out/bin/link"));
            // The link is the fifth entry, hence index 4. It still gets a callback with done 1,
            // and its line is a Warn in place of the usual Info, among seven lines in all, one per
            // entry.
            EXPECT_EQ(rec.calls[4], (Call{"bin/link", 1}));
            const std::vector<LogLine> log = capture.Take();
            ASSERT_EQ(log.size(), 7u);
            EXPECT_EQ(log[4], Warn(L"跳过符号链接（不会创建链接）: bin/link\n"));
        }
    }
}

// A program for the shell, or false when it is not installed.
bool Have(const char* program) {
    // `command -v` succeeds only when the shell finds the program. Any nonzero status from system,
    // including a failure to start the shell, counts as absent.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Packages made by the real tools from a tree with a program, a private file and a link to
// the program: the link is neither made nor written as a file, the bits arrive less the umask.
TEST(UnzipFile, PackagesOfRealToolsKeepModesAndMakeNoLinks) {
    LogCapture capture;
    testsupport::TempDir tmp;
    // The tree holds run.sh with 0775, private.txt with 0600, and a link to run.sh. Under umask
    // 002 both modes are expected unchanged.
    ASSERT_EQ(mkdir((tmp / "tree").c_str(), 0755), 0);
    testsupport::WriteFile(tmp / "tree/run.sh", "#!/bin/sh\n");
    testsupport::WriteFile(tmp / "tree/private.txt", "p");
    ASSERT_EQ(chmod((tmp / "tree/run.sh").c_str(), 0775), 0);
    ASSERT_EQ(chmod((tmp / "tree/private.txt").c_str(), 0600), 0);
    ASSERT_EQ(symlink("run.sh", (tmp / "tree/link").c_str()), 0);
    std::vector<std::string> zips;
    if (Have("zip")) {
        // -y stores the symbolic link as a link entry, not as a copy of the file it points to.
        ASSERT_EQ(std::system(("cd " + tmp.path() + " && zip -q -y -r zip-y.zip tree").c_str()), 0);
        zips.push_back("zip-y.zip");
    }
    if (Have("/usr/bin/python3")) {
        // The link entry is written by hand: external_attr carries a link file type in its high
        // bits, and the content is the target path.
        const std::string script =
            "import os, stat, sys, zipfile\n"
            "os.chdir(sys.argv[1])\n"
            "with zipfile.ZipFile('python.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.write('tree/run.sh')\n"
            "    z.write('tree/private.txt')\n"
            "    i = zipfile.ZipInfo('tree/link')\n"
            "    i.create_system = 3\n"
            "    i.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
            "    z.writestr(i, os.readlink('tree/link'))\n";
        testsupport::WriteFile(tmp / "make.py", script);
        ASSERT_EQ(std::system(("/usr/bin/python3 " + tmp / "make.py" + " " + tmp.path()).c_str()),
                  0);
        zips.push_back("python.zip");
    }
    // Skips only when neither tool produced an archive.
    if (zips.empty()) GTEST_SKIP() << "neither zip nor python3";
    for (const std::string& zip : zips) {
        SCOPED_TRACE(zip);
        ScopedUmask umask(002);
        const std::string out = tmp / ("out-" + zip);
        // No callback, no user pointer and default limits.
        ASSERT_EQ(UnzipFile(Utf8ToWide(tmp / zip), Utf8ToWide(out), nullptr, nullptr), 0);
        EXPECT_EQ(ModeOf(out + "/tree/run.sh"), 0775u);
        EXPECT_EQ(ModeOf(out + "/tree/private.txt"), 0600u);
        EXPECT_EQ(testsupport::ReadFile(out + "/tree/run.sh"), "#!/bin/sh\n");
        EXPECT_FALSE(testsupport::Exists(out + "/tree/link"));
        bool warned = false;
        // The warning is searched among all lines rather than at a fixed position, because the
        // tools choose the entry order.
        for (const LogLine& line : capture.Take())
            warned |= line == Warn(L"跳过符号链接（不会创建链接）: tree/link\n");
        EXPECT_TRUE(warned);
    }
}

// Zip64 records (the end record and the sizes of each entry) and data descriptors, as
// Python's zipfile writes them to a stream that cannot seek back; also after a stub.
TEST(UnzipFile, ReadsZip64AndDataDescriptors) {
    if (!Have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    LogCapture capture;
    testsupport::TempDir tmp;
    // Lowering ZIP64_LIMIT and ZIP_FILECOUNT_LIMIT makes zipfile write zip64 records even for
    // these small entries. The Stream wrapper offers no seek, so zipfile writes a data descriptor
    // after each entry's data.
    const std::string script =
        "import io, sys, zipfile\n"
        "zipfile.ZIP64_LIMIT = 16\n"
        "zipfile.ZIP_FILECOUNT_LIMIT = 1\n"
        "class Stream(io.RawIOBase):\n"
        "    def __init__(s, f): s.f = f\n"
        "    def writable(s): return True\n"
        "    def write(s, b): return s.f.write(b)\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    with zipfile.ZipFile(Stream(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "        z.writestr('a/text.txt', b'zip64 ' * 1000)\n"
        "        z.writestr('a/stored.bin', bytes(range(256)) * 4,\n"
        "                   compress_type=zipfile.ZIP_STORED)\n";
    testsupport::WriteFile(tmp / "make.py", script);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + tmp / "make.py" + " " + tmp / "pkg.zip").c_str()),
              0);
    std::string bytes;
    // 0 to 255 four times, 1024 bytes, matching the stored entry; text below is "zip64 " 1000
    // times, 6000 bytes.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "zip64 ";
    // The same behind a self-extractor's stub, which moves every record from its offset.
    testsupport::WriteFile(tmp / "stub.zip",
                           std::string(1000, 'x') + testsupport::ReadFile(tmp / "pkg.zip"));
    for (const std::string zip : {"pkg.zip", "stub.zip"}) {
        for (const Mode& run : kModes) {
            SCOPED_TRACE(zip + ", " + run.title);
            // &run - kModes is the mode's index, 0 to 2, so each run extracts into its own folder.
            const std::string out = tmp / (zip + "-out-" + std::to_string(&run - kModes));
            ASSERT_EQ(
                UnzipFile(Utf8ToWide(tmp / zip), Utf8ToWide(out), nullptr, nullptr, run.limits), 0);
            EXPECT_EQ(testsupport::ReadFile(out + "/a/text.txt"), text);
            EXPECT_EQ(testsupport::ReadFile(out + "/a/stored.bin"), bytes);
        }
    }
}

// Which bytes a name is read from: the UTF-8 flag and the Unicode-path field hold for every
// entry; well-formed UTF-8 is guessed only for entries made on Unix (Info-ZIP's zip); the
// rest is GBK. Many GBK names are well-formed UTF-8 too (图片 reads as ͼƬ).
TEST(UnzipFile, DecodesNamesByFlagFieldAndMaker) {
    LogCapture capture;
    const std::string picturesGbk = "\xCD\xBC\xC6\xAC";  // 图片, also UTF-8 for ͼƬ
    const std::string systemGbk = "\xCF\xB5\xCD\xB3";    // 系统, also UTF-8 for ϵͳ
    // The three values differ in the high byte. Only kUnix rows also get a regular-file mode in
    // externalAttr below.
    constexpr uint16_t kDos = 20, kNtfs = (11 << 8) | 20, kUnix = (3 << 8) | 30;
    struct Row {
        const char* title;
        std::string stored;
        uint16_t madeBy;
        uint16_t flags;
        std::wstring expected;
    };
    // The picture bytes read as GBK from Windows and NTFS hosts, but as UTF-8 from Unix or when
    // flagged. Bytes that are not valid UTF-8 fall back to GBK even from Unix.
    const Row rows[] = {
        {"GBK from Windows", picturesGbk + ".txt", kDos, 0, L"图片.txt"},
        {"GBK from an NTFS host", systemGbk + "/" + picturesGbk, kNtfs, 0, L"系统/图片"},
        {"the same bytes from Unix", picturesGbk + ".txt", kUnix, 0, L"ͼƬ.txt"},
        {"flagged UTF-8 from Windows", picturesGbk + ".txt", kDos, testsupport::kZipUtf8Flag,
         L"ͼƬ.txt"},
        {"not UTF-8 from Unix", "\xD6\xD0.txt", kUnix, 0, L"中.txt"},
        {"UTF-8 from Unix", "\xE5\x9B\xBE\xE7\x89\x87.txt", kUnix, 0, L"图片.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        testsupport::TempDir tmp;
        ZipEntry e = File(row.stored, "data");
        e.madeBy = row.madeBy;
        if (row.madeBy == kUnix) e.externalAttr = 0100644u << 16;
        e.flags = row.flags;
        Stored({e})(tmp / "pkg.zip");
        ASSERT_EQ(UnzipFile(Utf8ToWide(tmp / "pkg.zip"), Utf8ToWide(tmp / "out"), nullptr, nullptr),
                  0);
        EXPECT_EQ(testsupport::ReadFile(tmp / ("out/" + WideToUtf8(row.expected))), "data");
        // Each row logs exactly one Info line, naming the decoded file.
        EXPECT_EQ(capture.Take(),
                  (std::vector<LogLine>{Info(L"解压文件: " + row.expected + L"\n")}));
    }
}

// With a null callback and user pointer, extraction still completes and writes every file.
TEST(UnzipFile, RunsWithoutCallback) {
    LogCapture capture;
    testsupport::TempDir tmp;
    Stored({File("a/1.txt", "1"), File("a/2.txt", "2")})(tmp / "pkg.zip");
    EXPECT_EQ(UnzipFile(Utf8ToWide(tmp / "pkg.zip"), Utf8ToWide(tmp / "out"), nullptr, nullptr), 0);
    EXPECT_EQ(testsupport::ReadFile(tmp / "out/a/1.txt"), "1");
    EXPECT_EQ(testsupport::ReadFile(tmp / "out/a/2.txt"), "2");
}

// A full disk, whether the bytes fail in a block write or when the file is closed, fails
// the entry as a write failure and never as a stop by the user.
TEST(UnzipFile, FailedWritesFailTheEntry) {
    // Writes to /dev/full fail for lack of space, which stands in for a full disk.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    LogCapture capture;
    for (const Mode& run : kModes)
        for (size_t size : {size_t{100}, size_t{40000}}) {
            SCOPED_TRACE(std::string(run.title) + ", " + std::to_string(size));
            testsupport::TempDir tmp;
            Stored({File("full.bin", Pattern(size, 1)), File("next.txt", "n")})(tmp / "pkg.zip");
            ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
            // out/full.bin already exists as a link to /dev/full, and the expected Warn shows the
            // entry's bytes go through it.
            ASSERT_EQ(symlink("/dev/full", (tmp / "out/full.bin").c_str()), 0);
            Recorder rec;
            EXPECT_EQ(UnzipFile(Utf8ToWide(tmp / "pkg.zip"), Utf8ToWide(tmp / "out"), OnEntry, &rec,
                                run.limits),
                      UNZ_INTERNALERROR);
            // done 0 for the failed entry and UNZ_INTERNALERROR as the result rather than a user
            // stop's -1. next.txt is never extracted.
            EXPECT_EQ(rec.calls, (std::vector<Call>{{"full.bin", 0}}));
            EXPECT_EQ(capture.Take(),
                      (std::vector<LogLine>{Info(L"解压文件: full.bin\n"),
                                            Warn(L"解压文件 full.bin 时写入新文件失败。\n")}));
            EXPECT_FALSE(std::filesystem::exists(tmp / "out/next.txt"));
        }
}

// timegm reads the fields as UTC whatever TZ says, so expectations do not move with ScopedTz.
time_t Utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// The entry's DOS time is local time: 2020-01-02 03:04:06 there.
TEST(UnzipFile, FilesCarryTheEntryTimeAsLocalTime) {
    LogCapture capture;
    struct Zone {
        const char* tz;
        time_t expected;
    };
    // In "CST-8" local time is UTC+8, so 2020-01-02 03:04:06 there is 2020-01-01 19:04:06 UTC. In
    // "EST+5" the same wall clock is 08:04:06 UTC on January 2.
    for (const Zone& z :
         {Zone{"CST-8", Utc(2020, 1, 1, 19, 4, 6)}, Zone{"EST+5", Utc(2020, 1, 2, 8, 4, 6)}}) {
        SCOPED_TRACE(z.tz);
        testsupport::ScopedTz tz(z.tz);
        testsupport::TempDir tmp;
        ZipEntry odd = File("odd.txt", "o");
        // A DOS time holds seconds in steps of two, so 59 comes back as 58.
        odd.dosTime = testsupport::DosTime(23, 59, 59);  // stored as 58 seconds
        odd.dosDate = testsupport::DosDate(2031, 12, 31);
        Stored({File("stored.txt", "s"), odd})(tmp / "a.zip");
        Deflated({{"deflated.txt", "d"}})(tmp / "b.zip");
        // Both archives go into the same destination. stored.txt is expected at the same instant
        // as the deflated entry.
        ASSERT_EQ(UnzipFile(Utf8ToWide(tmp / "a.zip"), Utf8ToWide(tmp / "out"), nullptr, nullptr),
                  0);
        ASSERT_EQ(UnzipFile(Utf8ToWide(tmp / "b.zip"), Utf8ToWide(tmp / "out"), nullptr, nullptr),
                  0);
        struct stat st;
        ASSERT_EQ(stat((tmp / "out/stored.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, z.expected);
        ASSERT_EQ(stat((tmp / "out/deflated.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, z.expected);
        ASSERT_EQ(stat((tmp / "out/odd.txt").c_str(), &st), 0);
        // The zone offset (z.expected minus the same wall clock read as UTC) is added to odd's
        // time read as UTC. For CST-8 that offset is -8 hours, giving 2031-12-31 15:59:58 UTC.
        EXPECT_EQ(st.st_mtime,
                  Utc(2031, 12, 31, 23, 59, 58) + (z.expected - Utc(2020, 1, 2, 3, 4, 6)));
    }
}

// Times as Info-ZIP's unzip gives them to the same package made by Info-ZIP's zip: the
// extended timestamp to the second where zip wrote one (-X leaves it out, and the DOS time's
// two seconds apply), and folders keep their entry's time after their files were written.
TEST(UnzipFile, TimesMatchInfoZipUnzip) {
    if (!Have("zip") || !Have("unzip")) GTEST_SKIP() << "no Info-ZIP zip and unzip";
    testsupport::TempDir tmp;
    // Folders come after everything inside them, because writing a file changes its folder's
    // mtime; setting the folder last keeps the time given here. Several of these seconds are odd,
    // which a DOS time cannot hold.
    const std::vector<std::pair<std::string, time_t>> tree = {
        {"tree/a.txt", Utc(2021, 3, 4, 5, 6, 7)},
        {"tree/sub/b.txt", Utc(2022, 8, 9, 10, 11, 13)},
        {"tree/sub/deeper/c.txt", Utc(2019, 1, 1, 0, 0, 1)},
        {"tree/sub/deeper", Utc(2018, 5, 6, 7, 8, 9)},
        {"tree/sub", Utc(2017, 2, 3, 4, 5, 11)},
        {"tree", Utc(2016, 7, 8, 9, 10, 15)},
    };
    ASSERT_EQ(mkdir((tmp / "tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "tree/sub/deeper").c_str(), 0755), 0);
    for (const auto& [path, when] : tree) {
        if (path.find(".txt") != std::string::npos) testsupport::WriteFile(tmp / path, path);
        // Access and modification time are both set to when, with no nanoseconds.
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tmp / path).c_str(), times, 0), 0);
    }
    // "-r" keeps zip's extended timestamp; "-r -X" leaves it out, so only the DOS time remains.
    for (const char* options : {"-r", "-r -X"}) {
        SCOPED_TRACE(options);
        // The option text, spaces included, becomes part of the file names, which the shell
        // commands wrap in single quotes.
        const std::string zip = tmp / (std::string("p") + options + ".zip");
        const std::string theirs = tmp / (std::string("unzip") + options);
        const std::string ours = tmp / (std::string("ours") + options);
        ASSERT_EQ(
            std::system(
                ("cd " + tmp.path() + " && zip -q " + options + " '" + zip + "' tree").c_str()),
            0);
        ASSERT_EQ(std::system(("unzip -q '" + zip + "' -d '" + theirs + "'").c_str()), 0);
        ASSERT_EQ(UnzipFile(Utf8ToWide(zip), Utf8ToWide(ours), nullptr, nullptr), 0);
        for (const auto& [path, when] : tree) {
            SCOPED_TRACE(path);
            struct stat mine, unzip;
            ASSERT_EQ(stat((ours + "/" + path).c_str(), &mine), 0);
            ASSERT_EQ(stat((theirs + "/" + path).c_str(), &unzip), 0);
            // Both option sets must agree with unzip. Only when the timestamp is present must the
            // time also equal exactly the one set above.
            EXPECT_EQ(mine.st_mtime, unzip.st_mtime);
            if (std::string(options) == "-r") {
                EXPECT_EQ(mine.st_mtime, when);
            }
        }
    }
}

}  // namespace
