#pragma once
// The process command line, kept by main for code that asks for it later
// (GetCommandLineW). Arguments are wide; argv bytes are read as UTF-8.
#include <string>
#include <vector>

namespace platform {

void SetCommandLine(int argc, const char* const argv[]);
void SetCommandLine(std::vector<std::wstring> args);
// The arguments, the program first; empty when main never set them.
std::vector<std::wstring> GetCommandLine();

}  // namespace platform
