#pragma once
// An I/O completion port stand-in: a queue of completion packets that a pool of worker
// threads drains, in place of CreateIoCompletionPort / PostQueuedCompletionStatus /
// GetQueuedCompletionStatus. Any thread may post; each packet goes to exactly one waiting
// thread, oldest packet first. Thread-safe; packets still queued when it is destroyed are
// dropped (their keys are only numbers, so nothing is leaked by the port itself).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform::win {

struct CompletionPacket {
    uint32_t bytesTransferred = 0;
    uintptr_t completionKey = 0;
    void* overlapped = nullptr;
};

class CompletionPort {
public:
    CompletionPort() = default;
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    bool PostQueuedCompletionStatus(uint32_t bytesTransferred, uintptr_t completionKey, void* overlapped);
    // Waits up to `milliseconds` (0xFFFFFFFF: no limit); false on time-out or once the port is
    // closed and empty.
    bool GetQueuedCompletionStatus(CompletionPacket& packet, uint32_t milliseconds);
    // Wakes every waiter; later gets return false once the queue is empty, later posts fail.
    void Close();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<CompletionPacket> m_packets;
    bool m_closed = false;
};

} // namespace platform::win
