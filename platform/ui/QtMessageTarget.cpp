#include "platform/ui/QtMessageTarget.h"

namespace platform::ui {

namespace {

// Qt's event queue is invisible to the thread checker (Qt is not built with it), so a queued
// call's captures, written by the posting thread and read by the receiving one, look like a
// race to it. Both sides take this lock around the hand-off, which orders them for the checker
// as the queue does for real; it is held only while a call is queued or begins.
std::mutex& HandOffLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

QtMessageTarget::QtMessageTarget(QObject* context, Handler handler)
    : m_context(context), m_shared(std::make_shared<Shared>())
{
    m_shared->handler = std::move(handler);
    // The context's end closes the target from its own thread.
    QObject::connect(context, &QObject::destroyed, [shared = m_shared] {
        std::lock_guard lock(shared->lock);
        shared->closed = true;
    });
}

bool QtMessageTarget::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::lock_guard lock(m_shared->lock);
    if (m_shared->closed)
        return false;
    QObject* context = m_context;
    platform::win::Message msg{message, wParam, lParam};
    // Queued calls to one receiver run in the order they were posted.
    std::lock_guard handOff(HandOffLock());
    return QMetaObject::invokeMethod(context, [shared = m_shared, msg] {
        { std::lock_guard handOff(HandOffLock()); }
        Handler handler;
        {
            std::lock_guard lock(shared->lock);
            if (shared->closed)
                return;
            handler = shared->handler;
        }
        handler(msg);
    }, Qt::QueuedConnection);
}

void QtMessageTarget::Close()
{
    std::lock_guard lock(m_shared->lock);
    m_shared->closed = true;
}

} // namespace platform::ui
