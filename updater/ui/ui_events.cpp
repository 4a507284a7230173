/*
 * Gives each of the three posted event classes its own Qt event type, registered once on first use
 * and reused afterwards.
 */
#include "updater/ui/ui_events.h"

QEvent::Type WorkerMessageEvent::EventType() {
    // A function-local static is initialized once, even across threads, so posters and the
    // dialog's event() compare the same number.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type LogBatchEvent::EventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type RunThreadEndedEvent::EventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}
