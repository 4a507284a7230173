// The process's proxy links as a whole: the list that the process's ending says goodbye on, and
// the joiner of event threads that their own link could not join (a link destroyed inside one
// of its own handlers). Both live as long as the process.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

namespace ASR {

// What the ending needs of a listed link.
class RegisteredLink {
public:
    virtual ~RegisteredLink() = default;
    // The link is on the list from here on: it counts as connecting (called under the list's
    // lock, so an ending either finds it connecting or keeps it from connecting).
    virtual void Listed() = 0;
    // Says goodbye without waiting; the handshake is waited for until `deadline`.
    virtual void StartBye(std::chrono::steady_clock::time_point deadline) = 0;
    // Waits for the end of the connection, until the goodbye's deadline.
    virtual void WaitEnded() = 0;
    // Logs the failures counted and not reported.
    virtual void LogRepeats() = 0;
};

// Lists `link` for the process's ending, unless that ending has begun: then the link is not to
// connect at all (false).
bool AddLinkUnlessEnding(const std::shared_ptr<RegisteredLink>& link);
void RemoveLink(const std::shared_ptr<RegisteredLink>& link);

// How long the close handshakes of one ending, or of one link's close, are waited for.
inline constexpr std::chrono::milliseconds kLinkCloseWait{3000};

// The process's ending (installed as its farewell by the first AddLinkUnlessEnding): every
// listed link says goodbye, and the handshakes are waited for against one deadline of
// kLinkCloseWait; nothing is stopped or released.
void SayGoodbyeToEveryLink();

// Joins `thread` on the joiner's own thread.
void HandOffThread(std::thread thread);
// Waits until every thread handed off so far has been joined; false after the timeout.
bool WaitForHandedOffThreads(std::chrono::milliseconds timeout);

}  // namespace ASR
