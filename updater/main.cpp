// VelmoraAutoUpdate: brings the client's installation up to date in a small dialog.
#include <curl/curl.h>

#include <QApplication>

#include <memory>

#include "platform/command_line.h"
#include "updater/prompt.h"
#include "updater/ui/qt_prompt.h"
#include "updater/ui/shell.h"
#include "updater/ui/update_dlg.h"
#include "updater/update_logger.h"
#include "updater/update_model.h"
#include "updater/update_recovery.h"

int main(int argc, char** argv) {
    // The application object comes first: the model may have to show its start-up box.
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Message boxes from here on are real ones; the prompt lives until the process ends.
    static QtPrompt prompt;
    SetPrompt(&prompt);

    platform::SetCommandLine(argc, argv);
    curl_global_init(CURL_GLOBAL_ALL);
    std::shared_ptr<UpdateLogger> logger = GetLogger();

    int exitCode = 0;
    auto updateDlg = std::make_unique<UpdateDlg>(MakeDesktopShell());
    if (!updateDlg->Create()) {
        PromptMessage(nullptr, L"创建主窗体失败!", L"错误", PromptIcon::Stop);
        updateDlg.reset();
        logger.reset();
        return 1;
    }
    // An update killed in its file phase is undone before the user can start another.
    RecoverInterruptedUpdates(*updateDlg->Model());
    // Logout, shutdown and Ctrl+C take the quit path: a run in its file phase ends first.
    updateDlg->WatchQuitSignals();
    updateDlg->show();
    updateDlg->showNormal();
    updateDlg->raise();
    updateDlg->activateWindow();

    exitCode = QApplication::exec();

    curl_global_cleanup();
    // The dialog stops its log feed and joins any run before the worker, the log view and
    // the model (which removes the temporary folder) go.
    updateDlg.reset();
    logger.reset();
    return exitCode;
}
