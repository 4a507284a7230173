// Crash dumps: a crash on any thread prints "code <signal> <si_code>" on standard output,
// writes "Dmp/CrashDumpFile.dmp" beside the program (the last crash's dump only) and ends
// the process with the signal.
#pragma once

#include "platform/crash_dump.h"

namespace ASR {

// The crash filter. Runs inside the signal handler: only signal-safe calls, so the line
// goes straight to standard output with write() and never through glog or stdio.
void WriteCrashDump(const platform::CrashInfo& info);

// Installs WriteCrashDump for the crash signals. The dump's path is fixed here from the
// program's folder, since the filter may not allocate. False where the filter is left
// out (sanitizer builds) or could not be installed.
bool InstallCrashDump();

// Keeps WriteCrashDump in place: later changes of the crash signals' handlers by any
// library in the process are refused. Non-zero when the refusal is in place.
int LockExceptionFilter();

}  // namespace ASR
