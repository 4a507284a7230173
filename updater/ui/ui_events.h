#pragma once
// What other threads hand to the dialog: events posted to it that own what they carry, so
// nothing on another thread has to outlive the post.
#include <QEvent>

#include <cstdint>

// One of the worker's UM_* messages with its two parameters.
class WorkerMessageEvent : public QEvent {
public:
    static QEvent::Type EventType();
    WorkerMessageEvent(uint32_t msg, uint32_t wParam, int32_t lParam)
        : QEvent(EventType()), msg(msg), wParam(wParam), lParam(lParam) {}

    const uint32_t msg;
    const uint32_t wParam;
    const int32_t lParam;
};

// UM_LOG: log entries are waiting for the view. One is outstanding at a time, however many
// entries the logger's writer thread hands over meanwhile.
class LogBatchEvent : public QEvent {
public:
    static QEvent::Type EventType();
    LogBatchEvent() : QEvent(EventType()) {}
};

// Posted by a run's thread as its very last act, after the worker's ending message.
class RunThreadEndedEvent : public QEvent {
public:
    static QEvent::Type EventType();
    RunThreadEndedEvent() : QEvent(EventType()) {}
};
