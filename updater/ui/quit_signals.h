#pragma once
// SIGTERM, SIGINT and SIGHUP (shutdown, Ctrl+C, logout) reach the window's event loop
// instead of ending the process at once: the handler only writes the signal's number to a
// pipe, and the event loop hands it to the callback.
#include <functional>
#include <memory>

class QSocketNotifier;

class QuitSignals {
public:
    // At most one watcher at a time; the previous handlers come back when it goes.
    explicit QuitSignals(std::function<void(int signo)> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    bool Active() const { return m_notifier != nullptr; }

private:
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
