#pragma once
// The installation the updater's model, worker and dialog tests stand in: the client program
// (carrying version 5.1.0.12) in root/install, the documents folder with the client's own
// folder and its "log" folder, a temporary folder, a runtime folder (0700), and the updater itself
// in the installation folder. The variables that lead the updater to these folders are set for the
// fixture's life and put back after it.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/folders.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "version_block.h"

namespace updatertest {

// A client program that runs (and ends at once) and carries the fixed version block.
inline std::string ClientExe() {
    std::string bytes = "#!/bin/sh\nexit 0\n";
    bytes.resize((bytes.size() + 3) / 4 * 4, '#');  // the block sits 4-byte aligned
    bytes += testsupport::VersionBlock(5, 1, 0, 12) + "\n";
    return bytes;
}

class SampleInstallation {
public:
    // `updaterName`: the updater's file name in the installation folder.
    explicit SampleInstallation(const std::string& updaterName = "VelmoraAutoUpdate")
        : install(root / "install"),
          docs(root / "docs"),
          temp(root / "tmp"),
          runtime(root / "run"),
          m_temp("temp", temp),
          m_docs("XDG_DOCUMENTS_DIR", docs),
          m_runtime("XDG_RUNTIME_DIR", runtime) {
        for (const std::string& dir :
             {install, docs, docs + "/Velmora", docs + "/Velmora/log", temp})
            ::mkdir(dir.c_str(), 0755);
        ::mkdir(runtime.c_str(), 0700);
        testsupport::WriteFile(install + "/Velmora.exe", ClientExe());
        ::chmod((install + "/Velmora.exe").c_str(), 0755);
        platform::SetProgramPathOverride(install + "/" + updaterName);
    }
    ~SampleInstallation() { platform::SetProgramPathOverride(""); }
    SampleInstallation(const SampleInstallation&) = delete;
    SampleInstallation& operator=(const SampleInstallation&) = delete;

    // The client's configuration file with these addresses ("" leaves the key out).
    void Configure(const std::string& server, const std::string& download) const {
        std::string ini = "[update]\r\n";
        if (!server.empty()) ini += "ServerHttpUrl=" + server + "\r\n";
        if (!download.empty()) ini += "DownloadUrl=" + download + "\r\n";
        testsupport::WriteFile(docs + "/Velmora/Velmora.ini", ini);
    }
    // The updater's command line after its program name.
    static void SetArgs(std::vector<std::wstring> args) {
        args.insert(args.begin(), L"VelmoraAutoUpdate");
        platform::SetCommandLine(std::move(args));
    }

    testsupport::TempDir root;
    const std::string install, docs, temp, runtime;

private:
    testsupport::ScopedEnv m_temp, m_docs, m_runtime;
};

}  // namespace updatertest
