/*
 * Delivers posted messages, either to a window held by weak reference or through MessageQueue,
 * which hands them out first in, first out. One mutex guards the queue and its closed flag;
 * posting wakes a waiting GetMessage, on which Run builds its loop.
 */
#include "platform/win/Messages.h"

#include <chrono>

namespace platform::win {

bool PostMessage(const WindowRef& window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // The locked pointer keeps the window alive until its PostMessage has returned.
    auto target = window.lock();
    return target && target->PostMessage(message, wParam, lParam);
}

// Only a snapshot: the last owner may let go right afterwards, so posting checks again.
bool IsWindow(const WindowRef& window) { return !window.expired(); }

bool MessageQueue::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_messages.push_back({message, wParam, lParam});
    }
    // Notified after unlocking, so the woken thread does not run straight into a held mutex.
    m_cv.notify_one();
    return true;
}

bool MessageQueue::GetMessage(Message& out, uint32_t milliseconds)
{
    std::unique_lock lock(m_mutex);
    auto ready = [this] { return !m_messages.empty(); };
    // The predicate is tested under the lock, so a message posted earlier or a spurious wake-up is
    // handled correctly.
    if (milliseconds == 0xFFFFFFFFu)
        m_cv.wait(lock, ready);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return false;
    out = m_messages.front();
    m_messages.pop_front();
    return true;
}

bool MessageQueue::PeekMessage(Message& out)
{
    std::lock_guard lock(m_mutex);
    if (m_messages.empty())
        return false;
    out = m_messages.front();
    m_messages.pop_front();
    return true;
}

size_t MessageQueue::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

uintptr_t MessageQueue::Run(const std::function<void(const Message&)>& handler)
{
    Message msg;
    for (;;) {
        // Without a time limit this returns only with a message, so the result needs no check.
        GetMessage(msg);
        if (msg.message == WM_QUIT)
            return msg.wParam;
        // The lock is not held here, so the handler may post to this same queue.
        if (handler)
            handler(msg);
    }
}

void MessageQueue::Close()
{
    std::lock_guard lock(m_mutex);
    // Messages already queued can still be taken. WM_QUIT must be posted before closing, as later
    // posts are refused.
    m_closed = true;
}

} // namespace platform::win
