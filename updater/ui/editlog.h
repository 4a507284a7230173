#pragma once
// The log view: a read-only rich-text widget that shows each log entry in its level's
// colour, lets a lone CR rewind the current paragraph (so a progress line overwrites
// itself), marks ranges as links and offers select-all / copy / copy-all on a right click.
// Positions are full-width character positions; a paragraph break counts as one.
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>

#include <functional>
#include <string>

#include "updater/update_logger.h"

class QMenu;
class QTextBrowser;

// A range of character positions, start inclusive, end exclusive.
struct CharRange {
    int cpMin = 0;
    int cpMax = 0;
};

class EditLog {
public:
    using LinkHandler = std::function<void(const std::wstring& target)>;

    // The widget stays owned by its parent window.
    explicit EditLog(QTextBrowser* view);
    EditLog(const EditLog&) = delete;
    EditLog& operator=(const EditLog&) = delete;

    void AppendLog(const std::wstring& text, LogType type);
    // Entries appended between these two calls reach the widget as one edit: it lays the text
    // out and scrolls once, not once per entry. Calls do not nest.
    void BeginAppend();
    void EndAppend();
    // Inserts at the end in the default format; returns the number of positions added.
    int AppendText(const std::wstring& text);
    void Clear();
    void SetText(const std::wstring& text);
    void SetLink(const CharRange& range);
    // The text of the range; the user's selection is left alone.
    std::wstring GetTextRange(const CharRange& range) const;
    void SelectAll();
    void Copy();
    // The whole log to the clipboard; the user's selection is left as it was.
    void CopyAll();

    QTextCharFormat GetDefaultCharFormat() const { return m_defaultFormat; }
    bool SetDefaultCharFormat(const QTextCharFormat& format);

    // Called with the link's target when the user clicks a link.
    void SetLinkHandler(LinkHandler handler) { m_linkHandler = std::move(handler); }

    // The right-click menu (its actions act on this view); the caller owns it.
    QMenu* CreateContextMenu() const;
    QTextBrowser* View() const { return m_view; }
    // The whole text, paragraphs separated by "\n".
    std::wstring GetText() const;

private:
    QTextCharFormat FormatFor(LogType type) const;
    void ScrollToBottom();
    // Text of one level for the end of the view; consecutive text of the same level is
    // inserted at once.
    void AddRun(const std::wstring& text, size_t from, size_t to, LogType type);
    void FlushRun();

    QTextBrowser* m_view;
    QTextCharFormat m_defaultFormat;
    LinkHandler m_linkHandler;
    // The last entry rewound its line and did not end it (a progress line).
    bool m_progressOpen = false;

    // Between BeginAppend and EndAppend: the insertion point at the end, whether the reader
    // was at the end when the edit began, and the text not yet inserted with its level.
    bool m_appending = false;
    bool m_follow = false;
    QTextCursor m_cursor;
    QString m_run;
    LogType m_runType = LOG_TYPE_INFO;
};

// Every CR LF pair of the text as one LF; a CR left over is a lone CR.
std::wstring ReplaceAllCRLF(const std::wstring& text);

// Text colours of the levels (Info takes the view's default text colour).
QColor LogTypeColor(LogType type, const QColor& defaultColor);
