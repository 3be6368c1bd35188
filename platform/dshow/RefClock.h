#pragma once
// Reference clocks: the base that turns a private time into IReferenceClock with advises,
// and the system clock that the graph uses when no renderer offers a clock.
//
// Contract
// - GetTime never goes backwards, even when the private time does.
// - AdviseTime sets its event once the clock reaches base + stream time (at once when that
//   time has passed); AdvisePeriodic releases its semaphore at the start time and then every
//   period until Unadvise. Unadvise of an unknown or fired cookie answers S_FALSE.
// - Advises are served by one thread per clock, started with the first advise and ended by
//   StopAdviseThread; it sleeps until the next due time as the system time runs (and for good
//   while nothing is due), then re-reads the private time. A subclass whose private time can
//   move ahead faster than the system time (a device clock catching up) calls
//   PrivateTimeJumped when it does, so advises that became due fire without waiting.
// - The advise thread calls the virtual GetPrivateTime, so every subclass calls
//   StopAdviseThread from its own destructor: once the subclass part is destroyed the thread
//   must no longer run. The base destructor stops it too, as a last resort.
// - Thread-safe.
#include "platform/dshow/Interfaces.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace platform::dshow {

class CBaseReferenceClock : public CUnknown, public IReferenceClock {
public:
    CBaseReferenceClock(const char* name, IUnknown* outer, HRESULT* phr);
    ~CBaseReferenceClock() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT GetTime(REFERENCE_TIME* time) override;
    HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR* cookie) override;
    HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                           DWORD_PTR* cookie) override;
    HRESULT Unadvise(DWORD_PTR cookie) override;

    // The clock's own time source; the default is the monotonic system time in 100 ns.
    virtual REFERENCE_TIME GetPrivateTime();

    // The private time moved ahead of the system time's pace: advises are looked at again now.
    void PrivateTimeJumped();

protected:
    // Stops the advise thread; every subclass calls it from its destructor.
    void StopAdviseThread();

private:
    struct Advise {
        REFERENCE_TIME due = 0;
        REFERENCE_TIME period = 0; // 0: one-shot event
        platform::win::Handle handle;
    };
    void EnsureThread();
    uint32_t AdviseThread();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<DWORD_PTR, Advise> m_advises;
    DWORD_PTR m_nextCookie = 1;
    REFERENCE_TIME m_lastGotTime = 0;
    // The private time the advise thread sleeps towards: MAX_TIME while nothing is due, the
    // lowest time while it is awake or not started (it looks at every advise before sleeping).
    REFERENCE_TIME m_wakeAt = INT64_MIN;
    platform::win::Handle m_thread;
    bool m_stop = false;
};

class CSystemClock : public CBaseReferenceClock, public IPersist {
public:
    CSystemClock(const char* name, IUnknown* outer, HRESULT* phr);
    ~CSystemClock() override { StopAdviseThread(); }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT GetClassID(CLSID* clsid) override;

    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
};

// The monotonic system time in 100-ns units.
REFERENCE_TIME SystemTime100ns();

} // namespace platform::dshow
