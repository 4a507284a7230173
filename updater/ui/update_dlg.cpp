#include "updater/ui/update_dlg.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

#include "platform/text.h"
#include "updater/download/package_download.h"
#include "updater/download/url.h"
#include "updater/script/lua_script.h"
#include "updater/script/script_environment.h"
#include "updater/string_convert.h"
#include "updater/ui/about_dlg.h"
#include "updater/ui/qt_prompt.h"
#include "updater/ui/quit_signals.h"
#include "updater/ui/shell.h"
#include "updater/ui/ui_events.h"
#include "updater/update_model.h"
#include "updater/update_worker.h"

const wchar_t* const UpdateDlg::kLogSinkName = L"UpdateDlg";

namespace {

// clang-format off
const wchar_t* const IDS_WELCOME =
    L"欢迎使用Tarnwick客户端自动升级工具。\r\n建议您在升级过程中关闭所有与自动升级无关的程序。\r\n\r\n";
const wchar_t* const IDS_MANUAL_DOWNLOAD =
    L"点击“升级”按钮开始进行自动升级。\r\n客户端手动下载地址：%s\r\n\r\n";
// The same without a download address: a caption with nothing after it helps nobody.
const wchar_t* const IDS_START_ONLY = L"点击“升级”按钮开始进行自动升级。\r\n\r\n";
const wchar_t* const IDS_NO_SERVER =
    L"没有找到升级服务器的配置信息，请手动下载Tarnwick客户端。\r\n\r\n";
// clang-format on

const wchar_t* const kCaptionUpdate = L"升级(&U)";
const wchar_t* const kCaptionStop = L"中止(&B)";
const wchar_t* const kCaptionQuit = L"退出(&Q)";
const wchar_t* const kPromptCaption = L"提示";
const wchar_t* const kStopQuestion = L"升级过程正在进行中，要停止升级吗？";
const wchar_t* const kNoClientQuestion =
    L"没有找到Tarnwick客户端程序所在的安装目录。\n要下载完整客户端的安装包吗？\n"
    L"选“是”将打开安装包下载页面，选“否”则停止升级。";

QString Q(const wchar_t* text) { return QString::fromWCharArray(text); }

// The window's layout is kept in dialog units at its 9-point font: about 1.5 pixels each.
QRect Du(int x, int y, int w, int h) {
    auto px = [](int v) { return v * 3 / 2; };
    return QRect(px(x), px(y), std::max(1, px(w)), std::max(1, px(h)));
}

QFont DialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC")});
    font.setPointSize(9);
    return font;
}

// A bold SimSun of `size` pixels at 96 dpi, scaled to the screen's resolution.
QFont CreateBoldSimSun(int size, int logicalDpiY) {
    QFont font = DialogFont();
    font.setPixelSize(size * (logicalDpiY > 0 ? logicalDpiY : 96) / 96);
    font.setBold(true);
    return font;
}

// The picture at the window's left side, painted at the size of its frame (in device pixels,
// so it stays sharp on a scaled screen): its layout was made for 164 x 314.
QPixmap SidePicture(const QSize& size, qreal ratio) {
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    QPainter painter(&pixmap);
    const qreal sx = size.width() / 164.0, sy = size.height() / 314.0;
    const qreal s = std::min(sx, sy);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(0x1E, 0x5A, 0xB4));
    gradient.setColorAt(1, QColor(0x0B, 0x24, 0x5C));
    painter.fillRect(QRect(QPoint(0, 0), size), gradient);
    painter.setRenderHint(QPainter::Antialiasing);
    const int icon = static_cast<int>(64 * s);
    painter.drawPixmap(QRect((size.width() - icon) / 2, static_cast<int>(60 * sy), icon, icon),
                       AppIcon().pixmap(QSize(icon, icon) * ratio));
    QFont font = DialogFont();
    font.setPixelSize(std::max(1, static_cast<int>(20 * s)));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 150 * sy, size.width(), 40 * sy), Qt::AlignCenter,
                     QStringLiteral("Tarnwick"));
    font.setPixelSize(std::max(1, static_cast<int>(14 * s)));
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRectF(0, 190 * sy, size.width(), 30 * sy), Qt::AlignCenter,
                     QStringLiteral("客户端自动升级"));
    painter.end();
    return pixmap;
}

// Creates the log file under a name no other updater holds: two updaters started within
// the same second would otherwise empty each other's file. The file is written through this
// descriptor only: reopened by name, it could be another user's by then. "" and -1 when
// nothing can be created (for example because the folder does not exist).
std::wstring CreateLogFileExclusive(const std::wstring& folder, int& fd) {
    const std::wstring base = LogFilePath(folder);
    const std::wstring stem = base.substr(0, base.size() - 4);  // without ".log"
    for (int n = 1; n <= 100; ++n) {
        std::wstring path = n == 1 ? base : platform::WFormat(L"%s_%d.log", stem, n);
        fd = ::open(platform::NativePath(path).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return path;
        if (errno != EEXIST) break;
    }
    fd = -1;
    return std::wstring();
}

}  // namespace

UpdateDlg::UpdateDlg(std::shared_ptr<IShell> shell)
    : m_shell(shell ? std::move(shell) : MakeDesktopShell()) {
    m_pModel = std::make_shared<UpdateModel>();
    m_pWorker = std::make_unique<UpdateWorker>(
        m_pModel.get(),
        [this](uint32_t msg, uint32_t wParam, int32_t lParam) { PostMsg(msg, wParam, lParam); });
}

UpdateDlg::~UpdateDlg() {
    // No entry may reach this object once it starts to go, and no run may outlive it.
    if (m_sinkAdded) GetLogger()->RemoveSink(kLogSinkName);
    if (m_hThread.joinable()) {
        while (!m_threadEnded.load()) {
            m_pWorker->Cancel();  // again, should the run have set itself running after a cancel
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_hThread.join();
    }
    m_pWorker.reset();
    m_pEditLog.reset();
    m_pModel.reset();
}

bool UpdateDlg::Create() {
    BuildWindow();
    OnInitDialog();
    // The platform window must exist for the dialog to be shown at all.
    winId();
    return windowHandle() != nullptr;
}

void UpdateDlg::BuildWindow() {
    setWindowTitle(QStringLiteral("Tarnwick客户端自动升级工具"));
    setWindowIcon(AppIcon());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont());
    setFixedSize(Du(0, 0, 359, 191).size());

    m_updateButton = new QPushButton(Q(kCaptionUpdate), this);
    m_updateButton->setDefault(true);
    m_updateButton->setAutoDefault(true);
    m_updateButton->setGeometry(Du(246, 168, 50, 18));
    m_updateButton->setEnabled(false);
    // A click acts on what the button showed when it went down: a press made while it read
    // "Stop" may come out as a click only after the run has ended (a mnemonic's click follows
    // its key after a delay; a busy window handles both later), and then it must not start
    // a new run, nor ask to stop one that is over.
    connect(m_updateButton, &QPushButton::pressed, this, [this] {
        m_press = PressNow();
        m_pressDown = true;
    });
    connect(m_updateButton, &QPushButton::clicked, this, [this] {
        const UpdatePress press = m_pressDown ? m_press : PressNow();
        m_pressDown = false;
        CarryOutPress(press);
    });

    m_quitButton = new QPushButton(Q(kCaptionQuit), this);
    m_quitButton->setAutoDefault(false);
    m_quitButton->setGeometry(Du(302, 168, 50, 18));
    connect(m_quitButton, &QPushButton::clicked, this, [this] { OnQuit(); });

    m_logView = new QTextBrowser(this);
    m_logView->setGeometry(Du(84, 20, 268, 135));
    m_logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_logView->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);

    auto* separator = new QFrame(this);
    separator->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    separator->setGeometry(Du(5, 164, 347, 1).adjusted(0, 0, 0, 1));

    m_status = new QLabel(QStringLiteral("状态："), this);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_status->setGeometry(Du(84, 5, 152, 12));

    auto* side = new QLabel(this);
    side->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    side->setAlignment(Qt::AlignCenter);
    side->setGeometry(Du(5, 5, 73, 157));
    side->setObjectName(QStringLiteral("sidePicture"));
    side->setPixmap(SidePicture(side->contentsRect().size(), devicePixelRatioF()));

    m_hProgress = new QProgressBar(this);
    m_hProgress->setGeometry(Du(84, 155, 268, 7));
    m_hProgress->setTextVisible(false);

    m_aboutText = new QLabel(QStringLiteral("双击此处查看关于信息"), this);
    m_aboutText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_aboutText->setGeometry(Du(84, 168, 152, 18));
    m_aboutText->installEventFilter(this);

    setTabOrder(m_updateButton, m_quitButton);
    setTabOrder(m_quitButton, m_logView);

    // Alt+Q quits also while the Quit button is disabled (it then asks before stopping a
    // run); while the button is enabled, its own mnemonic does it.
    m_quitAccelerator = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Q), this);
    connect(m_quitAccelerator, &QShortcut::activated, this, [this] { OnQuit(); });
    SyncQuitAccelerator();
}

void UpdateDlg::OnInitDialog() {
    m_pEditLog = std::make_unique<EditLog>(m_logView);
    m_pEditLog->SetLinkHandler([this](const std::wstring& target) { OnLinkClicked(target); });

    m_hProgress->setRange(0, 100);
    m_hProgress->setValue(0);

    m_status->setFont(CreateBoldSimSun(12, logicalDpiY()));

    QTextCharFormat format = m_pEditLog->GetDefaultCharFormat();
    format.setForeground(QColor(0x00, 0x00, 0x33));
    m_pEditLog->SetDefaultCharFormat(format);

    InitLogView();
    InitLogFile();
    WarnAboutRejectedAddress();

    std::wstring luaFile = m_pModel->GetArgs()->GetArgValue(L"testlua");
    if (!luaFile.empty()) RunTestScript(luaFile);
}

void UpdateDlg::InitLogView() {
    assert(m_pEditLog && "m_pEditLog");
    m_pEditLog->Clear();
    const std::wstring strDesc = ReplaceAllCRLF(IDS_WELCOME);
    m_pEditLog->SetText(strDesc);
    m_linkRange = CharRange{};

    const std::wstring serverUrl = m_pModel->GetServerUrlString();
    if (!serverUrl.empty()) {
        m_updateButton->setEnabled(true);
        m_downloadUrl = m_pModel->GetDownloadUrlString();
        // Shown in its display form: a password in the address never reaches the window.
        const std::wstring serverHomePage = Url(m_downloadUrl).ToDisplayString();
        if (serverHomePage.empty()) {
            m_pEditLog->AppendText(ReplaceAllCRLF(IDS_START_ONLY));
            return;
        }
        const std::wstring strFormat = ReplaceAllCRLF(IDS_MANUAL_DOWNLOAD);
        const size_t slot = strFormat.find(L"%s");
        std::wstring line = strFormat;
        line.replace(slot, 2, serverHomePage);
        m_pEditLog->AppendText(line);
        if (!serverHomePage.empty()) {
            m_linkRange.cpMin = static_cast<int>(strDesc.size() + slot);
            m_linkRange.cpMax = m_linkRange.cpMin + static_cast<int>(serverHomePage.size());
            m_pEditLog->SetLink(m_linkRange);
        }
    } else {
        m_updateButton->setEnabled(false);
        m_pEditLog->AppendText(IDS_NO_SERVER);
    }
}

void UpdateDlg::WarnAboutRejectedAddress() {
    // An address the pattern rejects would otherwise read as no configuration at all.
    const struct {
        const wchar_t* key;
        std::wstring configured, accepted;
    } addresses[] = {
        {L"ServerHttpUrl", m_pModel->GetConfiguredServerUrl(), m_pModel->GetServerUrlString()},
        {L"DownloadUrl", m_pModel->GetConfiguredDownloadUrl(), m_pModel->GetDownloadUrlString()},
    };
    for (const auto& a : addresses) {
        if (!a.configured.empty() && a.accepted.empty())
            GetLogger()->LogWarn(L"配置的地址无法识别（%s）：%s\n", std::wstring(a.key),
                                 DisplayAddress(a.configured));
    }
}

void UpdateDlg::InitLogFile() {
    auto logger = GetLogger();
    int fd = -1;
    m_logFile = CreateLogFileExclusive(m_pModel->GetUserPath() + L"/log", fd);
    // Without a log file the updater runs on; the view and standard output still show all.
    if (fd >= 0 && !logger->UseLogFile(fd)) m_logFile.clear();
    logger->AddSink(kLogSinkName, [this](std::shared_ptr<const LoggerLogInfo> info) {
        PostLogInfo(std::move(info));
    });
    m_sinkAdded = true;
}

void UpdateDlg::RunTestScript(const std::wstring& scriptPath) {
    LuaScript script;
    // Printed text goes straight into the view, as printed (never used as a format).
    SetUpScriptEnvironment(
        script, *m_pModel, m_pModel->GetTempPath(), ScriptRun::Test,
        [this](const std::wstring& text) { m_pEditLog->AppendLog(text, LOG_TYPE_INFO); });

    if (!script.DoFile(WideToAnsi(scriptPath)))
        m_pEditLog->AppendLog(Utf8ToWide(script.GetLastError()), LOG_TYPE_ERROR);
}

void UpdateDlg::PostMsg(uint32_t msg, uint32_t wParam, int32_t lParam) {
    QCoreApplication::postEvent(this, new WorkerMessageEvent(msg, wParam, lParam));
}

void UpdateDlg::PostLogInfo(std::shared_ptr<const LoggerLogInfo> logInfo) {
    assert(logInfo && "logInfo");
    // Debug entries never reach the view: they need not wait for it either.
    if (!logInfo || logInfo->type <= LOG_TYPE_DEBUG) return;
    // One event per entry would leave the window handling nothing else while a run prints
    // faster than the view shows: entries wait here, and one event stands for all of them.
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_logIncoming.push_back(std::move(logInfo));
        post = !m_logBatchPosted;
        m_logBatchPosted = true;
    }
    if (post) QCoreApplication::postEvent(this, new LogBatchEvent());
}

void UpdateDlg::ShowWaitingLog() {
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (auto& info : m_logIncoming) m_logWaiting.push_back(std::move(info));
        m_logIncoming.clear();
    }
    // A share per turn of the event loop, sized so that a turn takes about a frame: input,
    // painting and the worker's messages are handled between shares.
    const auto start = std::chrono::steady_clock::now();
    const size_t share = std::min(m_logShare, m_logWaiting.size());
    if (share > 0) {
        m_pEditLog->BeginAppend();
        for (size_t i = 0; i < share; ++i) {
            AppendLogInfo(*m_logWaiting.front());
            m_logWaiting.pop_front();
        }
        m_pEditLog->EndAppend();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > std::chrono::milliseconds(24))
        m_logShare = std::max<size_t>(16, m_logShare / 2);
    else if (took < std::chrono::milliseconds(8) && share == m_logShare)
        m_logShare = std::min<size_t>(65536, m_logShare * 2);

    bool more;
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        more = !m_logWaiting.empty() || !m_logIncoming.empty();
        if (!more) m_logBatchPosted = false;
    }
    // Posted anew, the rest waits behind whatever arrived during this share.
    if (more) QCoreApplication::postEvent(this, new LogBatchEvent());
}

bool UpdateDlg::event(QEvent* e) {
    if (e->type() == WorkerMessageEvent::EventType()) {
        auto* message = static_cast<WorkerMessageEvent*>(e);
        OnWorkerMessage(message->msg, message->wParam);
        return true;
    }
    if (e->type() == LogBatchEvent::EventType()) {
        ShowWaitingLog();
        return true;
    }
    if (e->type() == RunThreadEndedEvent::EventType()) {
        OnRunThreadEnded();
        return true;
    }
    return QDialog::event(e);
}

void UpdateDlg::closeEvent(QCloseEvent* e) {
    // The close box is the quit command; the window itself stays until the program ends.
    e->ignore();
    OnQuit();
}

bool UpdateDlg::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_aboutText && e->type() == QEvent::MouseButtonDblClick) {
        OnAboutText();
        return true;
    }
    return QDialog::eventFilter(watched, e);
}

void UpdateDlg::OnAboutText() {
    AboutDlg about(this, m_shell);
    about.exec();
}

void UpdateDlg::AppendLogInfo(const LoggerLogInfo& logInfo) {
    if (logInfo.type > LOG_TYPE_DEBUG && logInfo.type <= LOG_TYPE_ERROR)
        m_pEditLog->AppendLog(logInfo.text, logInfo.type);
}

void UpdateDlg::SetMarquee(bool on) {
    m_marquee = on;
    if (on) {
        m_hProgress->setRange(0, 0);
    } else {
        m_hProgress->setRange(0, 100);
        m_hProgress->setValue(m_position);
    }
}

void UpdateDlg::SetPosition(int position) {
    m_position = std::max(0, std::min(100, position));
    if (!m_marquee) m_hProgress->setValue(m_position);
}

void UpdateDlg::SetDlgBtnState(bool enable) {
    m_updateButton->setEnabled(enable);
    m_quitButton->setEnabled(enable);
    SyncQuitAccelerator();
}

void UpdateDlg::SyncQuitAccelerator() {
    if (m_quitAccelerator) m_quitAccelerator->setEnabled(!m_quitButton->isEnabled());
}

void UpdateDlg::SetButtonsFromEnding() {
    m_updateButton->setText(Q(kCaptionUpdate));
    // A successful run leaves no second run in this process.
    m_updateButton->setEnabled(m_lastEnding != UM_SUCCEEDED);
    m_quitButton->setEnabled(true);
    SyncQuitAccelerator();
}

void UpdateDlg::OnWorkerMessage(uint32_t msg, uint32_t wParam) {
    switch (msg) {
    case UM_STARTED:
        m_updateButton->setText(Q(kCaptionStop));
        m_quitButton->setEnabled(false);
        SyncQuitAccelerator();
        break;
    case UM_NO_CLIENT:
        SetMarquee(false);
        if (wParam == 0 &&
            PromptYesNo(static_cast<QWidget*>(this), kNoClientQuestion, kPromptCaption)) {
            // The question offers the download page; the server address is only the fallback.
            std::wstring url = m_pModel->GetDownloadUrlString();
            if (url.empty()) url = m_pModel->GetServerUrlString();
            OpenUrl(url);
        }
        break;
    case UM_PROGRESS: SetPosition(static_cast<int>(wParam)); break;
    case UM_MARQUEE: SetMarquee(wParam != 0); break;
    case UM_EXTRACTING: SetMarquee(true); break;
    case UM_EXTRACTED: SetMarquee(false); break;
    case UM_UPDATING_FILES:
        SetMarquee(true);
        m_filePhase = true;
        SetDlgBtnState(false);
        break;
    case UM_SUCCEEDED:
    case UM_CANCELLED:
    case UM_FAILED:
        SetMarquee(false);
        SetPosition(0);
        m_lastEnding = msg;
        m_runActive = false;
        m_filePhase = false;
        if (msg == UM_SUCCEEDED) m_bUpdated = true;
        // While a stop is being waited for, both buttons stay disabled until the thread ends.
        if (!m_waiting) SetButtonsFromEnding();
        if (m_quitWhenRunEnds) {
            m_quitWhenRunEnds = false;
            Quit(m_quitStartsClient && m_bUpdated);
        }
        break;
    default: break;
    }
}

void UpdateDlg::OnUpdateButton() { CarryOutPress(PressNow()); }

void UpdateDlg::CatchUpWithRun() {
    QCoreApplication::sendPostedEvents(this, WorkerMessageEvent::EventType());
}

void UpdateDlg::CarryOutPress(UpdatePress press) {
    if (m_waiting || m_asking || m_quitRequested) return;
    CatchUpWithRun();
    if (m_quitRequested) return;
    if (press.stop) {
        // Only the run the press was aimed at, and only while it can still be stopped.
        if (!m_runActive || m_runNumber != press.run || m_filePhase) return;
        ConfirmStop(false);
        if (m_quitPending) {
            m_quitPending = false;
            OnQuit();
        }
        return;
    }
    // A start only from the state the press was made in; after a success there is no
    // second run in this process.
    if (m_runActive || m_runNumber != press.run || m_bUpdated || !m_updateButton->isEnabled())
        return;
    JoinRunThread();
    // Marked before the thread starts: a second press from here on asks to stop this run
    // instead of starting another on the same worker.
    m_runActive = true;
    ++m_runNumber;
    m_lastEnding = 0;
    m_threadEnded = false;
    m_hThread = std::thread([this] {
        m_pWorker->Run();
        m_threadEnded = true;
        QCoreApplication::postEvent(this, new RunThreadEndedEvent());
    });
}

void UpdateDlg::OnRunThreadEnded() { JoinRunThread(); }

void UpdateDlg::JoinRunThread() {
    if (m_hThread.joinable() && m_threadEnded.load()) m_hThread.join();
}

bool UpdateDlg::ConfirmStop(bool quitting) {
    // The run goes on while the question is open: holding a thread at an arbitrary point
    // could hold a lock this thread needs meanwhile.
    m_asking = true;
    bool yes = PromptYesNo(static_cast<QWidget*>(this), kStopQuestion, kPromptCaption);
    m_asking = false;
    if (!yes || m_quitRequested) return false;
    // The run may have ended meanwhile (nothing left to stop), or reached its file phase,
    // where it can no longer be stopped: then the stop, and a quit, wait for the files.
    if (!m_runActive) return true;
    if (m_filePhase) {
        if (quitting) {
            if (!m_quitWhenRunEnds)
                GetLogger()->LogWarn(L"正在更新文件，程序将在文件更新完成后退出。\n");
            m_quitWhenRunEnds = true;
            m_quitStartsClient = true;
        } else {
            GetLogger()->LogWarn(L"正在更新文件，无法中止，请等待文件更新完成。\n");
        }
        return false;
    }

    m_pWorker->Cancel();
    GetLogger()->LogInfo(L"正在停止升级...\n");
    SetDlgBtnState(false);
    WaitForRunThread();
    SetButtonsFromEnding();
    return true;
}

void UpdateDlg::WaitForRunThread() {
    if (!m_hThread.joinable()) return;
    m_waiting = true;
    // A cancel that came before the run marked itself running is lost: repeat it until
    // the thread has ended. The timer also wakes the wait below.
    QTimer recancel;
    connect(&recancel, &QTimer::timeout, this, [this] { m_pWorker->Cancel(); });
    recancel.start(10);
    // The worker's last messages and then its thread's end event (which joins the thread)
    // are handled here, as is everything else the window receives meanwhile.
    while (m_hThread.joinable()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    recancel.stop();
    m_waiting = false;
}

void UpdateDlg::OnQuit() {
    if (m_asking) return;
    // A run that has ended meanwhile is not asked about.
    if (!m_waiting) CatchUpWithRun();
    if (m_waiting) {
        // Waiting for the run to stop: quit once it has.
        m_quitPending = true;
        return;
    }
    // Quit is disabled in the file phase; the close box and the accelerator honour that.
    if (m_filePhase) return;
    if (m_runActive) {
        // A run that succeeded while the question was open takes the normal quit.
        if (ConfirmStop(true)) Quit(m_bUpdated);
        return;
    }
    Quit(m_bUpdated);
}

void UpdateDlg::WatchQuitSignals() {
    if (!m_quitSignals)
        m_quitSignals = std::make_unique<QuitSignals>([this](int signo) { OnQuitSignal(signo); });
}

void UpdateDlg::OnQuitSignal(int) {
    if (m_quitRequested) return;
    if (m_filePhase) {
        // Ending now would leave the installation half-updated.
        if (!m_quitWhenRunEnds)
            GetLogger()->LogWarn(L"正在更新文件，程序将在文件更新完成后退出。\n");
        m_quitWhenRunEnds = true;
        m_quitStartsClient = false;
        return;
    }
    if (m_waiting) {
        m_quitPending = true;
        return;
    }
    if (m_runActive) {
        m_pWorker->Cancel();
        GetLogger()->LogInfo(L"正在停止升级...\n");
        SetDlgBtnState(false);
        WaitForRunThread();
        SetButtonsFromEnding();
    }
    Quit(false);
}

void UpdateDlg::Quit(bool startClient) {
    if (m_quitRequested) return;
    m_quitRequested = true;
    if (startClient) {
        const std::wstring installPath = m_pModel->GetInstallPath();
        if (!installPath.empty())
            m_shell->StartProgram({platform::NativePath(installPath + L"/" + CLIENT_EXE)});
    }
    if (m_quitHandler)
        m_quitHandler(0);
    else
        QCoreApplication::exit(0);
}

void UpdateDlg::OpenUrl(const std::wstring& url) {
    if (!url.empty()) m_shell->OpenUrl(url);
}

void UpdateDlg::OnLinkClicked(const std::wstring& target) {
    // The view shows the address without its password; open the real one.
    if (m_linkRange.cpMax > m_linkRange.cpMin && target == m_pEditLog->GetTextRange(m_linkRange))
        OpenUrl(m_downloadUrl);
    else
        OpenUrl(target);
}
