#pragma once
// Well-known folders, as UTF-8 paths without a trailing "/".
#include <string>

namespace platform {

// The user's documents folder: $XDG_DOCUMENTS_DIR, else $HOME/Documents
// (empty when neither is known).
std::string DocumentsDir();

// The temporary folder: $temp, else $TMPDIR, else /tmp.
std::string TempDir();

// The running program's path (/proc/self/exe) and its folder.
std::string ProgramPath();
std::string ProgramDir();

// Tests stand the program somewhere else; an empty path restores the real one.
void SetProgramPathOverride(const std::string& path);

// dlopen of library `file` (a file name) from the running program's folder, and from nowhere
// else: no folder of a build tree or the current folder. Null when it does not load.
void* LoadLibraryBesideProgram(const std::string& file, int dlopenFlags);

}  // namespace platform
