#pragma once
// The filter graph manager (CLSID_FilterGraph): holds filters, connects them (directly and by
// intelligent connect through installed filters), renders files, drives the state of every
// filter, keeps the stream clock, passes seeking to the renderers and queues graph events.
// Callers reach it only through its interfaces (IGraphBuilder, IMediaControl,
// IMediaEventEx, IMediaSeeking, IMediaPosition, IMediaFilter, IFilterChain, IBasicAudio);
// this header is for the layer itself and its tests.
//
// State machine
//
//                 Pause()                            all renderers have a sample
//   +---------+ ----------> +--------------------+ -----------------------------> +--------+
//   | Stopped |             | Paused, pending    |   (EC_PAUSED is queued)         | Paused |
//   +---------+ <---------- +--------------------+ <---- seek while paused ------ +--------+
//     ^   ^       Stop()          |      ^                                         |    ^
//     |   |                       | Run()| Pause()                          Run()  |    | Pause()
//     |   |                       v      |                                         v    |
//     |   +------- Stop() ----- +----------------------------------------------------------+
//     +------- Stop() --------- |                         Running                          |
//                               +----------------------------------------------------------+
//
//   transition                   function        what happens
//   Stopped -> Paused            PauseGraph      clock chosen and handed to every filter,
//                                                renderers counted for EC_COMPLETE, filters
//                                                paused downstream first; S_FALSE while a
//                                                renderer waits for its first sample
//   Paused(pending) -> Paused    PauseWaiter     a helper thread sees every filter ready and
//                                                queues EC_PAUSED (only for a Pause call)
//   Paused -> Running            RunGraph        stream time continues where the pause froze it
//   Stopped -> Running           PauseGraph, RunGraph
//   Running -> Paused            PauseGraph      stream time frozen
//   any -> Stopped               StopGraph       filters stopped downstream first; the current
//                                                position is kept (sources are told)
//   seek (any state)             SetPositions    running: pause, seek through the renderers,
//                                                run again with stream time 0 at the new
//                                                position; EC_COMPLETE counting starts again
//
// Rules kept by AssertState() (checked in debug builds): a pending pause exists only while
// Paused; a running graph has a start time on its clock; the EC_COMPLETE count never exceeds
// the number of renderers.
//
// Threads and locks
// - m_graphLock serialises every graph operation (building, state changes, seeking). It is
//   held while filters are called, so filters must never call back into the graph from a
//   streaming thread except through IMediaEventSink::Notify.
// - Notify (any thread) and the event queue use m_eventLock only, which is never held while
//   a filter is called.
// - GetState waits on the filters without holding m_graphLock.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/MediaPosition.h"
#include "platform/dshow/RefClock.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace platform::dshow {

class CFilterGraph final : public CUnknown,
                           public IGraphBuilder,
                           public IMediaControl,
                           public IMediaEventEx,
                           public IMediaEventSink,
                           public CMediaTimeSeeking,
                           public CMediaPositionFromSeeking<CFilterGraph>,
                           public IMediaFilter,
                           public IFilterChain,
                           public IBasicAudio {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    // Time between Run and stream time 0, so that the first samples are not late.
    static constexpr REFERENCE_TIME kRunLatency = 10 * MILLISECONDS;

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph
    HRESULT AddFilter(IBaseFilter* filter, const char* name) override;
    HRESULT RemoveFilter(IBaseFilter* filter) override;
    HRESULT EnumFilters(IEnumFilters** ppEnum) override;
    HRESULT FindFilterByName(const char* name, IBaseFilter** filter) override;
    HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override;
    HRESULT Reconnect(IPin* pin) override;
    HRESULT Disconnect(IPin* pin) override;
    HRESULT SetDefaultSyncSource() override;
    // IGraphBuilder
    HRESULT Connect(IPin* out, IPin* in) override;
    HRESULT Render(IPin* out) override;
    HRESULT RenderFile(const char* file, const char* playList) override;
    HRESULT AddSourceFilter(const char* file, const char* filterName, IBaseFilter** filter) override;
    HRESULT SetLogFile(DWORD_PTR file) override;
    HRESULT Abort() override;
    HRESULT ShouldOperationContinue() override;
    // IMediaControl (Stop and Pause also serve IMediaFilter)
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT GetState(LONG msTimeout, OAFilterState* state) override;
    HRESULT RenderFile(const char* file) override;
    HRESULT StopWhenReady() override;
    // IMediaEvent / IMediaEventEx
    HRESULT GetEventHandle(HEVENT* event) override;
    HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) override;
    HRESULT WaitForCompletion(LONG msTimeout, LONG* code) override;
    HRESULT CancelDefaultHandling(LONG code) override;
    HRESULT RestoreDefaultHandling(LONG code) override;
    HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) override;
    HRESULT SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instanceData) override;
    HRESULT SetNotifyFlags(LONG flags) override;
    HRESULT GetNotifyFlags(LONG* flags) override;
    // IMediaEventSink
    HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;
    // IMediaSeeking (the rest is CMediaTimeSeeking's, but for the current position, which the
    // graph computes from its clock)
    DECLARE_IMEDIASEEKING_POSITIONS
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    // IMediaFilter (Stop and Pause are above)
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock* clock) override;
    HRESULT GetSyncSource(IReferenceClock** clock) override;
    // IFilterChain
    HRESULT StartChain(IBaseFilter* start, IBaseFilter* end) override;
    HRESULT PauseChain(IBaseFilter* start, IBaseFilter* end) override;
    HRESULT StopChain(IBaseFilter* start, IBaseFilter* end) override;
    HRESULT RemoveChain(IBaseFilter* start, IBaseFilter* end) override;
    // IBasicAudio: handed to every filter that has it
    HRESULT put_Volume(LONG volume) override;
    HRESULT get_Volume(LONG* volume) override;
    HRESULT put_Balance(LONG balance) override;
    HRESULT get_Balance(LONG* balance) override;

private:
    CFilterGraph(IUnknown* outer);
    ~CFilterGraph() override;

    struct FilterEntry {
        IBaseFilter* filter; // counted
        std::string name;
    };
    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };

    void AssertState() const;
    HRESULT PauseGraph(bool notifyWhenPaused);
    HRESULT RunGraph(const REFERENCE_TIME* tStart);
    HRESULT StopGraph();
    HRESULT GetStateImpl(DWORD milliseconds, FILTER_STATE* state);

    bool InGraph(IBaseFilter* filter) const;
    std::vector<IBaseFilter*> FiltersDownstreamFirst() const;
    std::vector<ComPtr<IMediaSeeking>> RendererSeeking() const;
    void SelectClock();
    void DistributeClock();
    REFERENCE_TIME ClockNow() const;
    REFERENCE_TIME StreamTimeNow() const;
    REFERENCE_TIME CurrentPositionLocked() const;
    void CountRenderers();

    HRESULT ConnectViaIntermediate(IPin* out, IPin* in, int depth);
    HRESULT TryIntermediate(IBaseFilter* filter, IPin* out, IPin* in, int depth);
    HRESULT RenderPin(IPin* out, int depth);
    HRESULT RenderThrough(IBaseFilter* filter, IPin* out, int depth);
    HRESULT AddSourceFilterLocked(const char* file, const char* filterName, IBaseFilter** filter);
    HRESULT RemoveFilterLocked(IBaseFilter* filter);
    std::vector<IBaseFilter*> ChainFrom(IBaseFilter* start, IBaseFilter* end) const;
    HRESULT EachInChain(IBaseFilter* start, IBaseFilter* end, const std::function<HRESULT(IBaseFilter*)>& call);

    HRESULT EachBasicAudio(const std::function<HRESULT(IBasicAudio*)>& call, bool firstOnly);
    void QueueEventLocked(LONG code, LONG_PTR param1, LONG_PTR param2);
    void QueueEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
    void StartPauseWaiter();
    void CancelPauseWaiter();

    // ---- guarded by m_graphLock ----
    mutable CCritSec m_graphLock;
    std::vector<FilterEntry> m_filters; // most recently added first
    std::atomic<LONG> m_version{1};
    std::atomic<FILTER_STATE> m_state{State_Stopped};
    IReferenceClock* m_clock = nullptr; // counted
    bool m_clockSetByApp = false;
    REFERENCE_TIME m_tStart = 0;           // clock time of stream time 0 while running
    REFERENCE_TIME m_streamTimeAtPause = 0; // stream time frozen by a pause
    REFERENCE_TIME m_positionBase = 0;      // media position at stream time 0
    double m_rate = 1.0;
    bool m_pausePending = false;
    platform::win::Handle m_waiterThread;
    CAMEvent m_waiterCancel{true};

    // ---- guarded by m_eventLock ----
    std::mutex m_eventLock;
    std::condition_variable m_eventArrived;
    std::deque<Event> m_events;
    HEVENT m_eventHandle;
    OAHWND m_notifyWindow;
    LONG m_notifyMessage = 0;
    LONG_PTR m_notifyData = 0;
    LONG m_notifyFlags = 0;
    bool m_completeDefault = true;         // EC_COMPLETE is counted per renderer
    std::set<LONG_PTR> m_renderers;        // renderer identities expected to complete
    std::set<LONG_PTR> m_completed;        // renderers that completed
    HRESULT m_completeResult = S_OK;
    LONG m_stateGeneration = 0;            // bumped on every state change; stale EC_PAUSED is dropped
};

} // namespace platform::dshow
