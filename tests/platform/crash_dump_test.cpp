/*
 * Tests the crash filter from two sides: CrashLine and WriteCrashDumpFile called directly, and the
 * crash_dump_child program killed by a signal or by its own fault, with its dump parsed back.
 * ParseDump reads the line-based dump into a header count, fields, registers, frame addresses and
 * the maps lines that close the file. InFile and AnyInFile check frame addresses against the
 * executable mappings of one path. The fixture lowers the core limit and resolves the child's
 * path; Crash waits for the child's "ready 1" before signalling it, then checks the exit signal
 * and the dump's pid and signal.
 */
#include "platform/crash_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

// headers counts "CrashDump 1" lines, so a file written twice shows 2.
struct Dump {
    int headers = 0;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> registers;
    std::vector<uintptr_t> frames;
    std::vector<std::string> maps;
};

// Every line after "maps" is kept as it stands. Before it, "register NAME VALUE" and "frame HEX"
// lines have their own parse, any other line containing a space becomes a field keyed by its first
// word, and a line with no space is dropped. For example, "signal 11" gives fields["signal"] =
// "11".
Dump ParseDump(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string line;
    bool inMaps = false;
    while (std::getline(in, line)) {
        if (inMaps) {
            d.maps.push_back(line);
            continue;
        }
        if (line == "CrashDump 1") {
            ++d.headers;
        } else if (line == "maps") {
            inMaps = true;
        } else if (line.rfind("register ", 0) == 0) {
            std::istringstream f(line.substr(9));
            std::string name, value;
            f >> name >> value;
            d.registers[name] = value;
        } else if (line.rfind("frame ", 0) == 0) {
            d.frames.push_back(std::stoull(line.substr(6), nullptr, 16));
        } else if (size_t blank = line.find(' '); blank != std::string::npos) {
            d.fields[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return d;
}

// True when the address lies in an executable mapping of the file.
bool InFile(uintptr_t address, const std::vector<std::string>& maps, const std::string& file) {
    // Each maps line reads "start-end perms offset dev inode path"; a line with no path leaves
    // path empty and never matches, and the hex range excludes its end.
    for (const std::string& line : maps) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, path;
        f >> range >> perms >> offset >> dev >> inode >> path;
        if (path != file || perms.find('x') == std::string::npos) continue;
        size_t dash = range.find('-');
        uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= start && address < end) return true;
    }
    return false;
}

// The dump's form: 16 zero-padded hex digits, so 0x1234 gives "0x0000000000001234".
std::string Hex(uintptr_t value) {
    char text[32];
    snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool AnyInFile(const std::vector<uintptr_t>& frames, const std::vector<std::string>& maps,
               const std::string& file) {
    for (uintptr_t f : frames) {
        if (InFile(f, maps, file)) return true;
    }
    return false;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one past each hit, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// CrashLine keeps at most 256 bytes: 300 'a's are cut to 256, and the 7 added after them is
// dropped as well. AddHex always writes 16 digits, and LONG_MIN must come out exactly as to_string
// gives it.
TEST(CrashLine, FormatsWithoutAllocatingAndDropsWhatDoesNotFit) {
    struct Case {
        platform::CrashLine line;
        std::string expected;
    } cases[] = {
        {platform::CrashLine().AddDecimal(0), "0"},
        {platform::CrashLine().AddDecimal(-11), "-11"},
        {platform::CrashLine().AddDecimal(LONG_MIN), std::to_string(LONG_MIN)},
        {platform::CrashLine().AddDecimal(LONG_MAX), std::to_string(LONG_MAX)},
        {platform::CrashLine().AddHex(0xdeadbeef), "0x00000000deadbeef"},
        {platform::CrashLine().AddHex(UINTPTR_MAX), "0xffffffffffffffff"},
        {platform::CrashLine().Add("code ").AddDecimal(6).Add(" ").AddDecimal(-6), "code 6 -6"},
        {platform::CrashLine().Add(std::string(300, 'a').c_str()).AddDecimal(7),
         std::string(256, 'a')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(c.line.data(), c.line.size()), c.expected);
    }
}

// The writer on its own, outside a handler (so the sanitizer builds check it too).
TEST(WriteCrashDumpFile, WritesTheThreadsStateAndMaps) {
    testsupport::TempDir dir;
    ucontext_t context;
    // getcontext gives the writer this thread's real registers and stack to walk.
    ASSERT_EQ(getcontext(&context), 0);
    platform::CrashInfo info{SIGBUS, 2, reinterpret_cast<const void*>(0x1234), nullptr, &context};
    ASSERT_TRUE(platform::WriteCrashDumpFile((dir / "d.dmp").c_str(), info));
    Dump d = ParseDump(testsupport::ReadFile(dir / "d.dmp"));
    EXPECT_EQ(d.headers, 1);
    EXPECT_EQ(d.fields["signal"], std::to_string(SIGBUS));
    EXPECT_EQ(d.fields["code"], "2");
    EXPECT_EQ(d.fields["address"], Hex(0x1234));
    EXPECT_EQ(d.fields["pid"], std::to_string(getpid()));
    EXPECT_FALSE(d.frames.empty());
    EXPECT_GT(d.maps.size(), 3u);
    // A path in a directory that does not exist makes the writer return false.
    EXPECT_FALSE(platform::WriteCrashDumpFile((dir / "missing/d.dmp").c_str(), info));
}

// A crash dump holds the process's memory layout and registers: the user's alone whatever
// the umask, replaced in place, never written through a link planted at its name.
TEST(WriteCrashDumpFile, TheUsersAlone) {
    testsupport::TempDir dir;
    platform::CrashInfo info{SIGSEGV, 1, nullptr, nullptr, nullptr};
    // With umask 0 nothing masks the mode the writer asks for, so 0600 shows the file is created
    // with that mode explicitly.
    const mode_t umaskBefore = ::umask(0);
    const bool written = platform::WriteCrashDumpFile((dir / "d.dmp").c_str(), info);
    ::umask(umaskBefore);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir / "d.dmp").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    testsupport::WriteFile(dir / "secret", "keep");
    // A symbolic link at the dump's name must be refused rather than followed, and its target
    // keeps its contents.
    ASSERT_EQ(0, ::symlink((dir / "secret").c_str(), (dir / "link.dmp").c_str()));
    EXPECT_FALSE(platform::WriteCrashDumpFile((dir / "link.dmp").c_str(), info));
    EXPECT_EQ("keep", testsupport::ReadFile(dir / "secret"));
}

class CrashDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the filter there is nothing to test, so the whole fixture is skipped.
        if (!platform::kCrashFilterAvailable)
            GTEST_SKIP() << "the sanitizer owns the crash signals";
        // The default actions must not leave core files behind.
        struct rlimit none = {0, 0};
        getrlimit(RLIMIT_CORE, &none);
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
        char resolved[PATH_MAX];
        // The resolved path is the form the maps lines hold, so frames can be matched to the
        // child.
        ASSERT_NE(realpath(CRASH_DUMP_CHILD, resolved), nullptr);
        program = resolved;
    }

    // Runs the child in `mode`; `sig` (when not 0) is sent once it is ready.
    Dump Crash(const std::string& mode, int sig, int expectedSignal, std::string* output) {
        testsupport::ChildProcess child({program, mode, dumpPath});
        // "ready 1" means the filter was installed and locked. A sig of 0 is for modes where the
        // child crashes on its own.
        EXPECT_EQ(child.WaitForLine("ready"), "ready 1");
        const pid_t pid = child.pid();
        if (sig != 0) child.Signal(sig);
        int status = child.Wait();
        EXPECT_TRUE(WIFSIGNALED(status)) << mode << " status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), expectedSignal) << mode;
        }
        *output = child.output();
        Dump d = ParseDump(testsupport::ReadFile(dumpPath));
        EXPECT_EQ(d.headers, 1) << mode;
        EXPECT_EQ(d.fields["pid"], std::to_string(pid));
        EXPECT_EQ(d.fields["signal"], std::to_string(expectedSignal));
        return d;
    }

    testsupport::TempDir dir;
    std::string dumpPath = dir / "CrashDumpFile.dmp";
    std::string program;
};

TEST_F(CrashDumpTest, EachCrashSignalFromOutsideWritesADumpAndEndsWithThatSignal) {
    // One dump file for all: each crash replaces the one before.
    for (int sig : platform::kCrashSignals) {
        SCOPED_TRACE(sig);
        std::string output;
        Dump d = Crash("wait", sig, sig, &output);
        EXPECT_EQ(Count(output, "filter "), 1u);
        EXPECT_EQ(d.fields["code"], "0");  // sent by a process: SI_USER
        EXPECT_EQ(d.fields["address"], Hex(0));
        EXPECT_FALSE(d.fields["thread"].empty());
        ASSERT_FALSE(d.frames.empty());
#if defined(__x86_64__)
        // On x86-64 the dump lists 23 registers, and the first frame is the instruction pointer.
        EXPECT_EQ(d.registers.size(), 23u);
        EXPECT_EQ(d.registers["rip"], Hex(d.frames[0]));
#endif
        // The main thread waits in libc; a frame above that is the program's main.
        EXPECT_TRUE(AnyInFile(d.frames, d.maps, program));
        std::string maps;
        for (const std::string& line : d.maps) maps += line + "\n";
        // Exactly one [stack] mapping, together with a mapping of the child program, must appear
        // in the maps.
        EXPECT_EQ(Count(maps, "[stack]"), 1u);
        EXPECT_NE(maps.find(program), std::string::npos);
    }
}

TEST_F(CrashDumpTest, LibrariesCannotReplaceTheFilterOnceLocked) {
    // The child tries sigaction() as libraries reach it and signal() for every crash
    // signal with a handler that would exit with 42.
    for (int sig : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(sig);
        std::string output;
        Crash("override", sig, sig, &output);
        EXPECT_EQ(Count(output, "filter "), 1u);
        // The library's sigaction call must not fail. A single filter line and death by the
        // signal, rather than exit code 42, show the locked handlers stayed in place.
        EXPECT_EQ(output.find("refused loudly"), std::string::npos);
    }
}

// Five rounds give the race several chances. Both threads fault, yet only one filter line and one
// dump may appear; the faulting thread is not the main thread, so its id differs from the pid.
TEST_F(CrashDumpTest, TwoThreadsCrashingTogetherWriteOneDump) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string output;
        Dump d = Crash("pair", 0, SIGSEGV, &output);
        EXPECT_EQ(Count(output, "filter "), 1u);
        EXPECT_EQ(d.fields["code"], std::to_string(SEGV_MAPERR));
        EXPECT_EQ(d.fields["address"], Hex(0));
        EXPECT_NE(d.fields["thread"], d.fields["pid"]);
        ASSERT_FALSE(d.frames.empty());
        EXPECT_TRUE(InFile(d.frames[0], d.maps, program));  // the faulting load
    }
}

// The filter must run even though the faulting thread has used up its stack, and the first frame
// lies in the child's code.
TEST_F(CrashDumpTest, AStackOverflowStillReachesTheFilter) {
    std::string output;
    Dump d = Crash("overflow", 0, SIGSEGV, &output);
    EXPECT_EQ(Count(output, "filter "), 1u);
    ASSERT_FALSE(d.frames.empty());
    EXPECT_TRUE(InFile(d.frames[0], d.maps, program));
}

}  // namespace
