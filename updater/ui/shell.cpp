#include "updater/ui/shell.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "platform/process.h"

bool IsWebAddress(const std::wstring& url) {
    QUrl parsed(QString::fromStdWString(url));
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

namespace {

class DesktopShell : public IShell {
public:
    bool OpenUrl(const std::wstring& url) override {
        // Addresses come from the configuration file and the command line: only web
        // addresses go to the desktop, never a local file or another handler's scheme.
        if (!IsWebAddress(url)) return false;
        return QDesktopServices::openUrl(QUrl(QString::fromStdWString(url)));
    }
    int StartProgram(const std::vector<std::string>& argv) override {
        return platform::SpawnDetached(argv);
    }
};

}  // namespace

std::shared_ptr<IShell> MakeDesktopShell() { return std::make_shared<DesktopShell>(); }
