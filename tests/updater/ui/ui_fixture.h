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
#include "sample_installation.h"
#include "temp_dir.h"
#include "updater/prompt.h"
#include "updater/ui/shell.h"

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

// The installation the dialog runs in, with readme.txt beside the client.
class SampleInstall : public updatertest::SampleInstallation {
public:
    SampleInstall() { testsupport::WriteFile(install + "/readme.txt", "version 5.1\n"); }
};

}  // namespace uitest
