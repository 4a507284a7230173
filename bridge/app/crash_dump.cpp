/*
 * Fixes the dump folder and file paths in static buffers at install time, then hands
 * WriteCrashDump to the platform crash filter. The filter prints the signal and code, then creates
 * the folder and writes the dump only when a path was fixed.
 */
#include "app/crash_dump.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/folders.h"
#include "platform/own_files.h"

namespace ASR {

namespace {
// Empty when the program's folder is unknown: then no dump is written.
char g_dumpFolder[PATH_MAX];
// Set only by InstallCrashDump; an empty g_dumpFile means no dump.
char g_dumpFile[PATH_MAX];
}  // namespace

void WriteCrashDump(const platform::CrashInfo& info) {
    platform::CrashLine()
        .Add("code ")
        .AddDecimal(info.signal)
        .Add(" ")
        .AddDecimal(info.code)
        .WriteTo(STDOUT_FILENO);
    if (g_dumpFile[0] == '\0') return;
    // A failure shows when the file cannot be created.
    static_cast<void>(platform::MakeOwnFolder(g_dumpFolder));
    platform::WriteCrashDumpFile(g_dumpFile, info);
}

bool InstallCrashDump() {
    const std::string dir = platform::ProgramDir();
    g_dumpFile[0] = '\0';
    if (!dir.empty()) {
        // A program folder of "/" gives "/Dmp", not "//Dmp".
        const std::string folder = (dir == "/" ? std::string() : dir) + "/Dmp";
        const std::string file = folder + "/CrashDumpFile.dmp";
        // Only the file's length is checked: the folder is a prefix of it, so it fits too. Both
        // copies include the terminating NUL.
        if (file.size() < sizeof g_dumpFile) {
            memcpy(g_dumpFolder, folder.c_str(), folder.size() + 1);
            memcpy(g_dumpFile, file.c_str(), file.size() + 1);
        }
    }
    // The paths are in place before the filter is set, so a crash after this sees the final
    // buffers.
    return platform::SetCrashFilter(WriteCrashDump);
}

int LockExceptionFilter() { return platform::LockCrashFilter() ? 1 : 0; }

}  // namespace ASR
