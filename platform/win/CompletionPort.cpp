/*
 * Queues packets under one mutex and hands them out in posting order. Posting and closing change
 * the state under the lock and signal after releasing it, so a woken getter need not wait for the
 * notifier's lock.
 */
#include "platform/win/CompletionPort.h"

#include <chrono>

namespace platform::win {

bool CompletionPort::PostQueuedCompletionStatus(uint32_t bytesTransferred, uintptr_t completionKey, void* overlapped)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_packets.push_back({bytesTransferred, completionKey, overlapped});
    }
    m_cv.notify_one();
    return true;
}

bool CompletionPort::GetQueuedCompletionStatus(CompletionPacket& packet, uint32_t milliseconds)
{
    std::unique_lock lock(m_mutex);
    auto ready = [this] { return !m_packets.empty() || m_closed; };
    if (milliseconds == 0xFFFFFFFFu)
        m_cv.wait(lock, ready);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return false;
    // Reached with an empty queue only after Close, so packets posted before it are still
    // delivered.
    if (m_packets.empty())
        return false;
    packet = m_packets.front();
    m_packets.pop_front();
    return true;
}

void CompletionPort::Close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

} // namespace platform::win
