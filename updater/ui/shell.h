#pragma once
// What the dialog asks of the desktop: open a web address, start a program. Tests put a
// recording shell in place of the real one.
#include <memory>
#include <string>
#include <vector>

class IShell {
public:
    virtual ~IShell() = default;
    // Opens an http or https address in the user's browser; anything else is refused.
    // False when refused or when no browser could be asked.
    virtual bool OpenUrl(const std::wstring& url) = 0;
    // Starts argv[0] (a path) with the arguments, detached, without a shell: in the program's
    // own folder, in a session of its own, with its standard streams on /dev/null. 0 or errno.
    virtual int StartProgram(const std::vector<std::string>& argv) = 0;
};

// The desktop's own: QDesktopServices (xdg-open with an argument vector) and posix_spawn.
std::shared_ptr<IShell> MakeDesktopShell();

// Whether the text is an http or https address (the only kind handed to the browser).
bool IsWebAddress(const std::wstring& url);
