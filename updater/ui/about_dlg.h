#pragma once
// The About box: the program's name, a notice line and a link to the maker's site.
#include <QDialog>

#include <memory>

class IShell;
class QLabel;

// The program's icon (drawn, so no image file has to travel with the program).
QIcon AppIcon();

class AboutDlg : public QDialog {
public:
    static const wchar_t* const kSiteUrl;

    AboutDlg(QWidget* owner, std::shared_ptr<IShell> shell);

    QLabel* Link() const { return m_link; }
    // What a click on the link does: open the address with the shell.
    void OnLinkClicked(const QString& url);

private:
    std::shared_ptr<IShell> m_shell;
    QLabel* m_link = nullptr;
};
