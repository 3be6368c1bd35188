#pragma once
// foundation/threads/: the engines' threads, their synchronisation and buffers, observers, and the
// text conversions they share.
//
// Worker-thread base of the engines' own threads.
//
//   idle --Start--> running --Run returns / Stop--> ended --Start--> running ...
//
// The owner calls Start and Stop; the subclass supplies Run, which must return soon after the
// stop event is signalled. Events: running (set from Start until Run returns), stop (set by
// Stop), finished (set when the thread procedure is done). The destructor does not stop the
// thread: the owner stops and waits first.
#include "foundation/threads/SysSync.h"
#include "platform/win/Sync.h"

#include <cstdint>

namespace bnx {

class ISysRunning {
public:
    virtual bool IsRunning() = 0;
    virtual ~ISysRunning() = default;
};

class SysThread : public ISysRunning {
public:
    SysThread();
    ~SysThread() override = default;
    SysThread(const SysThread&) = delete;
    SysThread& operator=(const SysThread&) = delete;

    bool IsRunning() override;
    // Ends a running thread of this object first, then starts a new one; false when the thread
    // cannot be created.
    virtual bool Start(int32_t argument);
    // Signals stop when running; with `wait`, waits until the thread has ended. Returns at once
    // when no thread was ever started (also after a failed Start).
    void Stop(bool wait);
    // Waits until the thread has ended; at once when there is none.
    void Wait();
    void Lock() { m_cs.Lock(); }
    void Unlock() { m_cs.Unlock(); }

    const platform::win::Handle& GetStopEvent() const { return m_hStop; }
    const platform::win::Handle& GetRunningEvent() const { return m_hRunning; }
    const platform::win::Handle& GetFinishedEvent() const { return m_hFinished; }
    const platform::win::Handle& GetThreadHandle() const { return m_hThread; }
    uint32_t GetThreadId() const { return m_threadId; }

protected:
    virtual int32_t Run(int32_t argument) = 0;
    virtual void OnThreadStart() {}
    virtual void OnThreadEnd() {}

    int32_t m_argument = 0;
    platform::win::Handle m_hRunning;
    platform::win::Handle m_hStop;
    platform::win::Handle m_hFinished;
    platform::win::Handle m_hThread;
    uint32_t m_threadId = 0;
    SysCriticalSection m_cs;

private:
    uint32_t ThreadProc();
};

} // namespace bnx
