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
//   StopAdviseThread; it sleeps until the next due time and re-reads the private time at least
//   every 10 ms, so a subclass whose private time follows a device needs no further calls.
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
