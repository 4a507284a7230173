// Zip extraction of any file. The destination lies deep below a scratch folder, deeper than
// an entry name of at most 259 bytes can climb with "..", so whatever escapes the
// destination still lands inside the scratch folder, where it is seen.
// Properties: nothing appears outside the destination but the archive itself and the
// destination's parent folders, nothing extracted is a symbolic link, and the result is 0
// or a negative failure code that is not the cancel code (-1): the callback never cancels.
#include <ftw.h>
#include <minizip/unzip.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "platform/text.h"
#include "updater/unzip.h"

namespace {

constexpr int kDepth = 96;  // more levels than 259 bytes of "../" can climb

struct Scratch {
    std::string root;
    std::string zip;
    std::string dest;
    std::set<std::string> parents;  // root and every folder from it down to dest's parent
};

const Scratch& GetScratch() {
    static const Scratch scratch = [] {
        Scratch s;
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string root = std::string(base) + "/velmora-fuzz-unzip.XXXXXX";
        FUZZ_CHECK(mkdtemp(root.data()) != nullptr);
        s.root = root;
        s.zip = root + "/package.zip";
        std::string dir = root;
        s.parents.insert(dir);
        for (int i = 0; i < kDepth; ++i) {
            dir += "/d";
            FUZZ_CHECK(mkdir(dir.c_str(), 0777) == 0);
            s.parents.insert(dir);
        }
        s.dest = dir + "/dest";
        static const std::string keep = root;
        atexit([] { std::filesystem::remove_all(keep); });
        return s;
    }();
    return scratch;
}

const Scratch* g_scratch;
const char* g_escaped;

int Visit(const char* path, const struct stat* st, int type, struct FTW*) {
    const Scratch& s = *g_scratch;
    const std::string p = path;
    const bool inDest = p == s.dest || p.compare(0, s.dest.size() + 1, s.dest + "/") == 0;
    if (type == FTW_SL || S_ISLNK(st->st_mode)) {
        g_escaped = "a symbolic link";
        return 1;
    }
    if (inDest || p == s.zip || s.parents.count(p)) return 0;
    std::fprintf(stderr, "outside the destination: %s\n", path);
    g_escaped = "a file outside the destination";
    return 1;
}

int g_entries;

void CountEntry(void*, bool*, const char* name, const unz_file_info* info, int, int reserved) {
    FUZZ_CHECK(name != nullptr && info != nullptr && reserved == 0);
    ++g_entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Scratch& s = GetScratch();
    {
        FILE* f = std::fopen(s.zip.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
        FUZZ_CHECK(std::fclose(f) == 0);
    }
    g_entries = 0;
    // Workers from the first byte and entries in pieces past a few kilobytes, so that every
    // path of the extraction is reached by small inputs.
    UnzipLimits limits;
    limits.threads = 3;
    limits.parallelFrom = 0;
    limits.bytesInFlight = 16384;
    limits.wholeEntryMax = 4096;
    const int result = UnzipFile(platform::Utf8ToWide(s.zip), platform::Utf8ToWide(s.dest),
                                 CountEntry, nullptr, limits);
    FUZZ_CHECK(result == 0 || result < -1);

    g_scratch = &s;
    g_escaped = nullptr;
    nftw(s.root.c_str(), Visit, 16, FTW_PHYS);
    if (g_escaped) std::fprintf(stderr, "extraction left %s\n", g_escaped);
    FUZZ_CHECK(g_escaped == nullptr);

    std::error_code ec;
    std::filesystem::remove_all(s.dest, ec);
    return 0;
}
