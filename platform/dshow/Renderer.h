#pragma once
// The base renderer: a filter with one input pin that presents each sample at its time on
// the reference clock.
//
// State machine of a renderer (the graph drives the transitions):
//
//     Stopped --Pause--> Paused(waiting) --sample or EOS--> Paused(ready)
//        ^                   |                                  |
//        |                 Run                                 Run
//        +------Stop------ Running <----------------------------+
//
// - Paused(waiting): no sample yet; GetState answers VFW_S_STATE_INTERMEDIATE and Pause
//   answered S_FALSE. The first sample (or end of stream) makes it ready; the sample is held
//   (OnReceiveFirstSample lets a video renderer show it) until the filter runs.
// - Running: each sample waits on the clock (AdviseTime at m_tStart + sample start) and is
//   then rendered with DoRenderSample. Without a clock, or for a sample without a time, it is
//   rendered at once; a late sample is rendered at once too (nothing is dropped here).
// - End of stream is passed to the graph as EC_COMPLETE (param2 = this filter) once the
//   filter runs and the last sample was rendered; Pause in between makes the filter ready.
// - Flush drops the held sample and forgets the end of stream; after the flush a paused
//   renderer waits for a new sample again.
// - Stop releases the held sample and wakes a streaming thread that waits in Receive.
// - Receive blocks the streaming thread while the sample waits for its time or for Run: that
//   wait has no time limit by design; Stop, flush and Pause->Run end it.
// - The renderer answers IMediaSeeking/IMediaPosition through a CRendererPosPassThru (the
//   position is the media time of the last rendered sample) and reports itself as a
//   renderer through IAMFilterMiscFlags.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/PosPassThru.h"

namespace platform::dshow {

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
public:
    CRendererInputPin(CBaseRenderer* renderer, HRESULT* phr, const char* pinName);
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* receivePin) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT QueryId(std::string* id) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override;

protected:
    CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter, public IAMFilterMiscFlags {
public:
    CBaseRenderer(REFCLSID clsid, const char* name, IUnknown* outer, HRESULT* phr);
    ~CBaseRenderer() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
    HRESULT FindPin(const char* id, IPin** ppPin) override;
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // Hooks for the derived renderer.
    virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
    virtual HRESULT DoRenderSample(IMediaSample* sample) = 0;
    virtual HRESULT SetMediaType(const CMediaType*) { return NOERROR; }
    virtual void OnReceiveFirstSample(IMediaSample*) {}
    virtual void OnRenderStart(IMediaSample*) {}
    virtual void OnRenderEnd(IMediaSample*) {}
    virtual HRESULT OnStartStreaming() { return NOERROR; }
    virtual HRESULT OnStopStreaming() { return NOERROR; }
    virtual HRESULT CheckConnect(IPin*) { return NOERROR; }
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin*) { return NOERROR; }
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT Receive(IMediaSample* sample);
    // Sends EC_COMPLETE (after the last sample was rendered).
    virtual HRESULT SendEndOfStream();

    bool IsEndOfStream() const { return m_bEOS; }
    bool IsStreaming() const { return m_bStreaming; }
    CRendererInputPin* InputPin() { return m_pInputPin; }
    CCritSec* RendererLock() { return &m_RendererLock; }
    // The pass-through that holds the renderer's position.
    CRendererPosPassThru* Position();

protected:
    HRESULT CompleteStateChange(FILTER_STATE oldState);
    void Ready() { m_evComplete.Set(); }
    void NotReady() { m_evComplete.Reset(); }
    bool CheckReady() { return platform::win::IsSignaled(m_evComplete.Handle()); }
    HRESULT StartStreaming();
    HRESULT StopStreaming();
    // Waits until the held sample's time comes (or Stop/flush aborts); S_OK to render.
    HRESULT WaitForRenderTime();
    // Arms the clock advise for the held sample; false when it is to be rendered at once.
    bool ScheduleSample(IMediaSample* sample);
    void CancelNotification();
    void ClearPendingSample();

    CCritSec m_InterfaceLock; // the filter lock
    CCritSec m_RendererLock;  // guards the held sample and the streaming flags
    CRendererInputPin* m_pInputPin = nullptr;
    CRendererPosPassThru* m_pPosition = nullptr; // holds one non-delegating reference

    CAMEvent m_evComplete{true};   // set when the filter is ready (paused with a sample / EOS)
    CAMEvent m_RenderEvent{false}; // clock advise fired, or a wake-up
    CAMEvent m_ThreadSignal{true}; // set to abort a waiting Receive (stop, flush)
    IMediaSample* m_pMediaSample = nullptr; // held sample, counted; guarded by m_RendererLock
    IReferenceClock* m_pScheduleClock = nullptr; // counted copy of the clock for the streaming side
    DWORD_PTR m_dwAdvise = 0;
    std::atomic<bool> m_bEOS{false};
    std::atomic<bool> m_bEOSDelivered{false};
    std::atomic<bool> m_bStreaming{false};
    std::atomic<bool> m_bAbort{false};
    bool m_bRunWaiting = false; // a Run has to wake the sample waiting in Receive
};

} // namespace platform::dshow
