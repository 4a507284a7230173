/*
 * Builds the modal About box and the program's icon. AppIcon paints a gradient rounded square with
 * a white upward arrow into a 48-pixel pixmap. The dialog places its labels and button at fixed
 * positions given in dialog units. A click on the link goes through OnLinkClicked to the shell
 * rather than through Qt's own link opening.
 */
#include "updater/ui/about_dlg.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "updater/ui/shell.h"

const wchar_t* const AboutDlg::kSiteUrl = L"https://www.example.com/tarnwick/";

QIcon AppIcon() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, 48);
    gradient.setColorAt(0, QColor(0x2A, 0x6E, 0xD8));
    gradient.setColorAt(1, QColor(0x10, 0x34, 0x80));
    painter.setBrush(gradient);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(2, 2, 44, 44, 8, 8);
    // An arrow pointing up: "update".
    painter.setBrush(Qt::white);
    // The seven points trace the arrow tip, then the shaft's right side, its base and its left
    // side, inside the 48-pixel square.
    const QPointF arrow[] = {{24, 8}, {38, 24}, {29, 24}, {29, 40}, {19, 40}, {19, 24}, {10, 24}};
    painter.drawPolygon(arrow, 7);
    painter.end();
    return QIcon(pixmap);
}

namespace {

// The box's layout is kept in dialog units at this font, about 1.5 pixels each.
QRect Du(int x, int y, int w, int h) {
    // Integer maths truncates, so 178 units give 267 pixels and 71 give 106 (106.5 cut down).
    auto px = [](int v) { return v * 3 / 2; };
    return QRect(px(x), px(y), px(w), px(h));
}

}  // namespace

AboutDlg::AboutDlg(QWidget* owner, std::shared_ptr<IShell> shell)
    : QDialog(owner), m_shell(std::move(shell)) {
    setWindowTitle(QStringLiteral("关于Orvex升级程序"));
    setModal(true);
    // Using Du(0, 0, 178, 71) fixes the box at 267 by 106 pixels, so it cannot be resized.
    setFixedSize(Du(0, 0, 178, 71).size());

    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setGeometry(Du(14, 14, 20, 20));

    auto* name = new QLabel(QStringLiteral("Tarnwick客户端自动升级工具"), this);
    name->setTextFormat(Qt::PlainText);
    name->setGeometry(Du(42, 12, 120, 10));

    auto* notice = new QLabel(QStringLiteral("版权所有 (C) Tarnwick。保留所有权利。"), this);
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setGeometry(Du(42, 23, 129, 19));

    QString url = QString::fromWCharArray(kSiteUrl);
    m_link = new QLabel(this);
    m_link->setTextFormat(Qt::RichText);
    // The address is HTML-escaped so that characters such as & or quotes cannot break the anchor
    // markup.
    m_link->setText(QStringLiteral("<a href=\"%1\">访问我们的网站</a>").arg(url.toHtmlEscaped()));
    m_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With external opening off, Qt only emits linkActivated, and the connection below passes the
    // address to the shell.
    m_link->setOpenExternalLinks(false);
    m_link->setGeometry(Du(42, 42, 79, 11));
    connect(m_link, &QLabel::linkActivated, this, &AboutDlg::OnLinkClicked);

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setDefault(true);
    ok->setGeometry(Du(121, 51, 50, 15));
    // The OK button is the default, so Enter also closes the box through accept.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void AboutDlg::OnLinkClicked(const QString& url) {
    // A failure to open the site is not reported.
    if (m_shell) m_shell->OpenUrl(url.toStdWString());
}
