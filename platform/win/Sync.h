#pragma once
// Kernel-object stand-ins: events, semaphores and thread handles that can be waited on,
// alone or several at once, with a time-out in milliseconds.
//
// Contract
// - A Handle is a shared reference to a waitable object; copying it shares the object, the
//   last copy frees it (CloseHandle is simply dropping the reference). A null Handle is the
//   failed-creation value: every operation on it fails (false / WAIT_FAILED).
// - All operations are thread-safe. Waits never spin: waiters sleep on one process-wide
//   condition variable that every signal wakes, which keeps waiting on several objects simple
//   and correct (few objects are signalled often enough for the shared wake-ups to matter).
// - Auto-reset events and semaphores are consumed by the wait that is satisfied by them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace platform::win {

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

class Waitable {
public:
    virtual ~Waitable() = default;

protected:
    friend struct WaitAccess;
    // Both are called with the process-wide wait lock held.
    virtual bool IsSignaledLocked() const = 0;
    virtual void ConsumeLocked() {}
};

using Handle = std::shared_ptr<Waitable>;

// Events
Handle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(const Handle& event);
bool ResetEvent(const Handle& event);

// Semaphores: count starts at `initial`, never exceeds `maximum`.
Handle CreateSemaphore(long initial, long maximum);
// Adds `count`; false (and nothing added) when that would exceed the maximum.
bool ReleaseSemaphore(const Handle& semaphore, long count, long* previous = nullptr);

// Waits. WaitForMultipleObjects returns WAIT_OBJECT_0 + index of the first signalled handle
// (waitAll false) or WAIT_OBJECT_0 once all are signalled together (waitAll true).
uint32_t WaitForSingleObject(const Handle& handle, uint32_t milliseconds);
uint32_t WaitForMultipleObjects(std::span<const Handle> handles, bool waitAll, uint32_t milliseconds);
// True when the handle is signalled now (consumes nothing).
bool IsSignaled(const Handle& handle);

// Clock
uint32_t GetTickCount();
uint64_t GetTickCount64();
void Sleep(uint32_t milliseconds);

// For layers that build their own waitable objects (threads, processes): run `change` under
// the wait lock, then wake the waiters so that they re-check their objects.
std::unique_lock<std::mutex> LockWaitState();
void NotifyWaiters();
template <class F> void ChangeSignalState(F&& change)
{
    {
        auto lock = LockWaitState();
        change();
    }
    NotifyWaiters();
}
} // namespace platform::win
