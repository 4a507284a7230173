/*
 * Tests of the update logger, run against its asynchronous writer: each test makes its own logger,
 * logs from the calling thread, and must wait on a LogCapture sink for the expected count or text
 * before reading entries, files or standard output, since lines reach them only after the writer
 * has handled them. FileText and ExpectedHeader rebuild what a written line should look like: the
 * time, the thread id and the bracketed level name before the text, LF on standard output and CR
 * LF in a UTF-16LE file with a byte-order mark. Destroying the last reference to a logger stops
 * its writer, and several tests rely on that before inspecting output.
 */
#include "updater/update_logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>

#include "log_capture.h"
#include "platform/text.h"
#include "temp_dir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using updatertest::LogCapture;

namespace {

// The file's text after its byte-order mark, as UTF-8 for matching.
std::string FileText(const std::string& path) {
    std::string bytes = ReadFile(path);
    // A file shorter than two bytes or without the FF FE mark yields a marker string, so any later
    // comparison fails visibly instead of matching decoded garbage.
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return "<no BOM>";
    return platform::WideToUtf8(platform::Utf16LeToWide(bytes.substr(2)));
}

std::string ExpectedHeader(const LoggerLogInfo& info) {
    using namespace std::chrono;
    std::time_t t = system_clock::to_time_t(info.localTime);
    std::tm tm{};
    localtime_r(&t, &tm);
    // to_time_t drops the fraction, so the milliseconds come separately from the epoch count:
    // 1700000000123 ms gives 123.
    int ms = static_cast<int>(
        duration_cast<milliseconds>(info.localTime.time_since_epoch()).count() % 1000);
    char buf[100];
    // For 5 January 07:08:09.123 on thread 4242 this gives "01-05 07:08:09.123  4242  [", to which
    // a caller appends the level name, "]  " and the text.
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d.%03d  %d  [", tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                  static_cast<int>(info.threadId));
    return buf;
}

}  // namespace

TEST(UpdateLogger, FormatsWideFormatsIntoTheBuffer) {
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    std::wstring wide = L"宽字符串";
    const wchar_t* pointer = L"指针";
    std::wstring longText(1500, L'x');
    // %s takes a std::wstring as well as a wide pointer, %hd a short, and %5.2f pads 3.14159 to "
    // 3.14".
    logger->LogInfo(L"%s|%s|%d|%hd|%u|%5.2f|%%|%c", wide, pointer, -42, short(7), 3000000000u,
                    3.14159, L'z');
    // 1500 characters come back as 999, so text is cut at the buffer's size rather than rejected.
    logger->LogInfo(L"%s", longText);
    // Percent signs inside an argument are copied verbatim and never read as format directives.
    logger->LogInfo(L"[%s]", L"100% \"%s%d\" from outside");
    // The NUL from %c ends the text, so "b" is lost.
    logger->LogInfo(L"a%cb", L'\0');
    // An unknown directive makes the whole format string come back unformatted.
    logger->LogInfo(L"bad %q format %d", 1);
    logger->LogInfo(L"no arguments");
    ASSERT_TRUE(capture.WaitFor(6));
    EXPECT_THAT(capture.Texts(),
                testing::ElementsAre(L"宽字符串|指针|-42|7|3000000000| 3.14|%|z",
                                     std::wstring(999, L'x'), L"[100% \"%s%d\" from outside]", L"a",
                                     L"bad %q format %d", L"no arguments"));
}

// The queue's entries are reused from one batch to the next: whatever an entry held before,
// short or long, each line carries its own text and nothing of an earlier one.
TEST(UpdateLogger, ReusedEntriesCarryOnlyTheirOwnText) {
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    // The lengths mix empty, short and near-maximum texts so an entry's earlier contents would
    // show if they leaked into a shorter line.
    const size_t lengths[] = {0, 1, 49, 50, 51, 300, 999, 2};
    std::vector<std::wstring> expected;
    for (int round = 0; round < 4; ++round) {
        // Each round starts on entries the previous rounds left behind, in a shifted order.
        for (size_t k = 0; k < std::size(lengths); ++k) {
            // Round 1, k 0 takes lengths[1], one character, filled with 'b'; each round shifts
            // which length lands on which queue slot.
            const size_t length = lengths[(k + round) % std::size(lengths)];
            std::wstring text(length, static_cast<wchar_t>(L'a' + (k + round) % 26));
            logger->LogInfo(L"%s", text);
            expected.push_back(text);
        }
        // Waiting after each round lets the writer finish a batch, so the next round reuses its
        // entries.
        ASSERT_TRUE(capture.WaitFor(expected.size()));
    }
    EXPECT_EQ(capture.Texts(), expected);
}

TEST(UpdateLogger, EntryCarriesLevelThreadAndTimeOfTheCall) {
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    auto before = std::chrono::system_clock::now();
    logger->LogDebug(L"d");
    logger->LogInfo(L"i");
    logger->LogOk(L"o");
    logger->LogWarn(L"w");
    logger->LogError(L"e");
    // A value outside the named levels is kept as it is in the entry.
    logger->Log(static_cast<LogType>(7), L"u");
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(capture.WaitFor(6));
    std::vector<LoggerLogInfo> entries = capture.Entries();
    const LogType expected[] = {LOG_TYPE_DEBUG, LOG_TYPE_INFO,  LOG_TYPE_OK,
                                LOG_TYPE_WARN,  LOG_TYPE_ERROR, static_cast<LogType>(7)};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].type, expected[i]);
        // The thread id is that of the logging caller, not of the writer thread.
        EXPECT_EQ(entries[i].threadId, static_cast<uint32_t>(gettid()));
        // The time is taken at the call, between the two clock readings around it.
        EXPECT_GE(entries[i].localTime, before);
        EXPECT_LE(entries[i].localTime, after);
    }
}

TEST(UpdateLogger, LevelNames) {
    const struct {
        int level;
        const wchar_t* name;
    } cases[] = {{0, L"Debug"}, {1, L"Info "},   {2, L" Ok  "},   {3, L"Warn "},
                 {4, L"Error"}, {5, L"Unknown"}, {-1, L"Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(LogTypeName(static_cast<LogType>(c.level)), c.name) << c.level;
    }
}

TEST(UpdateLogger, LineBeforeTheFileReachesStandardOutputOnly) {
    TempDir dir;
    std::string path = dir / "update.log";
    // Capture begins before the logger exists so every write it makes to standard output is
    // recorded.
    testing::internal::CaptureStdout();
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    logger->LogInfo(L"before %s", L"opening");
    ASSERT_TRUE(capture.WaitFor(1));
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(path)));
    logger->LogWarn(L"after opening 升级");
    ASSERT_TRUE(capture.WaitFor(2));
    std::vector<LoggerLogInfo> entries = capture.Entries();
    logger.reset();  // stops the writer, which flushes standard output
    std::string out = testing::internal::GetCapturedStdout();

    // Both lines go to standard output, but only the second to the file, since the first was
    // logged before the file was open.
    EXPECT_EQ(out, ExpectedHeader(entries[0]) + "Info ]  before opening\n" +
                       ExpectedHeader(entries[1]) + "Warn ]  after opening 升级\n");
    EXPECT_EQ(FileText(path), ExpectedHeader(entries[1]) + "Warn ]  after opening 升级\r\n");
}

TEST(UpdateLogger, FileIsUtf16LeWithBomHeaderAndCrLf) {
    TempDir dir;
    std::string path = dir / "update.log";
    {
        auto logger = std::make_shared<UpdateLogger>();
        ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(path)));
        logger->LogInfo(L"abc");
        // wchar_t holds the whole code point here; the file must carry it as a surrogate pair.
        logger->LogError(L"emoji %s", std::wstring(1, static_cast<wchar_t>(0x1F600)));
        // A line feed inside the text is kept, and CR LF is still added after it.
        logger->LogDebug(L"ends with its own line feed\n");
        logger->Log(static_cast<LogType>(9), L"odd level");
    }
    std::string bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // U+1F600 as the surrogate pair D83D DE00, little-endian.
    EXPECT_NE(bytes.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);
    // Every character is two bytes: "abc" right after the header.
    EXPECT_NE(bytes.find(std::string("a\0b\0c\0\r\0\n\0", 10)), std::string::npos);

    // The regex runs over the UTF-8 form of the file, so the emoji is matched by its UTF-8 bytes.
    std::regex line(
        R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d  \d+  \[Info \]  abc\r\n)"
        R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d  \d+  \[Error\]  emoji \xF0\x9F\x98\x80\r\n)"
        R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d  \d+  \[Debug\]  ends with its own line feed\n\r\n)"
        R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d  \d+  \[Unknown\]  odd level\r\n$)");
    std::string text = FileText(path);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(UpdateLogger, SecondFileTakesOverAndFailedOpenKeepsTheCurrentOne) {
    TempDir dir;
    std::string first = dir / "first.log";
    std::string second = dir / "second.log";
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(first)));
    logger->LogInfo(L"one");
    ASSERT_TRUE(capture.WaitFor(1));
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(second)));
    logger->LogInfo(L"two");
    ASSERT_TRUE(capture.WaitFor(2));
    // The folder "log" is not created for the caller.
    EXPECT_FALSE(logger->OpenLogFile(platform::Utf8ToWide(dir / "missing/x.log")));
    logger->LogInfo(L"three");
    ASSERT_TRUE(capture.WaitFor(3));

    EXPECT_THAT(FileText(first), testing::MatchesRegex(".*one\r\n"));
    EXPECT_THAT(FileText(second), testing::MatchesRegex(".*two\r\n.*three\r\n"));
    // A newly opened file does not receive lines written before it took over.
    EXPECT_EQ(FileText(second).find("one"), std::string::npos);
}

TEST(UpdateLogger, OpeningEmptiesAnExistingFile) {
    TempDir dir;
    std::string path = dir / "update.log";
    testsupport::WriteFile(path, "old content that must go");
    auto logger = std::make_shared<UpdateLogger>();
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(path)));
    // Opening truncates; only the byte-order mark remains.
    EXPECT_EQ(ReadFile(path), "\xFF\xFE");
}

// Log lines hold paths, addresses and server replies: the file is the user's alone whatever the
// umask, a link put at its name is not followed, and a file handed over by descriptor is
// written through that descriptor even when its name has been taken away.
TEST(UpdateLogger, LogFileIsTheUsersAloneAndWrittenThroughItsDescriptor) {
    TempDir dir;
    // With the umask at zero, a 0600 mode can only come from the logger itself; the old mask is
    // restored before the final checks.
    const mode_t oldMask = ::umask(0);
    auto logger = std::make_shared<UpdateLogger>();
    LogCapture capture(logger);
    auto mode = [](const std::string& path) {
        struct stat st;
        // lstat reports the link itself rather than its target, and a missing path gives 0.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    const std::string byName = dir / "by-name.log";
    ASSERT_TRUE(logger->OpenLogFile(platform::Utf8ToWide(byName)));
    EXPECT_EQ(mode(byName), 0600u);

    const std::string target = dir / "target", link = dir / "link.log";
    testsupport::WriteFile(target, "someone else's");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Opening through a symbolic link fails and leaves the target's contents untouched.
    EXPECT_FALSE(logger->OpenLogFile(platform::Utf8ToWide(link)));
    EXPECT_EQ(ReadFile(target), "someone else's");

    const std::string created = dir / "created.log", moved = dir / "moved.log";
    // The test creates the file with 0644; the later 0600 check expects the logger to tighten it.
    const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::rename(created.c_str(), moved.c_str()), 0);
    // A new file now sits at the old name, so writing by name would land here instead of in the
    // moved file.
    testsupport::WriteFile(created, "planted");
    ASSERT_TRUE(logger->UseLogFile(fd));
    logger->LogInfo(L"through the descriptor");
    ASSERT_TRUE(capture.WaitFor(1));
    logger.reset();
    ::umask(oldMask);
    EXPECT_EQ(mode(moved), 0600u);
    EXPECT_THAT(FileText(moved), testing::MatchesRegex(".*through the descriptor\r\n"));
    // The planted file is unchanged, so the line went through the descriptor alone.
    EXPECT_EQ(ReadFile(created), "planted");
}

TEST(UpdateLogger, SinksRunInNameOrderAndAreReplacedAndRemovedByName) {
    auto logger = std::make_shared<UpdateLogger>();
    std::vector<std::string> calls;  // touched by the writer thread only until the wait below
    auto sink = [&calls](std::string tag) {
        return [&calls, tag](std::shared_ptr<const LoggerLogInfo> info) {
            calls.push_back(tag + ":" + platform::WideToUtf8(info->text));
        };
    };
    logger->AddSink(L"B", sink("B"));
    logger->AddSink(L"A", sink("A-old"));
    // A second AddSink under an existing name replaces the earlier sink, so "A-old" is never
    // called.
    logger->AddSink(L"A", sink("A"));
    logger->AddSink(L"C", sink("C"));
    logger->LogInfo(L"1");
    logger->RemoveSink(L"C");  // may run before or after "1" is written
    // Removing a name that is not registered does nothing.
    logger->RemoveSink(L"nothing by this name");
    {
        // The capture sink is named "Z" so it runs after A and B; once it sees "2", both have
        // handled that line.
        LogCapture capture(logger, L"Z");
        logger->LogInfo(L"2");
        ASSERT_TRUE(capture.WaitForText(L"2"));
    }
    // Only the first two and last two calls are fixed, because "C:1" may appear in between.
    std::vector<std::string> firstLine(calls.begin(), calls.begin() + 2);
    EXPECT_THAT(firstLine, testing::ElementsAre("A:1", "B:1"));
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
                testing::ElementsAre("A:2", "B:2"));
    EXPECT_THAT(calls, testing::Not(testing::Contains("A-old:1")));
    EXPECT_THAT(calls, testing::Not(testing::Contains("C:2")));
}

TEST(UpdateLogger, GetLoggerIsOneObject) {
    std::shared_ptr<UpdateLogger> a = GetLogger();
    std::shared_ptr<UpdateLogger> b = GetLogger();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a.get(), b.get());
}

TEST(UpdateLogger, LogFilePathInTheGivenFolder) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    // Each tm field becomes two digits, with tm_mon 0 written as month 01 and the year in full.
    EXPECT_EQ(LogFilePath(L"/home/u/log", tm), L"/home/u/log/ovUpdate_2024-01-05-07-08-09.log");
    // Without a tm the current time is used, so only the shape is checked.
    EXPECT_TRUE(std::regex_match(platform::WideToUtf8(LogFilePath(L"dir")),
                                 std::regex(R"(dir/ovUpdate_\d{4}(-\d\d){5}\.log)")));
}

TEST(UpdateLoggerDeathTest, ClosedStandardOutputDoesNotEndTheProcess) {
    // The threadsafe style runs the death test in a freshly started process, which matters because
    // the logger starts a writer thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Standard output is a pipe with no reader, so every write to it fails; exit code 0 shows the
    // process survives that and the writer still delivers all 100 lines to the sink, while codes 2
    // and 3 mark a failed pipe or missing lines.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(2);
            close(fds[0]);  // nobody will ever read
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
            {
                auto logger = std::make_shared<UpdateLogger>();
                LogCapture capture(logger);
                for (int i = 0; i < 100; ++i) logger->LogInfo(L"line %d", i);
                if (!capture.WaitFor(100)) _exit(3);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}
