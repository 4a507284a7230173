#pragma once
// Scratch folders for tests, whole-file reads and writes, and whether a path exists.
#include <string>

namespace testsupport {

// A fresh folder under the system temporary folder, removed with its contents
// (never following symbolic links) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Whether anything (a dangling symbolic link too) is at the path.
bool Exists(const std::string& path);

// Copies `program` into `folder` together with the shared libraries beside it ("*.so"), which
// a program built to find its libraries beside itself needs; returns the copy's path.
std::string CopyProgramWithLibraries(const std::string& program, const std::string& folder);

}  // namespace testsupport
