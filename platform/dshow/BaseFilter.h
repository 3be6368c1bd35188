#pragma once
// Base classes of filters and pins: the lock and event helpers, CBaseFilter, CBasePin,
// CBaseOutputPin, CBaseInputPin and CRenderedInputPin.
//
// Contract
// - A filter derives from CBaseFilter and implements GetPinCount/GetPin; its pins derive from
//   one of the pin classes and implement CheckMediaType (and GetMediaType to offer types).
//   The hooks keep the names and meanings that filter code overrides (CheckConnect,
//   CompleteConnect, BreakConnect, SetMediaType, Active, Inactive, Run, DecideBufferSize,
//   Receive, EndOfStream, BeginFlush, EndFlush, NewSegment).
// - Ownership: a filter owns its pins and deletes them when it dies. A pin has no life of its
//   own: AddRef/Release on a pin count on its filter. The graph keeps a reference on each
//   filter it holds; a filter keeps its graph and event sink without a reference (the graph
//   tells it when it leaves). A connected pin holds a reference on the pin it is connected
//   to; disconnecting (the graph does it when a filter is removed or the graph dies) drops
//   it, which breaks the cycle between connected filters.
// - Locks: every filter has one filter lock (CCritSec passed to the constructor, shared with
//   its pins) that guards state changes, connections and the pin list. Streaming calls
//   (Receive, EndOfStream, BeginFlush/EndFlush, NewSegment) run on streaming threads and must
//   not take the filter lock while they can block; filters that need a streaming lock keep
//   their own (as the transform and renderer bases do).
// - State: Stopped -> Paused -> Running and back; Pause from Stopped activates the connected
//   pins (output pins commit their allocators), Stop deactivates them (allocators are
//   decommitted, which releases a source thread waiting for a buffer). m_State may be read
//   from any thread.
// - Connections are made only while the filter is stopped (VFW_E_NOT_STOPPED otherwise).
//   Media type negotiation: Connect(pin, type) with a complete type tries just that type;
//   with a null or partial type it tries the receiving pin's types, then its own (or the
//   other way round when m_bTryMyTypesFirst), each through CheckMediaType on both sides;
//   VFW_E_NO_ACCEPTABLE_TYPES when none fits.
// - Graph events go through NotifyEvent to the graph's IMediaEventSink (EC_COMPLETE carries
//   the filter as its second parameter).
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/MediaType.h"

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

namespace platform::dshow {

// A recursive lock, as the filter code expects of a critical section.
class CCritSec {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // For std::lock_guard and friends.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_lock;
};

// An event object; auto-reset unless made manual.
class CAMEvent {
public:
    explicit CAMEvent(bool manualReset = false);
    void Set();
    void Reset();
    // True when signalled within `milliseconds` (INFINITE: no limit).
    bool Wait(DWORD milliseconds = platform::win::INFINITE);
    // True when signalled now (an auto-reset event is consumed).
    bool Check() { return Wait(0); }
    const platform::win::Handle& Handle() const { return m_event; }

private:
    platform::win::Handle m_event;
};

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
public:
    CBaseFilter(const char* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr = nullptr);
    ~CBaseFilter() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    HRESULT GetClassID(CLSID* clsid) override;
    // IMediaFilter
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock* clock) override;
    HRESULT GetSyncSource(IReferenceClock** clock) override;
    // IBaseFilter
    HRESULT EnumPins(IEnumPins** ppEnum) override;
    HRESULT FindPin(const char* id, IPin** ppPin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT JoinFilterGraph(IFilterGraph* graph, const char* name) override;
    HRESULT QueryVendorInfo(std::string* vendorInfo) override;

    // The pins, by index; no reference is added. Called under the filter lock.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;

    bool IsActive() const { return m_State != State_Stopped; }
    bool IsStopped() const { return m_State == State_Stopped; }
    FILTER_STATE State() const { return m_State; }
    // Sends a graph event to the graph's event sink; E_NOTIMPL when there is no graph.
    HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
    // Current stream time (clock time - start time); VFW_E_NO_CLOCK without a clock.
    HRESULT StreamTime(REFERENCE_TIME& streamTime);
    IFilterGraph* GetFilterGraph() const { return m_pGraph; }
    // Bumped whenever pins are added or removed, so that pin enumerators notice.
    LONG GetPinVersion() const { return m_PinVersion; }
    void IncrementPinVersion() { ++m_PinVersion; }
    CCritSec* FilterLock() const { return m_pLock; }

protected:
    std::atomic<FILTER_STATE> m_State{State_Stopped};
    IReferenceClock* m_pClock = nullptr; // counted; set under the filter lock and m_clockLock
    std::mutex m_clockLock;              // lets streaming threads read m_pClock (StreamTime)
    std::atomic<REFERENCE_TIME> m_tStart{0};
    CLSID m_clsid;
    CCritSec* m_pLock;
    std::string m_pName;                // the name in the graph
    IFilterGraph* m_pGraph = nullptr;   // not counted
    std::atomic<IMediaEventSink*> m_pSink{nullptr}; // not counted
    std::atomic<LONG> m_PinVersion{1};
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const char* pinName,
             PIN_DIRECTION dir);
    ~CBasePin() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // IPin
    HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* dir) override;
    HRESULT QueryId(std::string* id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override;
    // IQualityControl
    HRESULT Notify(IBaseFilter* self, Quality q) override;
    HRESULT SetSink(IQualityControl* sink) override;

    // Hooks
    virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
    // The iPosition-th type this pin offers (from 0); VFW_S_NO_MORE_ITEMS past the end.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* mt);
    virtual HRESULT SetMediaType(const CMediaType* mt);
    virtual HRESULT CheckConnect(IPin* pin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* receivePin);
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    bool IsConnected() const { return m_Connected != nullptr; }
    // The connected pin without a reference.
    IPin* GetConnected() const { return m_Connected; }
    bool IsStopped() const { return m_pFilter->IsStopped(); }
    const CMediaType& CurrentMediaType() const { return m_mt; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }
    const std::string& Name() const { return m_pName; }
    PIN_DIRECTION Direction() const { return m_dir; }
    CBaseFilter* Filter() const { return m_pFilter; }
    LONG GetMediaTypeVersion() const { return m_TypeVersion; }
    void IncrementTypeVersion() { ++m_TypeVersion; }
    // Disconnects without the stopped check (for a filter tearing itself down).
    HRESULT DisconnectInternal();

protected:
    HRESULT AgreeMediaType(IPin* receivePin, const CMediaType* mt);
    HRESULT TryMediaTypes(IPin* receivePin, const CMediaType* partial, IEnumMediaTypes* types);
    HRESULT AttemptConnection(IPin* receivePin, const CMediaType* mt);

    std::string m_pName;
    CBaseFilter* m_pFilter;
    CCritSec* m_pLock;
    IPin* m_Connected = nullptr; // counted
    PIN_DIRECTION m_dir;
    CMediaType m_mt;
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = MAX_TIME;
    double m_dRate = 1.0;
    std::atomic<bool> m_bRunTimeError{false};
    bool m_bCanReconnectWhenActive = false;
    bool m_bTryMyTypesFirst = false;
    IQualityControl* m_pQSink = nullptr; // not counted
    std::atomic<LONG> m_TypeVersion{1};
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const char* pinName);
    ~CBaseOutputPin() override;

    HRESULT CompleteConnect(IPin* receivePin) override;
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    // An output pin receives none of these.
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

    // Allocator negotiation: the input pin's allocator when it offers one, else our own
    // (InitAllocator); either way DecideBufferSize sets its properties.
    virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
    virtual HRESULT InitAllocator(IMemAllocator** allocator);
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;

    // A buffer from the allocator (waits for a free one); the caller releases the sample.
    virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags);
    virtual HRESULT Deliver(IMediaSample* sample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate);

    IMemInputPin* ConnectedIMemInputPin() const { return m_pInputPin; }
    IMemAllocator* Allocator() const { return m_pAllocator; }

protected:
    IMemAllocator* m_pAllocator = nullptr; // counted
    IMemInputPin* m_pInputPin = nullptr;   // counted
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const char* pinName);
    ~CBaseInputPin() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    HRESULT GetAllocator(IMemAllocator** allocator) override;
    HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
    // Checks the streaming state and records the sample's properties in m_SampleProps;
    // derived pins call it first and then process the sample.
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
    HRESULT ReceiveCanBlock() override;

    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT BreakConnect() override;
    HRESULT Inactive() override;

    // S_OK while samples may be received; S_FALSE while flushing; an error otherwise.
    virtual HRESULT CheckStreaming();
    bool IsFlushing() const { return m_bFlushing; }
    bool IsReadOnly() const { return m_bReadOnly; }
    const AM_SAMPLE2_PROPERTIES* SampleProps() const { return &m_SampleProps; }
    IMemAllocator* PeekAllocator() const { return m_pAllocator; }

protected:
    IMemAllocator* m_pAllocator = nullptr; // counted
    bool m_bReadOnly = false;
    std::atomic<bool> m_bFlushing{false};
    AM_SAMPLE2_PROPERTIES m_SampleProps;
};

// An input pin of a filter that consumes its stream (a muxer, a sink): end of stream becomes
// EC_COMPLETE once the filter runs.
class CRenderedInputPin : public CBaseInputPin {
public:
    CRenderedInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                      const char* pinName);
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;
    HRESULT Active() override;
    HRESULT Run(REFERENCE_TIME tStart) override;

protected:
    void DoCompleteHandling();
    std::atomic<bool> m_bAtEndOfStream{false};
    std::atomic<bool> m_bCompleteNotified{false};
};

// Pins enumerate their types through GetMediaType; this is the enumerator that does it.
HRESULT CreatePinMediaTypeEnumerator(CBasePin* pin, IEnumMediaTypes** ppEnum);
// Enumerates a fixed list of media types (copies them).
HRESULT CreateMediaTypeEnumerator(const std::vector<CMediaType>& types, IEnumMediaTypes** ppEnum);

} // namespace platform::dshow
