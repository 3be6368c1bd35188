/*
 * Implements events, semaphores and the waits on them over one process-wide mutex and condition
 * variable. Signalling changes an object's state under the mutex and then wakes all waiters; each
 * re-checks its own handles and either consumes what satisfied it or sleeps again. Other waitable
 * types join in by deriving from Waitable and changing their state through ChangeSignalState. The
 * clock functions at the end stand apart from this.
 */
#include "platform/win/Sync.h"

#include <condition_variable>
#include <thread>
#include <vector>

namespace platform::win {

namespace {
// Never destroyed: detached threads may still signal while the process exits.
struct WaitState {
    std::mutex mutex;
    std::condition_variable cv;
};
// Built on first use; the language makes that initialization happen once even when threads race to
// it.
WaitState& State()
{
    static WaitState* state = new WaitState;
    return *state;
}

// Takes no lock itself: callers must hold the wait lock around every member but the constructor.
class Event final : public Waitable {
public:
    Event(bool manual, bool state) : m_manual(manual), m_signaled(state) {}
    void Set() { m_signaled = true; }
    void Reset() { m_signaled = false; }

protected:
    bool IsSignaledLocked() const override { return m_signaled; }
    void ConsumeLocked() override
    {
        // A manual-reset event stays signalled and lets further waits through until ResetEvent.
        if (!m_manual)
            m_signaled = false;
    }

private:
    bool m_manual;
    bool m_signaled;
};

class Semaphore final : public Waitable {
public:
    Semaphore(long initial, long maximum) : m_count(initial), m_maximum(maximum) {}
    bool Release(long count, long* previous)
    {
        // Subtracting avoids overflow in m_count + count. With a maximum of 5, releasing 3 is
        // refused once the count is above 2.
        if (count <= 0 || m_count > m_maximum - count)
            return false;
        if (previous)
            *previous = m_count;
        m_count += count;
        return true;
    }

protected:
    bool IsSignaledLocked() const override { return m_count > 0; }
    void ConsumeLocked() override
    {
        // The same semaphore may be listed twice in a wait for all: with a count of 1 both checks
        // pass, and this test keeps the second consume from reaching -1.
        if (m_count > 0)
            --m_count;
    }

private:
    long m_count;
    long m_maximum;
};
} // namespace

struct WaitAccess {
    static bool Signaled(const Waitable& w) { return w.IsSignaledLocked(); }
    static void Consume(Waitable& w) { w.ConsumeLocked(); }
};

std::unique_lock<std::mutex> LockWaitState() { return std::unique_lock<std::mutex>(State().mutex); }
// Waiters for different objects share the variable, so waking just one could pick a thread whose
// objects did not change.
void NotifyWaiters() { State().cv.notify_all(); }

Handle CreateEvent(bool manualReset, bool initialState)
{
    return std::make_shared<Event>(manualReset, initialState);
}

bool SetEvent(const Handle& event)
{
    // The cast gives null for a null handle as well as for another kind of object.
    auto* e = dynamic_cast<Event*>(event.get());
    if (!e)
        return false;
    ChangeSignalState([&] { e->Set(); });
    return true;
}

bool ResetEvent(const Handle& event)
{
    auto* e = dynamic_cast<Event*>(event.get());
    if (!e)
        return false;
    // No wake-up is needed, since clearing an event cannot satisfy a wait.
    std::lock_guard lock(State().mutex);
    e->Reset();
    return true;
}

Handle CreateSemaphore(long initial, long maximum)
{
    if (maximum <= 0 || initial < 0 || initial > maximum)
        return nullptr;
    return std::make_shared<Semaphore>(initial, maximum);
}

bool ReleaseSemaphore(const Handle& semaphore, long count, long* previous)
{
    auto* s = dynamic_cast<Semaphore*>(semaphore.get());
    if (!s)
        return false;
    bool ok = false;
    // Waiters are woken even if the release is refused; they find nothing new and sleep again.
    ChangeSignalState([&] { ok = s->Release(count, previous); });
    return ok;
}

uint32_t WaitForSingleObject(const Handle& handle, uint32_t milliseconds)
{
    return WaitForMultipleObjects(std::span<const Handle>(&handle, 1), false, milliseconds);
}

uint32_t WaitForMultipleObjects(std::span<const Handle> handles, bool waitAll, uint32_t milliseconds)
{
    if (handles.empty())
        return WAIT_FAILED;
    for (const auto& h : handles)
        if (!h)
            return WAIT_FAILED;

    // Fixed once, so wake-ups meant for other objects do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(State().mutex);
    for (;;) {
        // Nothing is consumed until all handles are signalled under the same lock, so a waiter
        // never holds part of the set.
        if (waitAll) {
            bool all = true;
            for (const auto& h : handles)
                all = all && WaitAccess::Signaled(*h);
            if (all) {
                for (const auto& h : handles)
                    WaitAccess::Consume(*h);
                return WAIT_OBJECT_0;
            }
        } else {
            // The lowest signalled index wins, and only that object is consumed.
            for (size_t i = 0; i < handles.size(); ++i) {
                if (WaitAccess::Signaled(*handles[i])) {
                    WaitAccess::Consume(*handles[i]);
                    return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
                }
            }
        }
        // Comes after the check, so a zero time-out can still take an object that is ready.
        if (milliseconds == 0)
            return WAIT_TIMEOUT;
        if (milliseconds == INFINITE)
            State().cv.wait(lock);
        else if (State().cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                 std::chrono::steady_clock::now() >= deadline) {
            milliseconds = 0; // one last check of the objects, then time out
        }
    }
}

bool IsSignaled(const Handle& handle)
{
    if (!handle)
        return false;
    std::lock_guard lock(State().mutex);
    return WaitAccess::Signaled(*handle);
}

uint64_t GetTickCount64()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Wraps to 0 after 2^32 ms, about 49.7 days; unsigned differences stay right across one wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace platform::win
