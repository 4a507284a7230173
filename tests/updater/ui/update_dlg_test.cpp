// The main dialog offscreen, against its real widgets, with the prompt answered by the test
// and a shell that records: welcome text and link, worker messages, whole runs against the
// loopback server, stopping, quitting, the log feed, the test script and the log file.
#include "updater/ui/update_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <signal.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "http_server.h"
#include "platform/text.h"
#include "ui_fixture.h"
#include "updater/ui/about_dlg.h"
#include "updater/ui/ui_events.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"
#include "updater/update_worker.h"
#include "zip_writer.h"

namespace {

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::ZipWriter;

const QString kUpdate = QStringLiteral("升级(&U)");
const QString kStop = QStringLiteral("中止(&B)");
const wchar_t* const kStopQuestion = L"升级过程正在进行中，要停止升级吗？";

const char* const kGoodScript = R"(
print("script loaded")
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/readme.txt", "wb"))
    f:write("version 5.2\n")
    f:close()
  end,
  AfterUpdate = function() end,
})
)";

class UpdateDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::App();
        SetPrompt(&prompt);
        sample.SetArgs({});
        sample.Configure(server.Url("/update/pkg.zip"), server.Url("/download/"));
    }
    void TearDown() override {
        dlg.reset();
        SetPrompt(nullptr);
    }

    void Open() {
        dlg = std::make_unique<UpdateDlg>(shell);
        dlg->SetQuitHandler([this](int code) { quitCode = code; });
        dlg->Worker()->SetSleeper([](unsigned) {});
        ASSERT_TRUE(dlg->Create());
    }

    void ServePackage(const std::string& script) {
        ZipWriter zip;
        zip.AddFile("install.dat", script);
        server.On("/update/pkg.zip", Reply::Ok(zip.Bytes()));
    }

    // Starts a run of a good package; the next question (to stop it) is answered Yes only once
    // the run has succeeded, as by a user slower than the run.
    void StartAGoodRunAnsweringYesOnceItSucceeded() {
        ServePackage(kGoodScript);
        Open();
        dlg->UpdateButton()->click();
        prompt.answers = {PromptAnswer::Yes};
        prompt.onAsk = [this](const PromptRequest&) {
            ASSERT_TRUE(uitest::WaitUntil([this] { return dlg->Updated(); }));
        };
    }

    std::wstring ViewText() { return dlg->Log()->GetText(); }
    bool Shows(const std::wstring& part) { return ViewText().find(part) != std::wstring::npos; }
    bool Marquee() { return dlg->Progress()->maximum() == 0; }
    bool Ended() {
        return !dlg->Worker()->IsRunning() && dlg->UpdateButton()->text() == kUpdate &&
               dlg->QuitButton()->isEnabled();
    }
    void WaitForEnd(const std::wstring& ending) {
        ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(ending) && Ended(); })) << ViewText();
    }
    // Keys go to the active window, as they would for a person.
    void ShowActive() {
        dlg->show();
        QApplication::setActiveWindow(dlg.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }
    int Asked(const std::wstring& text) {
        int n = 0;
        for (const PromptRequest& r : prompt.asked) n += r.text == text;
        return n;
    }

    uitest::SampleInstall sample;
    HttpServer server;
    uitest::ScriptedPrompt prompt;
    std::shared_ptr<uitest::RecordingShell> shell = std::make_shared<uitest::RecordingShell>();
    std::unique_ptr<UpdateDlg> dlg;
    int quitCode = -1;
};

TEST_F(UpdateDlgTest, WelcomeTextAndDownloadLink) {
    struct Case {
        std::string server, download;
        std::wstring shownAddress;  // "" = no server line
        std::wstring opened;
    } cases[] = {
        {"http://127.0.0.1:1/update", "http://127.0.0.1:1/download/",
         L"http://127.0.0.1:1/download/", L"http://127.0.0.1:1/download/"},
        // A password never reaches the window, yet the link opens the real address.
        {"http://127.0.0.1:1/update", "http://user:secret@127.0.0.1:1/d",
         L"http://user:***@127.0.0.1:1/d", L"http://user:secret@127.0.0.1:1/d"},
        {"", "http://127.0.0.1:1/download/", L"", L""},
    };
    const std::wstring welcome =
        L"欢迎使用Tarnwick客户端自动升级工具。\n建议您在升级过程中关闭所有与自动升级无关的程序。\n"
        L"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " " + c.download);
        sample.Configure(c.server, c.download);
        shell->opened.clear();
        Open();
        if (c.shownAddress.empty()) {
            EXPECT_EQ(welcome + L"没有找到升级服务器的配置信息，请手动下载Tarnwick客户端。\n\n",
                      ViewText());
            EXPECT_FALSE(dlg->UpdateButton()->isEnabled());
            EXPECT_EQ(dlg->DownloadLinkRange().cpMin, dlg->DownloadLinkRange().cpMax);
        } else {
            EXPECT_EQ(welcome + L"点击“升级”按钮开始进行自动升级。\n客户端手动下载地址：" +
                          c.shownAddress + L"\n\n",
                      ViewText());
            EXPECT_TRUE(dlg->UpdateButton()->isEnabled());
            CharRange range = dlg->DownloadLinkRange();
            EXPECT_EQ(c.shownAddress, dlg->Log()->GetTextRange(range));
            // Only the address is a link.
            QTextCursor cursor(dlg->Log()->View()->document());
            cursor.setPosition(range.cpMin - 1);
            cursor.setPosition(range.cpMin, QTextCursor::KeepAnchor);
            EXPECT_FALSE(cursor.charFormat().isAnchor());
            cursor.setPosition(range.cpMin);
            cursor.setPosition(range.cpMin + 1, QTextCursor::KeepAnchor);
            EXPECT_TRUE(cursor.charFormat().isAnchor());
            emit dlg->Log()->View()->anchorClicked(cursor.charFormat().anchorHref());
            EXPECT_EQ(std::vector<std::wstring>{c.opened}, shell->opened);
        }
        EXPECT_TRUE(dlg->QuitButton()->isEnabled());
        EXPECT_FALSE(Marquee());
        EXPECT_EQ(0, dlg->Progress()->value());
        dlg.reset();
    }
}

TEST_F(UpdateDlgTest, WorkerMessagesSetProgressAndButtons) {
    struct Step {
        uint32_t msg, wParam;
        QString caption;
        bool update, quit, marquee;
        int position;  // shown position when not in marquee
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"download",
         {{UM_STARTED, 0, kStop, true, false, false, 0},
          {UM_PROGRESS, 40, kStop, true, false, false, 40},
          {UM_MARQUEE, 1, kStop, true, false, true, 0},
          {UM_MARQUEE, 0, kStop, true, false, false, 40},  // the stored position comes back
          {UM_PROGRESS, 70, kStop, true, false, false, 70}}},
        {"extract and files",
         {{UM_STARTED, 0, kStop, true, false, false, 0},
          {UM_EXTRACTING, 0, kStop, true, false, true, 0},
          {UM_EXTRACTED, 0, kStop, true, false, false, 0},
          {UM_UPDATING_FILES, 0, kStop, false, false, true, 0},
          {UM_SUCCEEDED, 0, kUpdate, false, true, false, 0}}},
        {"cancelled",
         {{UM_STARTED, 0, kStop, true, false, false, 0},
          {UM_PROGRESS, 55, kStop, true, false, false, 55},
          {UM_CANCELLED, 0, kUpdate, true, true, false, 0}}},
        {"failed in the file phase",
         {{UM_STARTED, 0, kStop, true, false, false, 0},
          {UM_UPDATING_FILES, 0, kStop, false, false, true, 0},
          {UM_FAILED, 0, kUpdate, true, true, false, 0}}},
        {"no client, told only",
         {{UM_STARTED, 0, kStop, true, false, false, 0},
          {UM_MARQUEE, 1, kStop, true, false, true, 0},
          {UM_NO_CLIENT, 1, kStop, true, false, false, 0},
          {UM_CANCELLED, 0, kUpdate, true, true, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(i++);
            dlg->PostMsg(s.msg, s.wParam, 0);
            uitest::ProcessEvents();
            EXPECT_EQ(s.caption, dlg->UpdateButton()->text());
            EXPECT_EQ(s.update, dlg->UpdateButton()->isEnabled());
            EXPECT_EQ(s.quit, dlg->QuitButton()->isEnabled());
            EXPECT_EQ(s.marquee, Marquee());
            if (!s.marquee) {
                EXPECT_EQ(100, dlg->Progress()->maximum());
                EXPECT_EQ(s.position, dlg->Progress()->value());
            }
        }
        EXPECT_TRUE(prompt.asked.empty());
        dlg.reset();
    }
}

TEST_F(UpdateDlgTest, NoClientQuestionOpensTheDownloadPage) {
    struct Case {
        std::string download;
        PromptAnswer answer;
        std::vector<std::wstring> opened;
    } cases[] = {
        {"http://127.0.0.1:1/download/", PromptAnswer::Yes, {L"http://127.0.0.1:1/download/"}},
        {"http://127.0.0.1:1/download/", PromptAnswer::No, {}},
        // Without a download address the server address is the page offered.
        {"", PromptAnswer::Yes, {L"http://127.0.0.1:1/update"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.download);
        sample.Configure("http://127.0.0.1:1/update", c.download);
        shell->opened.clear();
        prompt.asked.clear();
        prompt.answers = {c.answer};
        Open();
        dlg->PostMsg(UM_MARQUEE, 1, 0);
        dlg->PostMsg(UM_NO_CLIENT, 0, 0);
        uitest::ProcessEvents();
        ASSERT_EQ(1u, prompt.asked.size());
        EXPECT_EQ(L"提示", prompt.asked[0].caption);
        EXPECT_EQ(PromptButtons::YesNo, prompt.asked[0].buttons);
        EXPECT_EQ(PromptIcon::Question, prompt.asked[0].icon);
        EXPECT_EQ(0u, prompt.asked[0].text.find(L"没有找到Tarnwick客户端程序所在的安装目录。"));
        EXPECT_EQ(c.opened, shell->opened);
        EXPECT_FALSE(Marquee());
        dlg.reset();
    }
}

TEST_F(UpdateDlgTest, SuccessfulRunThenQuitStartsTheClient) {
    StartAGoodRunAnsweringYesOnceItSucceeded();
    // A second press before the run has got going asks to stop it and never starts a second
    // run. The run succeeds while the question is open: answering yes then must not enable
    // Update again.
    dlg->UpdateButton()->click();
    WaitForEnd(L"升级成功。");
    EXPECT_FALSE(Shows(L"正在停止升级..."));
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_TRUE(dlg->Updated());
    EXPECT_FALSE(dlg->UpdateButton()->isEnabled());
    EXPECT_TRUE(Shows(L"script loaded"));
    EXPECT_EQ("version 5.2\n", testsupport::ReadFile(sample.install + "/readme.txt"));

    dlg->QuitButton()->click();
    EXPECT_EQ(0, quitCode);
    ASSERT_EQ(1u, shell->started.size());
    EXPECT_EQ(std::vector<std::string>{sample.install + "/Velmora.exe"}, shell->started[0]);
}

TEST_F(UpdateDlgTest, FailedRunThenQuitDoesNotStartTheClient) {
    ServePackage("error('broken package')");
    Open();
    dlg->UpdateButton()->click();
    WaitForEnd(L"升级失败。");
    EXPECT_FALSE(dlg->Updated());
    EXPECT_TRUE(dlg->UpdateButton()->isEnabled());
    EXPECT_TRUE(Shows(L"broken package"));
    EXPECT_EQ("version 5.1\n", testsupport::ReadFile(sample.install + "/readme.txt"));
    dlg->close();  // the close box is the quit command
    EXPECT_EQ(0, quitCode);
    EXPECT_TRUE(shell->started.empty());
}

// A package that trickles in, so the run is still downloading when the user acts.
class StoppingTest : public UpdateDlgTest {
protected:
    void SetUp() override {
        UpdateDlgTest::SetUp();
        server.SetDripPause(std::chrono::milliseconds(20));
        server.On("/update/pkg.zip", Reply::Large(64 << 20).Dripping(512));
        Open();
        dlg->UpdateButton()->click();
        ASSERT_TRUE(uitest::WaitUntil([&] {
            return dlg->UpdateButton()->text() == kStop && Shows(L"正在下载升级包");
        })) << ViewText();
    }

    // Records the buttons' states the first time events are handled inside the next call.
    void RecordStatesDuringNextWait() {
        QTimer::singleShot(0, dlg.get(), [this] {
            updateDuringWait = dlg->UpdateButton()->isEnabled();
            quitDuringWait = dlg->QuitButton()->isEnabled();
            if (closeDuringWait) dlg->close();
        });
    }

    int updateDuringWait = -1, quitDuringWait = -1;
    bool closeDuringWait = false;
};

TEST_F(StoppingTest, StopAnsweredNoThenYes) {
    prompt.answers = {PromptAnswer::No};
    dlg->UpdateButton()->click();
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_TRUE(dlg->Worker()->IsRunning());
    EXPECT_EQ(kStop, dlg->UpdateButton()->text());
    EXPECT_FALSE(Shows(L"正在停止升级..."));

    prompt.answers = {PromptAnswer::Yes};
    RecordStatesDuringNextWait();
    dlg->UpdateButton()->click();
    // Returns once the run's thread has ended, its last messages handled.
    EXPECT_EQ(2, Asked(kStopQuestion));
    EXPECT_EQ(0, updateDuringWait);
    EXPECT_EQ(0, quitDuringWait);
    EXPECT_FALSE(dlg->Worker()->IsRunning());
    EXPECT_EQ(kUpdate, dlg->UpdateButton()->text());
    EXPECT_TRUE(dlg->UpdateButton()->isEnabled());
    EXPECT_TRUE(dlg->QuitButton()->isEnabled());
    EXPECT_EQ(-1, quitCode);
    WaitForEnd(L"升级操作被取消。");
    EXPECT_TRUE(Shows(L"正在停止升级..."));
    // The progress line stays where it was, above the stop line: no copy below it.
    const std::wstring text = ViewText();
    const size_t first = text.find(L"正在下载升级包");
    EXPECT_EQ(std::wstring::npos, text.find(L"正在下载升级包", first + 1)) << text;
    EXPECT_LT(first, text.find(L"正在停止升级..."));
}

TEST_F(StoppingTest, QuitDuringARunAsksAndYesEndsWithoutTheClient) {
    prompt.answers = {PromptAnswer::No};
    dlg->close();
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_EQ(-1, quitCode);
    EXPECT_TRUE(dlg->Worker()->IsRunning());

    prompt.answers = {PromptAnswer::Yes};
    dlg->close();
    EXPECT_EQ(0, quitCode);
    EXPECT_FALSE(dlg->Worker()->IsRunning());
    EXPECT_TRUE(shell->started.empty());
}

TEST_F(StoppingTest, QuitWhileWaitingForTheStopQuitsOnceStopped) {
    prompt.answers = {PromptAnswer::Yes};
    closeDuringWait = true;
    RecordStatesDuringNextWait();
    dlg->UpdateButton()->click();
    EXPECT_EQ(1, Asked(kStopQuestion));  // the close during the wait asks nothing more
    EXPECT_EQ(0, quitCode);
    EXPECT_TRUE(shell->started.empty());
}

TEST_F(UpdateDlgTest, AltUStartsARunAndAltQAsksWhileQuitIsDisabled) {
    server.SetDripPause(std::chrono::milliseconds(20));
    server.On("/update/pkg.zip", Reply::Large(64 << 20).Dripping(512));
    Open();
    ShowActive();
    QTest::keyClick(dlg.get(), Qt::Key_U, Qt::AltModifier);
    ASSERT_TRUE(uitest::WaitUntil([&] { return dlg->UpdateButton()->text() == kStop; }));
    EXPECT_FALSE(dlg->QuitButton()->isEnabled());

    prompt.answers = {PromptAnswer::No};
    QTest::keyClick(dlg.get(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_EQ(-1, quitCode);
    EXPECT_TRUE(dlg->Worker()->IsRunning());

    prompt.answers = {PromptAnswer::Yes};
    QTest::keyClick(dlg.get(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(2, Asked(kStopQuestion));
    EXPECT_EQ(0, quitCode);
    EXPECT_TRUE(shell->started.empty());
}

TEST_F(UpdateDlgTest, QuitIsRefusedDuringTheFilePhase) {
    Open();
    dlg->PostMsg(UM_STARTED, 0, 0);
    dlg->PostMsg(UM_UPDATING_FILES, 0, 0);
    uitest::ProcessEvents();
    ShowActive();
    dlg->close();
    QTest::keyClick(dlg.get(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(-1, quitCode);
    EXPECT_TRUE(prompt.asked.empty());

    dlg->PostMsg(UM_SUCCEEDED, 0, 0);
    uitest::ProcessEvents();
    dlg->close();
    EXPECT_EQ(0, quitCode);
    ASSERT_EQ(1u, shell->started.size());
}

// A package whose file phase waits for the test: it changes readme.txt, waits for "go" in
// the package folder, then changes notes.txt. Half-updated means only the first changed.
const char* const kWaitingScript = R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    local f = assert(io.open(installPath .. "/readme.txt", "wb")); f:write("version 5.2\n"); f:close()
    print("waiting for the test")
    while not io.open(tmpPath .. "/go") do end
    f = assert(io.open(installPath .. "/notes.txt", "wb")); f:write("new notes\n"); f:close()
  end,
  AfterUpdate = function() end,
}))";

class FilePhaseTest : public UpdateDlgTest {
protected:
    void SetUp() override {
        UpdateDlgTest::SetUp();
        testsupport::WriteFile(sample.install + "/notes.txt", "old notes\n");
        ServePackage(kWaitingScript);
        Open();
    }
    bool InFilePhase() { return Shows(L"waiting for the test"); }
    void Release() {
        testsupport::WriteFile(
            platform::NativePath(dlg->Model()->GetTempPath()) + "/UpdatePackage/go", "");
    }
    void ExpectFullyUpdated() {
        EXPECT_EQ("version 5.2\n", testsupport::ReadFile(sample.install + "/readme.txt"));
        EXPECT_EQ("new notes\n", testsupport::ReadFile(sample.install + "/notes.txt"));
    }
};

// Logout or shutdown in the middle of the file phase: the files are finished first, then
// the program ends (without starting the client).
TEST_F(FilePhaseTest, TerminationSignalWaitsForTheFiles) {
    dlg->WatchQuitSignals();
    dlg->UpdateButton()->click();
    ASSERT_TRUE(uitest::WaitUntil([&] { return InFilePhase(); })) << ViewText();
    ASSERT_EQ(0, ::raise(SIGTERM));
    ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(L"程序将在文件更新完成后退出。"); }));
    EXPECT_EQ(-1, quitCode);
    Release();
    ASSERT_TRUE(uitest::WaitUntil([&] { return quitCode == 0; })) << ViewText();
    ExpectFullyUpdated();
    EXPECT_TRUE(Shows(L"升级成功。"));
    EXPECT_TRUE(shell->started.empty());
}

// Ctrl+C while the script runs a command: the updater still hears it, and ends once the files
// are done (the command runner does not leave the process ignoring the signal meanwhile).
TEST_F(UpdateDlgTest, InterruptWhileTheScriptRunsACommandQuitsAfterTheFiles) {
    ServePackage(R"(
SetUpdateAction({
  BeforeUpdate = function() end,
  DoUpdate = function()
    assert(os.execute("kill -INT $PPID"))
    print("command done")
    local f = assert(io.open(installPath .. "/readme.txt", "wb")); f:write("version 5.2\n"); f:close()
  end,
  AfterUpdate = function() end,
}))");
    Open();
    dlg->WatchQuitSignals();
    dlg->UpdateButton()->click();
    // The log reaches the view through the logger's thread: the line may follow the quit.
    ASSERT_TRUE(uitest::WaitUntil([&] { return quitCode == 0 && Shows(L"command done"); }))
        << ViewText();
    EXPECT_EQ("version 5.2\n", testsupport::ReadFile(sample.install + "/readme.txt"));
    EXPECT_TRUE(shell->started.empty());
}

// The stop question was opened before the file phase and answered Yes during it: the quit
// waits for the files, says so, and then is the normal quit.
TEST_F(FilePhaseTest, QuitAnsweredYesDuringTheFilePhaseQuitsWhenTheFilesAreDone) {
    dlg->UpdateButton()->click();
    prompt.answers = {PromptAnswer::Yes};
    prompt.onAsk = [&](const PromptRequest&) {
        ASSERT_TRUE(uitest::WaitUntil([&] { return InFilePhase(); }));
    };
    dlg->close();
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_EQ(-1, quitCode);
    ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(L"程序将在文件更新完成后退出。"); }));
    Release();
    ASSERT_TRUE(uitest::WaitUntil([&] { return quitCode == 0; })) << ViewText();
    ExpectFullyUpdated();
    ASSERT_EQ(1u, shell->started.size());
}

// Answered Yes after the run has already succeeded: the normal quit, which starts the
// updated client.
TEST_F(UpdateDlgTest, QuitAnsweredYesAfterTheRunSucceededStartsTheClient) {
    StartAGoodRunAnsweringYesOnceItSucceeded();
    dlg->close();
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_EQ(0, quitCode);
    ASSERT_EQ(1u, shell->started.size());
}

// Before the file phase a termination signal stops the run and quits; the installation
// stays as it was.
TEST_F(StoppingTest, TerminationSignalBeforeTheFilePhaseStopsAndQuits) {
    dlg->WatchQuitSignals();
    ASSERT_EQ(0, ::raise(SIGHUP));
    ASSERT_TRUE(uitest::WaitUntil([&] { return quitCode == 0; })) << ViewText();
    EXPECT_FALSE(dlg->Worker()->IsRunning());
    EXPECT_TRUE(uitest::WaitUntil([&] { return Shows(L"升级操作被取消。"); }));
    EXPECT_EQ("version 5.1\n", testsupport::ReadFile(sample.install + "/readme.txt"));
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_TRUE(shell->started.empty());
}

// Waits for the condition without handling any event, as a window busy elsewhere would:
// whatever the run posts meanwhile stays queued. False after a long grace period.
bool WaitWithoutEvents(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A press made while the run could still be stopped reaches the window only after the run
// has moved on: it has succeeded, failed, or entered its file phase. Such a press neither
// starts a run nor asks to stop one, and a success leaves only Quit.
TEST_F(UpdateDlgTest, LatePressesNeitherStartARunNorAskToStopOne) {
    enum class Moves { Succeeds, FailsBeforeFiles, FailsInFiles, ReachesFiles };
    enum class Press {
        AltB,   // pressed while the run could be stopped; its click comes after the move
        Click,  // the whole click handled after the move, before the run's messages
        AltU,   // after the run's messages: Update is disabled by then
    };
    struct Case {
        const char* name;
        Moves moves;
        Press press;
    } cases[] = {
        {"Alt+B, success", Moves::Succeeds, Press::AltB},
        {"Alt+B, failed digest", Moves::FailsBeforeFiles, Press::AltB},
        {"Alt+B, file phase", Moves::ReachesFiles, Press::AltB},
        {"click, success", Moves::Succeeds, Press::Click},
        {"click, failed script", Moves::FailsInFiles, Press::Click},
        {"click, file phase", Moves::ReachesFiles, Press::Click},
        {"Alt+U, success", Moves::Succeeds, Press::AltU},
    };
    const std::string readme = sample.install + "/readme.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(readme, "version 5.1\n");
        prompt.asked.clear();
        ZipWriter zip;
        zip.AddFile("install.dat", c.moves == Moves::FailsInFiles   ? "error('broken package')"
                                   : c.moves == Moves::ReachesFiles ? kWaitingScript
                                                                    : kGoodScript);
        testsupport::HeaderList headers;
        if (c.moves == Moves::FailsBeforeFiles)
            headers.push_back({"Content-MD5", "00000000000000000000000000000000"});
        // The package trickles in until the test lets it through.
        server.SetDripPause(std::chrono::milliseconds(50));
        server.On("/update/pkg.zip", Reply::Ok(zip.Bytes(), headers).Dripping(4));
        Open();
        ShowActive();
        const size_t requests = server.RequestCount();
        dlg->UpdateButton()->click();
        ASSERT_TRUE(uitest::WaitUntil([&] {
            return dlg->UpdateButton()->text() == kStop && Shows(L"正在下载升级包");
        })) << ViewText();
        if (c.press == Press::AltB) {
            QTest::keyClick(dlg.get(), Qt::Key_B, Qt::AltModifier);
            ASSERT_TRUE(dlg->UpdateButton()->isDown());
        }

        server.SetDripPause(std::chrono::microseconds(0));
        ASSERT_TRUE(WaitWithoutEvents([&] {
            return c.moves == Moves::ReachesFiles ? testsupport::ReadFile(readme) == "version 5.2\n"
                                                  : !dlg->Worker()->IsRunning();
        }));
        if (c.press == Press::Click) QTest::mouseClick(dlg->UpdateButton(), Qt::LeftButton);
        if (c.press == Press::AltU) {
            QCoreApplication::sendPostedEvents();
            QTest::keyClick(dlg.get(), Qt::Key_U, Qt::AltModifier);
        }
        // Everything queued meanwhile, an Alt+B's click among it.
        ASSERT_TRUE(uitest::WaitUntil([&] {
            return !dlg->UpdateButton()->isDown() &&
                   (c.moves == Moves::ReachesFiles ? !dlg->QuitButton()->isEnabled() : Ended());
        }));
        uitest::ProcessEvents();
        EXPECT_EQ(0, Asked(kStopQuestion));
        if (c.moves == Moves::ReachesFiles) {
            EXPECT_FALSE(dlg->UpdateButton()->isEnabled());
            testsupport::WriteFile(
                platform::NativePath(dlg->Model()->GetTempPath()) + "/UpdatePackage/go", "");
        }
        const bool failed = c.moves == Moves::FailsBeforeFiles || c.moves == Moves::FailsInFiles;
        WaitForEnd(failed ? L"升级失败。" : L"升级成功。");
        uitest::ProcessEvents();
        EXPECT_EQ(requests + 1, server.RequestCount());
        EXPECT_EQ(kUpdate, dlg->UpdateButton()->text());
        EXPECT_EQ(failed, dlg->UpdateButton()->isEnabled());
        EXPECT_EQ(0, Asked(kStopQuestion));
        dlg.reset();
    }
}

// A package of many small files: unpacking it logs a line per file, far more than a view
// shows one by one at the pace they come.
constexpr int kManyFiles = 70000;

std::string ManyFilesEntry(int i) { return "files/" + std::to_string(i) + ".txt"; }

const std::string& ManyFilesPackage() {
    static const std::string bytes = [] {
        ZipWriter zip;
        zip.AddFile("install.dat", kGoodScript);
        for (int i = 0; i < kManyFiles; ++i) zip.AddFile(ManyFilesEntry(i), "x");
        return zip.Bytes();
    }();
    return bytes;
}

class LongUnpackTest : public UpdateDlgTest {
protected:
    void SetUp() override {
        UpdateDlgTest::SetUp();
        server.On("/update/pkg.zip", Reply::Ok(ManyFilesPackage()));
        Open();
        ShowActive();
        packageFolder = platform::NativePath(dlg->Model()->GetTempPath()) + "/UpdatePackage/";
        prompt.onAsk = [this](const PromptRequest&) {
            unpackingWhenAsked = !Unpacked(kManyFiles - 1);
        };
    }
    void TearDown() override {
        m_ended = true;
        if (presser.joinable()) presser.join();
        UpdateDlgTest::TearDown();
    }

    bool Unpacked(int i) const {
        struct stat st;
        return ::stat((packageFolder + ManyFilesEntry(i)).c_str(), &st) == 0;
    }
    // Alt+key as a person presses it once a good part of the package is unpacked: the press
    // joins the window's queue behind whatever the window has not handled by then.
    void PressWhileUnpacking(Qt::Key key) {
        presser = std::thread([this, key] {
            if (!WaitWithoutEvents([this] { return Unpacked(kManyFiles / 5) || Ended(); })) return;
            QMetaObject::invokeMethod(
                dlg.get(), [this, key] { QTest::keyClick(dlg.get(), key, Qt::AltModifier); },
                Qt::QueuedConnection);
        });
    }
    bool Ended() { return m_ended.load(); }

    std::string packageFolder;
    std::thread presser;
    bool unpackingWhenAsked = false;
    std::atomic<bool> m_ended{false};
};

TEST_F(LongUnpackTest, StopIsAskedWhileTheUnpackGoesOnAndOnePressMakesOneRun) {
    QTest::keyClick(dlg.get(), Qt::Key_U, Qt::AltModifier);
    PressWhileUnpacking(Qt::Key_B);
    ASSERT_TRUE(uitest::WaitUntil([&] { return Asked(kStopQuestion) == 1; })) << ViewText();
    EXPECT_TRUE(unpackingWhenAsked);
    // Answered no: the run goes on to its end, and nothing starts another.
    ASSERT_TRUE(uitest::WaitUntil([&] { return dlg->Updated(); }));
    m_ended = true;
    const std::wstring last = L"解压文件: " + platform::Utf8ToWide(ManyFilesEntry(kManyFiles - 1));
    ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(L"升级成功。") && Shows(last); }));
    uitest::ProcessEvents();
    EXPECT_FALSE(server.WaitForRequests(2, std::chrono::milliseconds(500)));
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_FALSE(dlg->UpdateButton()->isEnabled());
    EXPECT_EQ(kUpdate, dlg->UpdateButton()->text());
    EXPECT_EQ(1, Asked(kStopQuestion));

    // Every line is in the view, in its order and colour.
    const std::wstring text = ViewText();
    size_t at = text.find(L"解压缩升级包...");
    ASSERT_NE(std::wstring::npos, at);
    for (int i = 0; i < kManyFiles; ++i) {
        const std::wstring line = L"\n解压文件: " + platform::Utf8ToWide(ManyFilesEntry(i)) + L"\n";
        at = text.find(line, at);
        ASSERT_NE(std::wstring::npos, at) << i;
        at += line.size() - 1;
    }
    EXPECT_LT(at, text.find(L"升级成功。"));
    QTextCursor cursor(dlg->Log()->View()->document());
    cursor.setPosition(static_cast<int>(at) - 1);
    cursor.setPosition(static_cast<int>(at), QTextCursor::KeepAnchor);
    EXPECT_EQ(QColor(0x00, 0x00, 0x33), cursor.charFormat().foreground().color());
    const int ok = static_cast<int>(text.find(L"升级成功。"));
    cursor.setPosition(ok);
    cursor.setPosition(ok + 1, QTextCursor::KeepAnchor);
    EXPECT_EQ(QColor(0x00, 0x80, 0x00), cursor.charFormat().foreground().color());
}

TEST_F(LongUnpackTest, QuitIsAskedWhileTheUnpackGoesOnAndYesEndsTheProgram) {
    prompt.answers = {PromptAnswer::Yes};
    QTest::keyClick(dlg.get(), Qt::Key_U, Qt::AltModifier);
    PressWhileUnpacking(Qt::Key_Q);
    ASSERT_TRUE(uitest::WaitUntil([&] { return quitCode == 0; })) << ViewText();
    m_ended = true;
    EXPECT_EQ(1, Asked(kStopQuestion));
    EXPECT_TRUE(unpackingWhenAsked);
    EXPECT_FALSE(Unpacked(kManyFiles - 1));
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_EQ("version 5.1\n", testsupport::ReadFile(sample.install + "/readme.txt"));
    EXPECT_TRUE(shell->started.empty());
}

TEST_F(UpdateDlgTest, RejectedAddressIsNamedAndAMissingDownloadAddressLeftOut) {
    sample.Configure("http://localhost/update", "");
    Open();
    ASSERT_TRUE(uitest::WaitUntil([&] {
        return Shows(L"配置的地址无法识别（ServerHttpUrl）：http://localhost/update");
    })) << ViewText();
    EXPECT_TRUE(Shows(L"没有找到升级服务器的配置信息"));
    dlg.reset();

    sample.Configure(server.Url("/update/pkg.zip"), "");
    Open();
    uitest::ProcessEvents();
    EXPECT_TRUE(Shows(L"点击“升级”按钮开始进行自动升级。\n\n")) << ViewText();
    EXPECT_FALSE(Shows(L"客户端手动下载地址")) << ViewText();
    EXPECT_FALSE(Shows(L"无法识别"));
    dlg.reset();

    // A rejected download address is named the same way; the run itself is not affected.
    sample.Configure(server.Url("/update/pkg.zip"), "http://localhost/download");
    Open();
    ASSERT_TRUE(uitest::WaitUntil([&] {
        return Shows(L"配置的地址无法识别（DownloadUrl）：http://localhost/download");
    })) << ViewText();
    EXPECT_TRUE(dlg->UpdateButton()->isEnabled());
    EXPECT_FALSE(Shows(L"客户端手动下载地址")) << ViewText();
}

TEST_F(UpdateDlgTest, SidePictureIsPaintedAtItsFramesSize) {
    Open();
    auto* side = dlg->findChild<QLabel*>(QStringLiteral("sidePicture"));
    ASSERT_NE(nullptr, side);
    const QPixmap picture = side->pixmap();
    EXPECT_EQ(side->contentsRect().size(), picture.deviceIndependentSize().toSize());
    // No band of the frame's grey: the picture's corners are its own colours.
    const QImage image = picture.toImage();
    for (QPoint corner : {QPoint(0, 0), QPoint(image.width() - 1, image.height() - 1)})
        EXPECT_GT(qBlue(image.pixel(corner)), qRed(image.pixel(corner))) << corner.x();
}

// Tab leaves the view as it leaves any control: what the user selected there stays selected
// (and copyable) when the focus comes back.
TEST_F(UpdateDlgTest, LeavingTheLogWithTabKeepsTheSelection) {
    Open();
    ShowActive();
    QTextBrowser* view = dlg->Log()->View();
    view->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(uitest::WaitUntil([&] { return view->hasFocus(); }));
    QTextCursor cursor(view->document());
    cursor.setPosition(2);
    cursor.setPosition(8, QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    const QString selected = view->textCursor().selectedText();
    ASSERT_FALSE(selected.isEmpty());

    QTest::keyClick(view, Qt::Key_Tab);
    uitest::ProcessEvents();
    EXPECT_FALSE(view->hasFocus());
    EXPECT_EQ(selected, view->textCursor().selectedText());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    uitest::ProcessEvents();
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(selected, view->textCursor().selectedText());
}

TEST_F(UpdateDlgTest, EscapeDoesNothing) {
    Open();
    ShowActive();
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    uitest::ProcessEvents();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(-1, quitCode);
}

TEST_F(UpdateDlgTest, LogEntriesAboveDebugReachTheView) {
    Open();
    auto logger = GetLogger();
    logger->LogDebug(L"debug-only line\n");
    logger->LogInfo(L"info line %d\n", 1);
    logger->LogOk(L"ok line\n");
    logger->LogError(L"error line\n");
    ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(L"error line"); }));
    EXPECT_FALSE(Shows(L"debug-only line"));
    // The view shows the text alone, without the log file's line header.
    EXPECT_TRUE(Shows(L"\n\ninfo line 1\nok line\nerror line\n"));

    // A progress sequence leaves one line.
    logger->LogInfo(L"下载中 10%%");
    logger->LogInfo(L"\r下载中 55%%");
    logger->LogInfo(L"\r下载中 100%%\n");
    logger->LogInfo(L"end marker");
    ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(L"end marker"); }));
    EXPECT_TRUE(Shows(L"error line\n下载中 100%\nend marker"));
    EXPECT_FALSE(Shows(L"10%"));

    QTextCursor cursor(dlg->Log()->View()->document());
    int at = static_cast<int>(ViewText().find(L"ok line"));
    cursor.setPosition(at);
    cursor.setPosition(at + 1, QTextCursor::KeepAnchor);
    EXPECT_EQ(QColor(0x00, 0x80, 0x00), cursor.charFormat().foreground().color());
    at = static_cast<int>(ViewText().find(L"info line"));
    cursor.setPosition(at);
    cursor.setPosition(at + 1, QTextCursor::KeepAnchor);
    EXPECT_EQ(QColor(0x00, 0x00, 0x33), cursor.charFormat().foreground().color());

    // Entries logged after the dialog has gone reach nothing.
    dlg.reset();
    logger->LogInfo(L"after the dialog\n");
    uitest::ProcessEvents();
}

TEST_F(UpdateDlgTest, TestScriptOutputIsShownBeforeTheWindow) {
    std::string good = sample.root / "good.lua";
    testsupport::WriteFile(good,
                           "print('hello from ' .. type(installPath) .. ' ' .. installPath_GBK)\n");
    sample.SetArgs({L"--testlua", platform::Utf8ToWide(good)});
    Open();
    // Create has returned; no event has been handled yet.
    EXPECT_TRUE(Shows(L"hello from string " + platform::Utf8ToWide(sample.install) + L"\n"))
        << ViewText();
    EXPECT_FALSE(dlg->isVisible());
    dlg.reset();

    std::string bad = sample.root / "bad.lua";
    testsupport::WriteFile(bad, "this is not lua");
    sample.SetArgs({L"-t", platform::Utf8ToWide(bad)});
    Open();
    std::wstring text = ViewText();
    size_t at = text.find(L"bad.lua");
    ASSERT_NE(std::wstring::npos, at) << text;
    QTextCursor cursor(dlg->Log()->View()->document());
    cursor.setPosition(static_cast<int>(at));
    cursor.setPosition(static_cast<int>(at) + 1, QTextCursor::KeepAnchor);
    EXPECT_EQ(QColor(0xFF, 0x00, 0x00), cursor.charFormat().foreground().color());
    EXPECT_TRUE(dlg->UpdateButton()->isEnabled());  // the dialog goes on
}

TEST_F(UpdateDlgTest, LogFileNeverTakesAnotherUpdatersFile) {
    // Files of other updaters started in this second and the next two.
    std::string folder = sample.docs + "/Velmora/log";
    std::time_t now = std::time(nullptr);
    std::vector<std::string> others;
    for (int i = 0; i < 3; ++i) {
        std::time_t t = now + i;
        std::tm tm{};
        localtime_r(&t, &tm);
        others.push_back(platform::WideToUtf8(LogFilePath(platform::Utf8ToWide(folder), tm)));
        testsupport::WriteFile(others.back(), "another updater's log");
    }
    Open();
    std::string mine = platform::WideToUtf8(dlg->LogFile());
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(0u, mine.find(folder + "/ovUpdate_"));
    for (const std::string& other : others) {
        EXPECT_NE(other, mine);
        EXPECT_EQ("another updater's log", testsupport::ReadFile(other));
    }
    GetLogger()->LogInfo(L"into my file\n");
    ASSERT_TRUE(uitest::WaitUntil([&] { return Shows(L"into my file"); }));
    dlg.reset();
    std::string bytes = testsupport::ReadFile(mine);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    // Paths, addresses and server replies are the user's alone, whatever the umask.
    struct stat st;
    ASSERT_EQ(0, ::stat(mine.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, bytes.find(platform::WideToUtf16Le(L"into my file")));
}

TEST_F(UpdateDlgTest, AboutBoxOnDoubleClickOnly) {
    Open();
    QPointF at(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(dlg->AboutText(), &press);
    QApplication::sendEvent(dlg->AboutText(), &release);
    uitest::ProcessEvents();
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());

    QString title;
    QTimer::singleShot(0, dlg.get(), [&] {
        auto* about = dynamic_cast<AboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(nullptr, about);
        title = about->windowTitle();
        emit about->Link()->linkActivated(QString::fromWCharArray(AboutDlg::kSiteUrl));
        about->accept();
    });
    QMouseEvent dbl(QEvent::MouseButtonDblClick, at, at, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(dlg->AboutText(), &dbl);
    EXPECT_EQ(QStringLiteral("关于Orvex升级程序"), title);
    EXPECT_EQ(std::vector<std::wstring>{AboutDlg::kSiteUrl}, shell->opened);
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());
}

TEST(ShellTest, OnlyWebAddressesGoToTheBrowser) {
    EXPECT_TRUE(IsWebAddress(L"http://127.0.0.1:8080/download/"));
    EXPECT_TRUE(IsWebAddress(L"HTTPS://example.com/客户端"));
    EXPECT_FALSE(IsWebAddress(L"file:///etc/passwd"));
    EXPECT_FALSE(IsWebAddress(L"/usr/bin/xterm"));
    EXPECT_FALSE(IsWebAddress(L"javascript:alert(1)"));
    EXPECT_FALSE(IsWebAddress(L""));
}

}  // namespace
