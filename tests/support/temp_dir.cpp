/*
 * Makes and removes scratch folders for tests, reads and writes whole files, checks whether a path
 * exists, and copies a program together with the shared libraries beside it. TempDir's constructor
 * makes a uniquely named folder under TMPDIR or /tmp. Its destructor walks that folder depth-first
 * with nftw, so children are removed before their parents.
 */
#include "temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
// nftw calls this for each entry. The result of remove is ignored and 0 keeps the walk going, so
// an entry that cannot go does not stop the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}
}  // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the trailing six X's in place,
    // so the template has to be a writable buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    // Unreadable fixtures must not keep the folder alive.
    nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // Streaming the whole buffer keeps binary bytes as they are. A file that cannot be opened
    // gives an empty string rather than an exception.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // This one check catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow a final symbolic link, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string CopyProgramWithLibraries(const std::string& program, const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path from(program);
    // Only regular files with the extension ".so" are copied; a name like libx.so.1 has the
    // extension ".1" and is skipped.
    for (const auto& entry : fs::directory_iterator(from.parent_path())) {
        if (entry.is_regular_file() && entry.path().extension() == ".so")
            fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
    }
    const fs::path copy = fs::path(folder) / from.filename();
    fs::copy_file(from, copy, fs::copy_options::overwrite_existing);
    // Permissions are replaced, not added to, so the copy ends up readable, writable and
    // executable by its owner only.
    fs::permissions(copy, fs::perms::owner_all);
    return copy.string();
}

}  // namespace testsupport
