// The log view on a real QTextBrowser: line rewinding, colours per level, links, ranges,
// copying and the right-click menu.
#include "updater/ui/editlog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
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
    };
    for (const Case& c : cases) {
        log->Clear();
        for (const std::wstring& e : c.entries) log->AppendLog(e, LOG_TYPE_INFO);
        EXPECT_EQ(c.shown, log->GetText()) << testing::PrintToString(c.entries.size());
    }
}

TEST_F(EditLogTest, EachLevelHasItsColourAndPlainTextKeepsTheDefault) {
    log->SetText(L"welcome\r\n");
    log->AppendText(L"hint ");
    log->AppendLog(L"info ", LOG_TYPE_INFO);
    log->AppendLog(L"ok ", LOG_TYPE_OK);
    log->AppendLog(L"warn ", LOG_TYPE_WARN);
    log->AppendLog(L"error ", LOG_TYPE_ERROR);
    log->AppendLog(L"other", static_cast<LogType>(7));

    EXPECT_EQ(kInfoColor, ColorAt(Find("welcome")));
    EXPECT_EQ(kInfoColor, ColorAt(Find("hint")));
    EXPECT_EQ(kInfoColor, ColorAt(Find("info")));
    EXPECT_EQ(QColor(0x00, 0x80, 0x00), ColorAt(Find("ok")));
    EXPECT_EQ(QColor(0xFF, 0x40, 0x00), ColorAt(Find("warn")));
    EXPECT_EQ(QColor(0xFF, 0x00, 0x00), ColorAt(Find("error")));
    // Any other level takes the colour already at the insertion point.
    EXPECT_EQ(QColor(0xFF, 0x00, 0x00), ColorAt(Find("other")));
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
