#pragma once
// Unpacking of the update package (a zip archive) into a folder.
#include <minizip/unzip.h>

#include <string>

// Called once per entry on the extracting thread. `bRunning` starts true; clearing it stops
// the run before the next entry. `entryName` is the name as stored in the archive. `done` is
// 1 when a folder was handled or a file's data was written completely, 0 when the entry
// failed before that. `reserved` is always 0.
typedef void (*UnzipCallback)(void* userData, bool* bRunning, const char* entryName,
                              const unz_file_info* info, int done, int reserved);

// Unpacks every entry of `zipPath` below `destDir`. Returns 0 when every entry was
// extracted, -1 when the callback stopped the run, and otherwise a negative minizip code:
// UNZ_BADZIPFILE (-103) for an archive that cannot be opened or read, or an entry name that
// is refused (unsafe or too long); UNZ_INTERNALERROR (-104) when an output file cannot be
// created or written; UNZ_CRCERROR (-105) for a checksum mismatch.
int UnzipFile(const std::wstring& zipPath, const std::wstring& destDir, UnzipCallback callback,
              void* userData);
