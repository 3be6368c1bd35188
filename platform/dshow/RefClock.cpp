/*
 * Serves timed notifications from a clock: callers register one-shot or periodic advises in a map,
 * and a worker thread signals those that are due and sleeps towards the earliest one left. m_lock
 * guards the map, the last time handed out and the sleep target m_wakeAt, while m_changed wakes
 * the sleeper early. Adding an advise stores it first, then makes sure the thread exists, and
 * wakes it only if needed. CSystemClock keeps the default time source and adds a class ID.
 */
#include "platform/dshow/RefClock.h"

#include "platform/dshow/Guids.h"

#include "platform/win/Thread.h"

#include <chrono>

namespace platform::dshow {

namespace win = platform::win;

REFERENCE_TIME SystemTime100ns()
{
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(steady_clock::now().time_since_epoch()).count();
}

CBaseReferenceClock::CBaseReferenceClock(const char* name, IUnknown* outer, HRESULT*) : CUnknown(name, outer) {}

CBaseReferenceClock::~CBaseReferenceClock()
{
    StopAdviseThread();
}

// Must not run on the advise thread, which would wait for itself. m_stop is not cleared again, so
// EnsureThread starts no thread afterwards.
void CBaseReferenceClock::StopAdviseThread()
{
    win::Handle thread;
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        // Moved out so that the wait below happens without m_lock, which the thread needs to leave
        // its loop.
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread) {
        // The thread ends promptly once woken, but our memory must outlive it.
        while (win::WaitForSingleObject(thread, 10000) == win::WAIT_TIMEOUT) {
        }
    }
}

HRESULT CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IReferenceClock)
        return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CBaseReferenceClock::GetPrivateTime()
{
    return SystemTime100ns();
}

HRESULT CBaseReferenceClock::GetTime(REFERENCE_TIME* time)
{
    if (!time)
        return E_POINTER;
    REFERENCE_TIME now = GetPrivateTime();
    std::lock_guard lock(m_lock);
    // Two callers can read the private time in one order and reach the lock in the other; the
    // clamp keeps the results from going backwards in that case too.
    if (now < m_lastGotTime)
        now = m_lastGotTime;
    m_lastGotTime = now;
    *time = now;
    return S_OK;
}

HRESULT CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event,
                                        DWORD_PTR* cookie)
{
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    if (!event)
        return E_INVALIDARG;
    // The due time is the sum: base 10,000,000 and stream time 400,000 give 10,400,000. A sum of
    // zero or less is refused with the cookie left at 0.
    if (streamTime < 0 || baseTime + streamTime <= 0)
        return E_INVALIDARG;
    bool sooner = false;
    {
        std::lock_guard lock(m_lock);
        *cookie = m_nextCookie++;
        m_advises.emplace(*cookie, Advise{baseTime + streamTime, 0, std::move(event)});
        sooner = baseTime + streamTime < m_wakeAt;
    }
    EnsureThread();
    // A renderer adds one advise per sample; the thread is only woken when this one is due
    // before the time it sleeps towards.
    if (sooner)
        m_changed.notify_all();
    return S_OK;
}

HRESULT CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                            DWORD_PTR* cookie)
{
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    // startTime is an absolute clock time, unlike the stream time in AdviseTime. The period must
    // be positive because the advise thread divides by it and treats 0 as one-shot.
    if (!semaphore || startTime < 0 || period <= 0)
        return E_INVALIDARG;
    bool sooner = false;
    {
        std::lock_guard lock(m_lock);
        *cookie = m_nextCookie++;
        m_advises.emplace(*cookie, Advise{startTime, period, std::move(semaphore)});
        sooner = startTime < m_wakeAt;
    }
    EnsureThread();
    if (sooner)
        m_changed.notify_all();
    return S_OK;
}

// Advises are signalled under m_lock too, so once this returns the cancelled one can no longer
// fire. A signal already given stays given.
HRESULT CBaseReferenceClock::Unadvise(DWORD_PTR cookie)
{
    std::lock_guard lock(m_lock);
    return m_advises.erase(cookie) ? S_OK : S_FALSE;
}

void CBaseReferenceClock::PrivateTimeJumped()
{
    {
        std::lock_guard lock(m_lock);
        if (m_advises.empty())
            return;
    }
    m_changed.notify_all();
}

void CBaseReferenceClock::EnsureThread()
{
    std::lock_guard lock(m_lock);
    if (m_thread || m_stop)
        return;
    m_thread = win::CreateThread([this] { return AdviseThread(); });
}

uint32_t CBaseReferenceClock::AdviseThread()
{
    win::SetCurrentThreadName("RefClockAdvise");
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        // GetPrivateTime is virtual and runs unlocked: an override that called PrivateTimeJumped
        // would deadlock on this non-recursive mutex.
        lock.unlock();
        const REFERENCE_TIME now = GetPrivateTime();
        lock.lock();
        REFERENCE_TIME next = MAX_TIME;
        for (auto it = m_advises.begin(); it != m_advises.end();) {
            Advise& advise = it->second;
            if (advise.due <= now) {
                if (advise.period == 0) {
                    win::SetEvent(advise.handle);
                    it = m_advises.erase(it);
                    continue;
                }
                win::ReleaseSemaphore(advise.handle, 1);
                // Missed periods are skipped, with one release for all of them. With due 100,
                // period 40 and now 190, 90 / 40 + 1 = 3 periods are added and the next due time
                // is 220, always later than now.
                advise.due += advise.period * ((now - advise.due) / advise.period + 1);
            }
            next = std::min(next, advise.due);
            ++it;
        }
        // Sleep until the next due time (for good when nothing is due). The private time is
        // taken to run at the system time's pace; a clock that jumps ahead says so through
        // PrivateTimeJumped, and one that runs slow is read again when the sleep ends.
        m_wakeAt = next;
        // The lock is held from the scan above until the wait releases it, so an advise cannot
        // slip in between unseen. Dividing by 10 turns 100-ns units into microseconds, and the
        // floor of 100 keeps very short waits from spinning.
        if (next == MAX_TIME)
            m_changed.wait(lock);
        else
            m_changed.wait_for(lock, std::chrono::microseconds(std::max<REFERENCE_TIME>((next - now) / 10, 100)));
        m_wakeAt = INT64_MIN;
    }
    return 0;
}

CSystemClock::CSystemClock(const char* name, IUnknown* outer, HRESULT* phr) : CBaseReferenceClock(name, outer, phr) {}

HRESULT CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IPersist)
        return GetInterface(static_cast<IPersist*>(this), ppv);
    return CBaseReferenceClock::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSystemClock::GetClassID(CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    *clsid = CLSID_SystemClock;
    return S_OK;
}

CUnknown* CSystemClock::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CSystemClock("system clock", outer, phr);
}

} // namespace platform::dshow
