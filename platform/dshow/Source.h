#pragma once
// Push sources: the worker-thread helper CAMThread, the source filter CSource, its output
// pins CSourceStream (one streaming thread each) and the seeking helper CSourceSeeking.
//
// Contract
// - A source filter derives from CSource; each output pin derives from CSourceStream, adds
//   itself to the filter in its constructor and removes itself in its destructor; the filter
//   deletes the pins that remain when it dies.
// - A pin's thread exists while the filter is active: Pause from Stopped creates it (after
//   committing the allocator) and tells it to start delivering; Stop decommits the allocator
//   (waking a thread that waits for a buffer) and ends the thread. Delivery already runs
//   while the graph is paused, so that renderers can cue their first sample.
// - The thread calls OnThreadCreate once, then for every start of delivery OnThreadStartPlay
//   followed by a loop of GetDeliveryBuffer / FillBuffer / Deliver until FillBuffer answers
//   S_FALSE (end of stream: EndOfStream goes downstream), a delivery fails, or a command
//   arrives; OnThreadDestroy when it ends.
// - Commands (CMD_INIT, CMD_PAUSE, CMD_STOP, CMD_EXIT) are handed to the thread with
//   CallWorker, which waits for the thread's reply up to kWorkerReplyTimeoutMs (then
//   VFW_E_TIMEOUT). Close waits for the thread to end without a limit: the pin's memory
//   must outlive its thread.
// - CSourceSeeking keeps start, stop, duration and rate (under the lock it was given) and then
//   calls ChangeStop, ChangeStart or ChangeRate (without that lock) when they changed; a
//   source restarts its delivery there (flush downstream, stop the thread, restart it). The
//   time formats, the preroll and GetCurrentPosition (E_NOTIMPL: the graph computes the
//   current position from the clock) are CMediaTimeSeeking's.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/MediaPosition.h"

#include <atomic>
#include <vector>

namespace platform::dshow {

inline constexpr DWORD kWorkerReplyTimeoutMs = 30000;

class CAMThread {
public:
    CAMThread();
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts ThreadProc on a new thread; false when one is running or it cannot start.
    bool Create();
    // Hands a request to the thread and waits for its Reply; (DWORD)VFW_E_TIMEOUT after
    // kWorkerReplyTimeoutMs and E_FAIL when there is no thread.
    DWORD CallWorker(DWORD request);
    // Waits for the thread to end (no limit) and forgets it.
    void Close();
    bool ThreadExists() const;

    // Worker side.
    DWORD GetRequest();                 // waits until a request arrives
    bool CheckRequest(DWORD* request);  // true (and the request) when one is waiting
    void Reply(DWORD result);
    const platform::win::Handle& GetRequestHandle() const { return m_EventSend.Handle(); }
    DWORD GetRequestParam() const { return m_dwParam; }

    CCritSec m_AccessLock; // serialises CallWorker callers
    CCritSec m_WorkerLock; // free for the worker's own use

protected:
    virtual DWORD ThreadProc() = 0;

private:
    CAMEvent m_EventSend{true}; // manual: stays set until Reply, so a request seen by CheckRequest is not lost
    CAMEvent m_EventComplete{false};
    std::atomic<DWORD> m_dwParam{0};
    std::atomic<DWORD> m_dwReturnVal{0};
    platform::win::Handle m_hThread;
};

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr = nullptr);
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT FindPin(const char* id, IPin** ppPin) override;
    int FindPinNumber(IPin* pin);
    HRESULT AddPin(CSourceStream* pin);
    HRESULT RemovePin(CSourceStream* pin);
    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    CCritSec m_cStateLock;
    std::vector<CSourceStream*> m_paStreams;
    int m_iPins = 0;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(const char* objectName, HRESULT* phr, CSource* filter, const char* pinName);
    ~CSourceStream() override;

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

    // Fills the sample: S_OK to deliver it, S_FALSE at the end of the stream.
    virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
    virtual HRESULT OnThreadCreate() { return NOERROR; }
    virtual HRESULT OnThreadDestroy() { return NOERROR; }
    virtual HRESULT OnThreadStartPlay() { return NOERROR; }

    HRESULT Active() override;
    HRESULT Inactive() override;
    // By default only the type at position 0 is accepted.
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT Notify(IBaseFilter* self, Quality q) override;

    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

protected:
    DWORD ThreadProc() override;
    virtual HRESULT DoBufferProcessingLoop();

    CSource* m_pFilter;
};

class CSourceSeeking : public CMediaTimeSeeking, public CUnknown {
public:
    CSourceSeeking(const char* name, IUnknown* outer, HRESULT* phr, CCritSec* lock);
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaSeeking (the rest is CMediaTimeSeeking's)
    DECLARE_IMEDIASEEKING_POSITIONS

protected:
    virtual HRESULT ChangeStart() = 0;
    virtual HRESULT ChangeStop() = 0;
    virtual HRESULT ChangeRate() = 0;

    REFERENCE_TIME m_rtDuration = 0;
    REFERENCE_TIME m_rtStart = 0;
    REFERENCE_TIME m_rtStop = 0;
    double m_dRateSeeking = 1.0;
    DWORD m_dwSeekingCaps;
    CCritSec* m_pLock;
};

} // namespace platform::dshow
