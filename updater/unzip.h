#pragma once
// Unpacking of the update package (a zip archive) into a folder.
#include <minizip/unzip.h>

#include <cstddef>
#include <string>

// Called once per entry on the extracting thread, in the order of the entries. `bRunning`
// starts true; clearing it stops the run before the next entry. `entryName` is the name as
// stored in the archive. `done` is 1 when a folder was handled, a file's data was written
// completely or a symbolic link was skipped, 0 when the entry failed before that. `reserved`
// is always 0.
typedef void (*UnzipCallback)(void* userData, bool* bRunning, const char* entryName,
                              const unz_file_info* info, int done, int reserved);

// How much of the machine one extraction may take. The defaults suit the update procedure.
struct UnzipLimits {
    // Threads that write entries beside the calling thread; 0 takes one per core (at most
    // 8), 1 does everything on the calling thread.
    unsigned threads = 0;
    // Bytes (compressed and uncompressed) of the entries being extracted ahead of the one
    // reported last: bounds the memory and the work a stop leaves to undo.
    size_t bytesInFlight = size_t{64} << 20;
    // An entry larger than this (compressed and uncompressed together) is inflated in pieces
    // rather than in one call.
    size_t wholeEntryMax = size_t{32} << 20;
    // Archives whose files hold fewer bytes are extracted on the calling thread alone.
    size_t parallelFrom = size_t{1} << 20;
};

// Unpacks every entry of `zipPath` below `destDir`. Returns 0 when every entry was
// extracted, -1 when the callback stopped the run, and otherwise a negative minizip code:
// UNZ_BADZIPFILE (-103) for an archive that cannot be opened or read, or an entry name that
// is refused (unsafe or too long); UNZ_INTERNALERROR (-104) when an output file cannot be
// created or written, or the archive ends inside an entry's data; UNZ_CRCERROR (-105) for a
// checksum mismatch; Z_DATA_ERROR (-3) for data that does not inflate to the stored size.
// Files of entries after the one that ended a run early are not left behind.
int UnzipFile(const std::wstring& zipPath, const std::wstring& destDir, UnzipCallback callback,
              void* userData);
int UnzipFile(const std::wstring& zipPath, const std::wstring& destDir, UnzipCallback callback,
              void* userData, const UnzipLimits& limits);
