#pragma once
// The updater's main window and the controller of an update run: welcome text and manual
// download address, log file and log view, the Update / Stop button, the question before
// a run is stopped and, on the way out after a successful update, the client's start.
// Other threads reach it only through posted events (worker messages, log entries).
#include <QDialog>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updater/ui/editlog.h"
#include "updater/update_logger.h"

class IShell;
class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QTextBrowser;
class QuitSignals;
class UpdateModel;
class UpdateWorker;

// UM_LOG (WM_USER + 1): log entries wait for the view, signalled by a LogBatchEvent.
constexpr uint32_t UM_LOG = 1024 + 1;

class UpdateDlg : public QDialog {
public:
    // Name under which the dialog feeds the logger's entries into its view.
    static const wchar_t* const kLogSinkName;

    // Builds the model (from the command line and the configuration file) and the worker.
    // No window yet.
    explicit UpdateDlg(std::shared_ptr<IShell> shell);
    // Stops the log feed, stops and joins a run still going, then the worker, the log view
    // and the model, in this order.
    ~UpdateDlg() override;

    // Builds the window's contents, the log view, the welcome text, the log file and the log
    // feed, and runs the "testlua" script. False when the window cannot be made.
    bool Create();

    // Any thread: posts a worker message to the window.
    void PostMsg(uint32_t msg, uint32_t wParam, int32_t lParam);
    // The logger's writer thread: hands the entry to the window.
    void PostLogInfo(std::shared_ptr<const LoggerLogInfo> logInfo);

    // The commands, as the buttons, the accelerator and the close box give them.
    // OnUpdateButton is a press of the Update button made now.
    void OnUpdateButton();
    void OnQuit();
    void OnAboutText();

    // SIGTERM, SIGINT and SIGHUP from now on take the quit path (see OnQuitSignal).
    void WatchQuitSignals();
    // A request from outside to end the program: before the file phase the run is stopped and
    // the program quits; during it the files are finished (or restored) first. The client is
    // not started.
    void OnQuitSignal(int signo);

    // What the quit command does after its checks; by default it ends the event loop.
    void SetQuitHandler(std::function<void(int exitCode)> handler) {
        m_quitHandler = std::move(handler);
    }
    // Whether the quit command has ended the dialog's life (the event loop is asked to end).
    bool QuitRequested() const { return m_quitRequested; }
    bool Updated() const { return m_bUpdated; }
    // Where the log file went ("" when none could be created).
    const std::wstring& LogFile() const { return m_logFile; }

    UpdateModel* Model() const { return m_pModel.get(); }
    UpdateWorker* Worker() const { return m_pWorker.get(); }
    EditLog* Log() const { return m_pEditLog.get(); }
    QPushButton* UpdateButton() const { return m_updateButton; }
    QPushButton* QuitButton() const { return m_quitButton; }
    QProgressBar* Progress() const { return m_hProgress; }
    QLabel* AboutText() const { return m_aboutText; }
    QLabel* Status() const { return m_status; }
    // The link range of the download address in the view (empty when there is none).
    CharRange DownloadLinkRange() const { return m_linkRange; }

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

public:
    // Esc does nothing: the dialog ends only through the quit command.
    void reject() override {}

private:
    void BuildWindow();
    void OnInitDialog();
    void InitLogView();
    void InitLogFile();
    void WarnAboutRejectedAddress();
    void RunTestScript(const std::wstring& scriptPath);
    void AppendLogInfo(const LoggerLogInfo& logInfo);
    // On the window's thread: shows a share of the waiting entries and, when some are left,
    // asks to be called again after the events that came meanwhile.
    void ShowWaitingLog();
    void OnWorkerMessage(uint32_t msg, uint32_t wParam);
    // Handles the worker's messages already posted, so that a command acts on the run's
    // state as it is, not as the window last heard of it.
    void CatchUpWithRun();
    // What a press of the Update button is aimed at: stopping run `run`, or starting one
    // after it.
    struct UpdatePress {
        bool stop;
        unsigned run;
    };
    UpdatePress PressNow() const { return {m_runActive, m_runNumber}; }
    void CarryOutPress(UpdatePress press);
    void OnRunThreadEnded();
    // Asks before stopping the run; true when the run is stopped or has ended meanwhile.
    // `quitting`: the question came from the quit command.
    bool ConfirmStop(bool quitting);
    void WaitForRunThread();
    void JoinRunThread();
    void Quit(bool startClient);
    void OpenUrl(const std::wstring& url);
    void OnLinkClicked(const std::wstring& target);

    void SetMarquee(bool on);
    void SetPosition(int position);
    void SetDlgBtnState(bool enable);
    void SetButtonsFromEnding();
    void SyncQuitAccelerator();

    std::shared_ptr<IShell> m_shell;

    QProgressBar* m_hProgress = nullptr;
    std::thread m_hThread;
    bool m_bUpdated = false;
    std::shared_ptr<UpdateModel> m_pModel;
    std::unique_ptr<EditLog> m_pEditLog;
    std::unique_ptr<UpdateWorker> m_pWorker;

    QPushButton* m_updateButton = nullptr;
    QPushButton* m_quitButton = nullptr;
    QTextBrowser* m_logView = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_aboutText = nullptr;
    QShortcut* m_quitAccelerator = nullptr;

    bool m_sinkAdded = false;
    std::wstring m_logFile;
    std::wstring m_downloadUrl;  // the real address behind the link (may hold a password)
    CharRange m_linkRange;

    bool m_marquee = false;
    int m_position = 0;

    // A run's thread was started and its ending message has not arrived yet.
    bool m_runActive = false;
    // Runs started so far; the current or last one has this number.
    unsigned m_runNumber = 0;
    // Set when the Update button goes down: what it showed then is what the press means.
    bool m_pressDown = false;
    UpdatePress m_press{false, 0};
    // The run is in its file phase: it can no longer be stopped and Quit is disabled.
    bool m_filePhase = false;
    uint32_t m_lastEnding = 0;
    std::atomic<bool> m_threadEnded{true};
    bool m_asking = false;
    bool m_waiting = false;  // for a stopped run's thread to end
    std::function<void(int)> m_quitHandler;
    // A quit that came while a stop was being waited for; carried out after the wait.
    bool m_quitPending = false;
    bool m_quitRequested = false;
    // A quit that waits for the file phase to end; whether it then starts the client.
    bool m_quitWhenRunEnds = false;
    bool m_quitStartsClient = false;
    std::unique_ptr<QuitSignals> m_quitSignals;

    // Log entries from the writer thread, and whether a LogBatchEvent is outstanding.
    std::mutex m_logMutex;
    std::vector<std::shared_ptr<const LoggerLogInfo>> m_logIncoming;
    bool m_logBatchPosted = false;
    // Entries taken over by the window's thread and not shown yet, and how many to show per
    // turn of the event loop (adjusted so that a turn stays short).
    std::deque<std::shared_ptr<const LoggerLogInfo>> m_logWaiting;
    size_t m_logShare = 256;
};
