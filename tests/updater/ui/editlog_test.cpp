// The log view on a real QTextBrowser: line rewinding, colours per level, links, ranges,
// copying and the right-click menu.
#include "updater/ui/editlog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

#include "ui_fixture.h"

namespace {

class EditLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::App();
        view = std::make_unique<QTextBrowser>();
        log = std::make_unique<EditLog>(view.get());
        QTextCharFormat format = log->GetDefaultCharFormat();
        format.setForeground(kInfoColor);
        ASSERT_TRUE(log->SetDefaultCharFormat(format));
    }

    // The colour of the character at a position.
    QColor ColorAt(int position) {
        QTextCursor cursor(view->document());
        cursor.setPosition(position);
        cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
        return cursor.charFormat().foreground().color();
    }
    int Find(const QString& text) { return view->document()->toPlainText().indexOf(text); }

    const QColor kInfoColor{0x00, 0x00, 0x33};
    std::unique_ptr<QTextBrowser> view;
    std::unique_ptr<EditLog> log;
};

TEST_F(EditLogTest, LineEndsAndLoneCarriageReturns) {
    struct Case {
        std::vector<std::wstring> entries;
        std::wstring shown;
    } cases[] = {
        {{L"a\r\nb"}, L"a\nb"},        // CR LF is one line break
        {{L"50%", L"\r60%"}, L"60%"},  // a progress line rewrites itself
        {{L"x\ry"}, L"y"},             // a lone CR erases its line
        {{L"head\n", L"\r10%", L"\r20%", L"\r30%\n", L"done"}, L"head\n30%\ndone"},
        {{L"a\r\n\r\nb\r"}, L"a\n\n"},               // a trailing CR empties the last line
        {{L"one\ntwo", L"\rthree"}, L"one\nthree"},  // only the current line goes
        // An entry that does not rewind starts below an open progress line; one that
        // ends the line itself needs no second break.
        {{L"\r10%", L"\r20%", L"stopping\n", L"\r30%"}, L"20%\nstopping\n30%"},
        {{L"\r10%", L"\r\n", L"done"}, L"10%\ndone"},
    };
    // Entries appended as one edit show exactly what they show one by one.
    for (bool oneEdit : {false, true}) {
        for (const Case& c : cases) {
            log->Clear();
            if (oneEdit) log->BeginAppend();
            for (const std::wstring& e : c.entries) log->AppendLog(e, LOG_TYPE_INFO);
            if (oneEdit) log->EndAppend();
            EXPECT_EQ(c.shown, log->GetText())
                << testing::PrintToString(c.entries.size()) << " one edit: " << oneEdit;
        }
    }
}

// A reader who scrolled back to read stays where they are; one at the end is taken along.
// Ctrl+Home and Ctrl+End go to either end.
TEST_F(EditLogTest, FollowsTheEndOnlyFromTheEnd) {
    view->resize(300, 120);
    view->show();
    for (int i = 0; i < 200; ++i)
        log->AppendLog(L"line " + std::to_wstring(i) + L"\n", LOG_TYPE_INFO);
    QScrollBar* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->maximum(), bar->value());

    auto press = [&](Qt::Key key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::ControlModifier);
        QCoreApplication::sendEvent(view.get(), &event);
    };
    press(Qt::Key_Home);
    EXPECT_EQ(bar->minimum(), bar->value());
    log->AppendLog(L"\r正在下载升级包，已下载1KB......", LOG_TYPE_INFO);
    log->AppendLog(L"more\n", LOG_TYPE_WARN);
    EXPECT_EQ(bar->minimum(), bar->value());

    press(Qt::Key_End);
    EXPECT_EQ(bar->maximum(), bar->value());
    log->AppendLog(L"last\n", LOG_TYPE_INFO);
    EXPECT_EQ(bar->maximum(), bar->value());

    // Large edits, with events handled between them, as the dialog hands entries over.
    for (int edit = 0; edit < 3; ++edit) {
        log->BeginAppend();
        for (int i = 0; i < 2000; ++i)
            log->AppendLog(L"entry " + std::to_wstring(i) + L"\n", LOG_TYPE_INFO);
        log->EndAppend();
        uitest::ProcessEvents();
        EXPECT_EQ(bar->maximum(), bar->value()) << edit;
    }
}

// The text colours were chosen for a white page: a dark desktop theme changes neither the
// page nor the selection, and the selection stays visible without the focus.
TEST_F(EditLogTest, PageAndSelectionColoursIgnoreADarkTheme) {
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Highlight, QColor(0x40, 0x40, 0x40));
    dark.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0x30, 0x30, 0x30));
    QTextBrowser darkView;
    darkView.setPalette(dark);
    EditLog darkLog(&darkView);
    const QPalette p = darkView.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        EXPECT_EQ(QColor(Qt::white), p.color(group, QPalette::Base));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Highlight),
                  p.color(group, QPalette::Highlight));
        EXPECT_EQ(QColor(Qt::white), p.color(group, QPalette::HighlightedText));
    }
    EXPECT_NE(QColor(0x40, 0x40, 0x40), p.color(QPalette::Active, QPalette::Highlight));
}

TEST_F(EditLogTest, EachLevelHasItsColourAndPlainTextKeepsTheDefault) {
    for (bool oneEdit : {false, true}) {
        SCOPED_TRACE(oneEdit ? "one edit" : "entry by entry");
        log->SetText(L"welcome\r\n");
        log->AppendText(L"hint ");
        if (oneEdit) log->BeginAppend();
        log->AppendLog(L"info ", LOG_TYPE_INFO);
        log->AppendLog(L"ok ", LOG_TYPE_OK);
        log->AppendLog(L"ok2 ", LOG_TYPE_OK);
        log->AppendLog(L"warn ", LOG_TYPE_WARN);
        log->AppendLog(L"info2 ", LOG_TYPE_INFO);
        log->AppendLog(L"error ", LOG_TYPE_ERROR);
        log->AppendLog(L"other", static_cast<LogType>(7));
        if (oneEdit) log->EndAppend();

        EXPECT_EQ(kInfoColor, ColorAt(Find("welcome")));
        EXPECT_EQ(kInfoColor, ColorAt(Find("hint")));
        EXPECT_EQ(kInfoColor, ColorAt(Find("info")));
        EXPECT_EQ(QColor(0x00, 0x80, 0x00), ColorAt(Find("ok")));
        EXPECT_EQ(QColor(0x00, 0x80, 0x00), ColorAt(Find("ok2")));
        EXPECT_EQ(QColor(0xFF, 0x40, 0x00), ColorAt(Find("warn")));
        EXPECT_EQ(kInfoColor, ColorAt(Find("info2")));
        EXPECT_EQ(QColor(0xFF, 0x00, 0x00), ColorAt(Find("error")));
        // Any other level takes the colour already at the insertion point.
        EXPECT_EQ(QColor(0xFF, 0x00, 0x00), ColorAt(Find("other")));
    }
}

TEST_F(EditLogTest, LinkRangeReadsBackWithoutDisturbingTheSelection) {
    log->SetText(L"address: ");
    int start = static_cast<int>(std::wstring(L"address: ").size());
    int length = log->AppendText(L"http://example.com/d\r\n");
    ASSERT_EQ(21, length);
    CharRange range{start, start + 20};
    log->SetLink(range);

    QTextCursor selection(view->document());
    selection.setPosition(1);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);

    EXPECT_EQ(L"http://example.com/d", log->GetTextRange(range));
    EXPECT_EQ(1, view->textCursor().selectionStart());
    EXPECT_EQ(4, view->textCursor().selectionEnd());

    QTextCursor at(view->document());
    at.setPosition(start + 3);
    at.setPosition(start + 4, QTextCursor::KeepAnchor);
    EXPECT_TRUE(at.charFormat().isAnchor());
    EXPECT_EQ(QStringLiteral("http://example.com/d"), at.charFormat().anchorHref());
    at.setPosition(start - 2);
    at.setPosition(start - 1, QTextCursor::KeepAnchor);
    EXPECT_FALSE(at.charFormat().isAnchor());

    std::wstring clicked;
    log->SetLinkHandler([&](const std::wstring& target) { clicked = target; });
    emit view->anchorClicked(QUrl(QStringLiteral("http://example.com/d")));
    EXPECT_EQ(L"http://example.com/d", clicked);
    EXPECT_EQ(L"address: http://example.com/d\n", log->GetText());  // a click never navigates
}

TEST_F(EditLogTest, PositionsBeyondSixteenBitsStayExact) {
    // A long session: far more than 65,535 characters, then a link and a rewound line.
    std::wstring line(99, L'x');
    line += L'\n';
    for (int i = 0; i < 800; ++i) log->AppendLog(line, LOG_TYPE_INFO);
    int start = static_cast<int>(log->GetText().size());
    ASSERT_GT(start, 70000);
    log->AppendText(L"http://far.example/");
    CharRange range{start, start + 19};
    log->SetLink(range);
    EXPECT_EQ(L"http://far.example/", log->GetTextRange(range));
    log->AppendLog(L"\n50%", LOG_TYPE_INFO);
    log->AppendLog(L"\r60%", LOG_TYPE_INFO);
    std::wstring text = log->GetText();
    EXPECT_EQ(L"http://far.example/\n60%", text.substr(start));
}

TEST_F(EditLogTest, MenuSelectsCopiesAndCopiesAllKeepingTheSelection) {
    log->SetText(L"first line\r\nsecond line");
    QMenu* menu = log->CreateContextMenu();
    QList<QAction*> actions = menu->actions();
    ASSERT_EQ(3, actions.size());
    EXPECT_EQ(QStringLiteral("全选(A)"), actions[0]->text());
    EXPECT_EQ(QStringLiteral("复制(&C)"), actions[1]->text());
    EXPECT_EQ(QStringLiteral("复制全部"), actions[2]->text());

    QClipboard* clipboard = QGuiApplication::clipboard();
    QTextCursor selection(view->document());
    selection.setPosition(6);
    selection.setPosition(10, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);

    actions[1]->trigger();  // copy
    EXPECT_EQ(QStringLiteral("line"), clipboard->text());

    clipboard->clear();
    actions[2]->trigger();  // copy all
    EXPECT_EQ(QStringLiteral("first line\nsecond line"), clipboard->text());
    EXPECT_EQ(6, view->textCursor().selectionStart());
    EXPECT_EQ(10, view->textCursor().selectionEnd());

    actions[0]->trigger();  // select all
    EXPECT_EQ(0, view->textCursor().selectionStart());
    EXPECT_EQ(static_cast<int>(log->GetText().size()), view->textCursor().selectionEnd());
    delete menu;
}

}  // namespace
