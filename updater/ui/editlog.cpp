#include "updater/ui/editlog.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <cassert>

std::wstring ReplaceAllCRLF(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
        out += text[i];
    }
    return out;
}

QColor LogTypeColor(LogType type, const QColor& defaultColor) {
    switch (type) {
    case LOG_TYPE_OK: return QColor(0x00, 0x80, 0x00);
    case LOG_TYPE_WARN: return QColor(0xFF, 0x40, 0x00);
    case LOG_TYPE_ERROR: return QColor(0xFF, 0x00, 0x00);
    default: return defaultColor;
    }
}

namespace {

// The text colours were chosen for a white page: the page and the selection stay as on
// the system they were made for, whatever the desktop theme says, and a selection stays
// visible when the focus leaves the view.
void PinColours(QWidget* view) {
    QPalette palette = view->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::Highlight, QColor(0x00, 0x78, 0xD7));
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    view->setPalette(palette);
}

// Ctrl+Home and Ctrl+End in a view that is not keyboard-editable.
class EndKeys : public QObject {
public:
    explicit EndKeys(QTextBrowser* view) : QObject(view), m_view(view) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(e);
        if (!(key->modifiers() & Qt::ControlModifier)) return false;
        if (key->key() != Qt::Key_Home && key->key() != Qt::Key_End) return false;
        const bool home = key->key() == Qt::Key_Home;
        QScrollBar* bar = m_view->verticalScrollBar();
        bar->setValue(home ? bar->minimum() : bar->maximum());
        return true;
    }

private:
    QTextBrowser* m_view;
};

QString ToQString(const std::wstring& text) { return QString::fromStdWString(text); }

// The plain text of a fragment with paragraph breaks as "\n".
std::wstring PlainText(const QTextCursor& cursor) {
    return cursor.selection().toPlainText().toStdWString();
}

}  // namespace

EditLog::EditLog(QTextBrowser* view) : m_view(view) {
    assert(m_view && "m_view");
    // Links are reported, never followed: following one would replace the log.
    m_view->setOpenLinks(false);
    m_view->setOpenExternalLinks(false);
    m_view->setReadOnly(true);
    // Without keyboard link navigation: with it, Qt treats the selection as the focus mark
    // and clears it whenever Tab takes the focus elsewhere.
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    m_view->setUndoRedoEnabled(false);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    PinColours(m_view);
    m_view->installEventFilter(new EndKeys(m_view));
    m_defaultFormat = m_view->currentCharFormat();
    m_defaultFormat.setForeground(m_view->palette().color(QPalette::Text));

    QObject::connect(m_view, &QTextBrowser::anchorClicked, m_view, [this](const QUrl& url) {
        if (m_linkHandler) m_linkHandler(url.toString().toStdWString());
    });
    QObject::connect(m_view, &QWidget::customContextMenuRequested, m_view, [this](const QPoint&) {
        QMenu* menu = CreateContextMenu();
        menu->exec(QCursor::pos());
        delete menu;
    });
}

QMenu* EditLog::CreateContextMenu() const {
    auto* menu = new QMenu(m_view);
    EditLog* self = const_cast<EditLog*>(this);
    menu->addAction(QStringLiteral("全选(A)"), m_view, [self] { self->SelectAll(); });
    menu->addAction(QStringLiteral("复制(&C)"), m_view, [self] { self->Copy(); });
    menu->addAction(QStringLiteral("复制全部"), m_view, [self] { self->CopyAll(); });
    return menu;
}

QTextCharFormat EditLog::FormatFor(LogType type) const {
    QTextCharFormat format = m_defaultFormat;
    format.setForeground(LogTypeColor(type, m_defaultFormat.foreground().color()));
    return format;
}

void EditLog::BeginAppend() {
    assert(!m_appending && "m_appending");
    // Only a reader already at the end is taken along; one who scrolled back stays put.
    QScrollBar* bar = m_view->verticalScrollBar();
    m_follow = bar->value() >= bar->maximum();
    m_cursor = QTextCursor(m_view->document());
    m_cursor.movePosition(QTextCursor::End);
    m_cursor.beginEditBlock();
    m_appending = true;
}

void EditLog::EndAppend() {
    assert(m_appending && "m_appending");
    FlushRun();
    m_cursor.endEditBlock();
    m_cursor = QTextCursor();
    m_appending = false;
    if (m_follow) ScrollToBottom();
}

void EditLog::AddRun(const std::wstring& text, size_t from, size_t to, LogType type) {
    if (to <= from) return;
    if (!m_run.isEmpty() && type != m_runType) FlushRun();
    m_runType = type;
    m_run += QString::fromWCharArray(text.data() + from, static_cast<qsizetype>(to - from));
}

void EditLog::FlushRun() {
    if (m_run.isEmpty()) return;
    // Any other level keeps the colour the text at the insertion point already has.
    if (m_runType >= LOG_TYPE_INFO && m_runType <= LOG_TYPE_ERROR)
        m_cursor.insertText(m_run, FormatFor(m_runType));
    else
        m_cursor.insertText(m_run);
    m_run.clear();
}

void EditLog::AppendLog(const std::wstring& text, LogType type) {
    const std::wstring logText = ReplaceAllCRLF(text);
    if (logText.empty()) return;
    const bool ownEdit = !m_appending;
    if (ownEdit) BeginAppend();

    // An entry that does not rewind starts below an open progress line, never glued to it.
    if (m_progressOpen && logText[0] != L'\r' && logText[0] != L'\n') {
        FlushRun();
        m_cursor.insertText(QStringLiteral("\n"), m_defaultFormat);
    }
    m_progressOpen = logText.find(L'\r') != std::wstring::npos && logText.back() != L'\n';
    size_t runStart = 0;
    for (size_t i = 0; i < logText.size(); ++i) {
        if (logText[i] != L'\r') continue;
        AddRun(logText, runStart, i, type);
        FlushRun();
        runStart = i + 1;
        // A lone CR erases the current paragraph and leaves the insertion point at its start.
        m_cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        m_cursor.removeSelectedText();
    }
    AddRun(logText, runStart, logText.size(), type);

    if (ownEdit) EndAppend();
}

int EditLog::AppendText(const std::wstring& text) {
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    int before = cursor.position();
    cursor.insertText(ToQString(ReplaceAllCRLF(text)), m_defaultFormat);
    m_progressOpen = false;
    return cursor.position() - before;
}

void EditLog::Clear() {
    m_view->clear();
    m_progressOpen = false;
}

void EditLog::SetText(const std::wstring& text) {
    m_view->clear();
    AppendText(text);
}

void EditLog::SetLink(const CharRange& range) {
    QTextCursor cursor(m_view->document());
    cursor.setPosition(range.cpMin);
    cursor.setPosition(range.cpMax, QTextCursor::KeepAnchor);
    QTextCharFormat format = cursor.charFormat();
    format.setAnchor(true);
    format.setAnchorHref(ToQString(PlainText(cursor)));
    format.setFontUnderline(false);
    // The usual link blue: the view's page is always white (see PinColours), where a white
    // link would vanish.
    format.setForeground(QColor(0x00, 0x00, 0xFF));
    cursor.mergeCharFormat(format);
}

std::wstring EditLog::GetTextRange(const CharRange& range) const {
    QTextCursor cursor(m_view->document());
    cursor.setPosition(range.cpMin);
    cursor.setPosition(range.cpMax, QTextCursor::KeepAnchor);
    return PlainText(cursor);
}

std::wstring EditLog::GetText() const { return m_view->document()->toPlainText().toStdWString(); }

void EditLog::SelectAll() { m_view->selectAll(); }

void EditLog::Copy() { m_view->copy(); }

void EditLog::CopyAll() {
    QTextCursor previous = m_view->textCursor();
    int scroll = m_view->verticalScrollBar()->value();
    m_view->selectAll();
    m_view->copy();
    m_view->setTextCursor(previous);
    m_view->verticalScrollBar()->setValue(scroll);
}

bool EditLog::SetDefaultCharFormat(const QTextCharFormat& format) {
    if (!format.isValid()) return false;
    m_defaultFormat = format;
    QPalette palette = m_view->palette();
    if (format.hasProperty(QTextFormat::ForegroundBrush))
        palette.setColor(QPalette::Text, format.foreground().color());
    m_view->setPalette(palette);
    return true;
}

void EditLog::ScrollToBottom() {
    QScrollBar* bar = m_view->verticalScrollBar();
    bar->setValue(bar->maximum());
}
