#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "app/crash_dump.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

class BridgeCrashDump : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::kCrashFilterAvailable)
            GTEST_SKIP() << "the sanitizer owns the crash signals";
        struct rlimit core = {0, 0};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
        // The program stands alone in a folder of its own, as an installed copy would.
        testsupport::WriteFile(program, testsupport::ReadFile(BRIDGE_CRASH_CHILD));
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }

    // Runs the program, crashes it with `sig` once ready; returns its standard output.
    std::string Crash(const std::string& mode, int sig) {
        testsupport::ChildProcess child(mode.empty() ? std::vector<std::string>{program}
                                                     : std::vector<std::string>{program, mode});
        EXPECT_EQ(child.WaitForLine("ready"), "ready 1");
        child.Signal(sig);
        int status = child.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        return child.output();
    }

    testsupport::TempDir dir;
    std::string program = dir / "Sayloom";
    std::string dump = dir / "Dmp/CrashDumpFile.dmp";
};

TEST_F(BridgeCrashDump, WritesTheDumpBesideTheProgramAndPrintsTheCodeLine) {
    // "glog": a library installs its own failure handler after start-up; the dump still comes.
    for (const std::string mode : {"", "glog"}) {
        SCOPED_TRACE(mode);
        unlink(dump.c_str());
        EXPECT_EQ(Crash(mode, SIGSEGV), "ready 1\ncode 11 0");
        const std::string text = testsupport::ReadFile(dump);
        EXPECT_EQ(text.rfind("CrashDump 1\n", 0), 0u);
        EXPECT_NE(text.find("\nsignal 11\n"), std::string::npos);
        EXPECT_NE(text.find(program + "\n"), std::string::npos);  // in the maps
    }
}

TEST_F(BridgeCrashDump, WithoutADumpFolderTheProcessStillEndsWithTheSignal) {
    testsupport::WriteFile(dir / "Dmp", "not a folder");
    EXPECT_EQ(Crash("", SIGABRT), "ready 1\ncode 6 0");
    EXPECT_EQ(testsupport::ReadFile(dir / "Dmp"), "not a folder");
}

}  // namespace
