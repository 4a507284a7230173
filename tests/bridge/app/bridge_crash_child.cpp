// A small program linked like Sayloom that installs the bridge's crash dump as the start-up
// does, prints "ready <lock result>" and waits to be crashed from outside.
// Usage: bridge_crash_child [glog]  ("glog": glog then installs its own failure handler,
// as a library would after start-up)
#include <glog/logging.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/crash_dump.h"

int main(int argc, char** argv) {
    if (!ASR::InstallCrashDump()) return 3;
    const int locked = ASR::LockExceptionFilter();
    if (argc > 1 && std::strcmp(argv[1], "glog") == 0) google::InstallFailureSignalHandler();
    std::printf("ready %d\n", locked);
    std::fflush(stdout);
    for (;;) pause();
}
