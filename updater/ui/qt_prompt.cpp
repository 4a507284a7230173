/*
 * Shows prompt requests as modal QMessageBox dialogs. Ask maps the request's icon and buttons onto
 * a box, runs it and turns the clicked button into an answer. PromptYesNo and PromptMessage fill
 * in a request and pass it to ShowPrompt.
 */
#include "updater/ui/qt_prompt.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

PromptAnswer QtPrompt::Ask(const PromptRequest& request) {
    // The opaque owner is cast to a QWidget; a null owner gives a box with no parent.
    QMessageBox box(static_cast<QWidget*>(request.owner));
    box.setWindowTitle(QString::fromStdWString(request.caption));
    box.setText(QString::fromStdWString(request.text));
    // Plain text keeps markup-like characters in the message from being rendered.
    box.setTextFormat(Qt::PlainText);
    switch (request.icon) {
    case PromptIcon::Information: box.setIcon(QMessageBox::Information); break;
    case PromptIcon::Question: box.setIcon(QMessageBox::Question); break;
    case PromptIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case PromptIcon::Stop: box.setIcon(QMessageBox::Critical); break;
    case PromptIcon::None: break;
    }
    if (request.buttons == PromptButtons::YesNo) {
        QPushButton* yes = box.addButton(QStringLiteral("是(&Y)"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("否(&N)"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        // Escape or closing the window picks no, and any outcome other than the yes button returns
        // No.
        box.setEscapeButton(no);
        box.exec();
        return box.clickedButton() == yes ? PromptAnswer::Yes : PromptAnswer::No;
    }
    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
    // Every way out of the one-button box returns Ok.
    return PromptAnswer::Ok;
}

bool PromptYesNo(void* owner, const std::wstring& text, const std::wstring& caption) {
    PromptRequest request;
    request.owner = owner;
    request.text = text;
    request.caption = caption;
    request.buttons = PromptButtons::YesNo;
    request.icon = PromptIcon::Question;
    // Only a Yes answer gives true.
    return ShowPrompt(request) == PromptAnswer::Yes;
}

void PromptMessage(void* owner, const std::wstring& text, const std::wstring& caption,
                   PromptIcon icon) {
    PromptRequest request;
    request.owner = owner;
    request.text = text;
    request.caption = caption;
    request.buttons = PromptButtons::Ok;
    request.icon = icon;
    ShowPrompt(request);
}
