#pragma once
// What the dialog tests share: the application object, a prompt the test answers, a shell
// that records instead of opening, and a sample installation with its configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/folders.h"
#include "temp_dir.h"
#include "updater/prompt.h"
#include "updater/ui/shell.h"
#include "version_block.h"

namespace uitest {

// One application object for the whole test program (offscreen unless told otherwise).
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "updater_ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Handles events until the condition holds; false after a long grace period (a hang
// guard, not a timing check).
inline bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void ProcessEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Answers from a list (No when it runs out) and records every request.
class ScriptedPrompt : public IPrompt {
public:
    PromptAnswer Ask(const PromptRequest& request) override {
        asked.push_back(request);
        if (onAsk) onAsk(request);
        if (answers.empty())
            return request.buttons == PromptButtons::YesNo ? PromptAnswer::No : PromptAnswer::Ok;
        PromptAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<PromptAnswer> answers;
    std::vector<PromptRequest> asked;
    std::function<void(const PromptRequest&)> onAsk;
};

class RecordingShell : public IShell {
public:
    bool OpenUrl(const std::wstring& url) override {
        opened.push_back(url);
        return true;
    }
    int StartProgram(const std::vector<std::string>& argv) override {
        started.push_back(argv);
        return 0;
    }
    std::vector<std::wstring> opened;
    std::vector<std::vector<std::string>> started;
};

// A program file carrying the fixed version block 5.1.0.12 amid other bytes.
inline std::string ClientExe() {
    std::string bytes = "#!/bin/sh\nexit 0\n";
    bytes += testsupport::VersionBlock(5, 1, 0, 12) + "\n";
    return bytes;
}

// A sample installation (with the client program), a documents folder with the
// configuration file and its "log" folder, a temporary folder, and the updater standing
// in the installation folder.
class SampleInstall {
public:
    SampleInstall() {
        install = root / "install";
        docs = root / "docs";
        temp = root / "tmp";
        for (const std::string& dir :
             {install, docs, docs + "/Velmora", docs + "/Velmora/log", temp})
            ::mkdir(dir.c_str(), 0755);
        testsupport::WriteFile(install + "/Velmora.exe", ClientExe());
        ::chmod((install + "/Velmora.exe").c_str(), 0755);
        testsupport::WriteFile(install + "/readme.txt", "version 5.1\n");
        setenv("temp", temp.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
        platform::SetProgramPathOverride(install + "/VelmoraAutoUpdate");
    }
    ~SampleInstall() { platform::SetProgramPathOverride(""); }

    // The configuration file with these addresses ("" leaves the key out).
    void Configure(const std::string& server, const std::string& download) {
        std::string ini = "[update]\r\n";
        if (!server.empty()) ini += "ServerHttpUrl=" + server + "\r\n";
        if (!download.empty()) ini += "DownloadUrl=" + download + "\r\n";
        testsupport::WriteFile(docs + "/Velmora/Velmora.ini", ini);
    }
    void SetArgs(std::vector<std::wstring> args) {
        args.insert(args.begin(), L"VelmoraAutoUpdate");
        platform::SetCommandLine(std::move(args));
    }

    testsupport::TempDir root;
    std::string install, docs, temp;
};

}  // namespace uitest
