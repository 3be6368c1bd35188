/*
 * Holds one media sample at a time and blocks the delivering thread until the reference clock says
 * it is due, then hands it to the derived class's DoRenderSample. The input pin forwards
 * connection, flush and data calls to the renderer. Receive stores the sample, waits without
 * either of the filter's locks, then renders; Stop, Pause, Run and flushes steer that wait through
 * two events, one to render and one to give up. Where both locks are needed, m_InterfaceLock is
 * taken before m_RendererLock, and code holding only the latter must not ask for the former.
 */
#include "platform/dshow/Renderer.h"

namespace platform::dshow {

namespace win = platform::win;

// ---------------------------------------------------------------------------------------
// CRendererInputPin

CRendererInputPin::CRendererInputPin(CBaseRenderer* renderer, HRESULT* phr, const char* pinName)
    : CBaseInputPin("renderer input pin", renderer, renderer->FilterLock(), phr, pinName), m_pRenderer(renderer)
{
}

// The renderer goes first so that it lets go of its held sample before the base ends the
// connection; an error from it leaves the base untouched.
HRESULT CRendererInputPin::BreakConnect()
{
    HRESULT hr = m_pRenderer->BreakConnect();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::CompleteConnect(IPin* receivePin)
{
    HRESULT hr = m_pRenderer->CompleteConnect(receivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(receivePin);
}

// The base has to accept the type before the derived renderer hears of it.
HRESULT CRendererInputPin::SetMediaType(const CMediaType* mt)
{
    HRESULT hr = CBaseInputPin::SetMediaType(mt);
    if (FAILED(hr))
        return hr;
    return m_pRenderer->SetMediaType(mt);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* mt)
{
    return m_pRenderer->CheckMediaType(mt);
}

HRESULT CRendererInputPin::Active()
{
    return CBaseInputPin::Active();
}

HRESULT CRendererInputPin::Inactive()
{
    return CBaseInputPin::Inactive();
}

HRESULT CRendererInputPin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = "In";
    return S_OK;
}

HRESULT CRendererInputPin::EndOfStream()
{
    CAutoLock lock(m_pRenderer->FilterLock());
    // Anything but S_OK, success codes included, drops the end of stream and is returned to the
    // caller.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_pRenderer->EndOfStream();
}

HRESULT CRendererInputPin::BeginFlush()
{
    // This lock does not stall behind a sample waiting for its time, because Receive gives it up
    // before it waits.
    CAutoLock lock(m_pRenderer->FilterLock());
    CBaseInputPin::BeginFlush();
    return m_pRenderer->BeginFlush();
}

HRESULT CRendererInputPin::EndFlush()
{
    CAutoLock lock(m_pRenderer->FilterLock());
    // Reverse order of BeginFlush: the renderer clears its abort signal and position before the
    // base pin ends its own flush.
    HRESULT hr = m_pRenderer->EndFlush();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::EndFlush();
}

HRESULT CRendererInputPin::Receive(IMediaSample* sample)
{
    // Called without the filter lock: the renderer takes it only while accepting the sample, as
    // holding it through the wait would block Stop and Run.
    return m_pRenderer->Receive(sample);
}

HRESULT CRendererInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate)
{
    return CBaseInputPin::NewSegment(tStart, tStop, rate);
}

// ---------------------------------------------------------------------------------------
// CBaseRenderer

CBaseRenderer::CBaseRenderer(REFCLSID clsid, const char* name, IUnknown* outer, HRESULT* phr)
    : CBaseFilter(name, outer, &m_InterfaceLock, clsid, phr)
{
    // Made at once: the streaming side uses them under the renderer lock, which must not wait
    // for the filter lock.
    m_pInputPin = new CRendererInputPin(this, phr, "In");
    // The pin must exist first, since the pass-through stores its pointer uncounted; the
    // destructor releases the pass-through before it deletes the pin.
    m_pPosition = new CRendererPosPassThru("renderer position", GetOwner(), phr, m_pInputPin);
    m_pPosition->NonDelegatingAddRef();
    Ready();
}

CBaseRenderer::~CBaseRenderer()
{
    ClearPendingSample();
    if (m_pScheduleClock)
        m_pScheduleClock->Release();
    if (m_pPosition)
        m_pPosition->NonDelegatingRelease();
    delete m_pInputPin;
}

HRESULT CBaseRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // The non-delegating query is needed because the pass-through is aggregated: its ordinary
    // QueryInterface goes to the owner, which would lead back here.
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
        return Position()->NonDelegatingQueryInterface(riid, ppv);
    if (riid == IID_IAMFilterMiscFlags)
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Returns the pin without adding a reference; FindPin adds one for its caller.
CBasePin* CBaseRenderer::GetPin(int n)
{
    return n == 0 ? m_pInputPin : nullptr;
}

HRESULT CBaseRenderer::FindPin(const char* id, IPin** ppPin)
{
    if (!id || !ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (std::string(id) != "In")
        return VFW_E_NOT_FOUND;
    *ppPin = GetPin(0);
    (*ppPin)->AddRef();
    return S_OK;
}

CRendererPosPassThru* CBaseRenderer::Position()
{
    return m_pPosition;
}

HRESULT CBaseRenderer::Stop()
{
    CAutoLock lock(&m_InterfaceLock);
    if (m_State == State_Stopped)
        return NOERROR;
    HRESULT hr = CBaseFilter::Stop();
    // Stays set until Pause leaves the stopped state or a flush ends.
    m_ThreadSignal.Set(); // a Receive waiting for its time gives up
    {
        CAutoLock renderLock(&m_RendererLock);
        // Has to come before the clock is released below, because it withdraws the advise through
        // m_pScheduleClock.
        CancelNotification();
        ClearPendingSample();
        m_bEOS = false;
        m_bEOSDelivered = false;
        if (m_pScheduleClock) {
            m_pScheduleClock->Release();
            m_pScheduleClock = nullptr;
        }
    }
    Ready();
    StopStreaming();
    Position()->ResetMediaTime();
    return hr;
}

HRESULT CBaseRenderer::Pause()
{
    CAutoLock lock(&m_InterfaceLock);
    const FILTER_STATE old = m_State;
    // A repeated Pause changes nothing but reports again whether the renderer is ready.
    if (old == State_Paused)
        return CompleteStateChange(old);
    if (old == State_Stopped) {
        // Stop left this set; without the reset the first Receive would give up its wait and drop
        // the sample.
        m_ThreadSignal.Reset();
        m_bEOS = false;
        m_bEOSDelivered = false;
    }
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr))
        return hr;
    {
        CAutoLock renderLock(&m_RendererLock);
        CancelNotification(); // a sample scheduled while running waits for the next Run
    }
    if (old == State_Stopped)
        StartStreaming();
    return CompleteStateChange(old);
}

HRESULT CBaseRenderer::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_InterfaceLock);
    if (m_State == State_Running)
        return NOERROR;
    HRESULT hr = NOERROR;
    if (m_State == State_Stopped) {
        // Starting from Stopped goes through Pause, which clears the old signals and starts
        // streaming. Its result, possibly S_FALSE, is what Run returns at the end.
        hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    HRESULT hrRun = CBaseFilter::Run(tStart);
    if (FAILED(hrRun))
        return hrRun;
    // Keeps the streaming side from using the schedule clock while it is swapped.
    CAutoLock renderLock(&m_RendererLock);
    IReferenceClock* clock = nullptr;
    GetSyncSource(&clock);
    if (m_pScheduleClock)
        m_pScheduleClock->Release();
    m_pScheduleClock = clock;
    // A sample taken in while paused has no advise yet. It is scheduled only now, when both the
    // new start time and the clock are known.
    if (m_pMediaSample)
        ScheduleSample(m_pMediaSample);
    else if (m_bEOS)
        SendEndOfStream();
    return hr;
}

HRESULT CBaseRenderer::GetState(DWORD milliseconds, FILTER_STATE* state)
{
    if (!state)
        return E_POINTER;
    *state = m_State;
    if (*state != State_Paused)
        return S_OK;
    // Waits without a lock, so the state may have changed by the time the wait runs out and is
    // read again.
    if (!m_evComplete.Wait(milliseconds)) {
        *state = m_State;
        return *state == State_Paused ? VFW_S_STATE_INTERMEDIATE : S_OK;
    }
    return S_OK;
}

// S_OK when nothing more is awaited: the pin is unconnected, the stream has ended or a sample is
// held. Otherwise S_FALSE, and the first sample or end of stream sets the ready event later.
HRESULT CBaseRenderer::CompleteStateChange(FILTER_STATE)
{
    if (!m_pInputPin || !m_pInputPin->IsConnected() || m_bEOS) {
        Ready();
        return S_OK;
    }
    CAutoLock renderLock(&m_RendererLock);
    if (m_pMediaSample) {
        Ready();
        return S_OK;
    }
    NotReady();
    return S_FALSE;
}

HRESULT CBaseRenderer::StartStreaming()
{
    // The flag pairs the hooks: OnStartStreaming runs once per start, and OnStopStreaming only
    // after a start.
    if (m_bStreaming)
        return NOERROR;
    m_bStreaming = true;
    return OnStartStreaming();
}

HRESULT CBaseRenderer::StopStreaming()
{
    if (!m_bStreaming)
        return NOERROR;
    m_bStreaming = false;
    return OnStopStreaming();
}

HRESULT CBaseRenderer::BreakConnect()
{
    CAutoLock renderLock(&m_RendererLock);
    ClearPendingSample();
    return NOERROR;
}

// Callers hold m_RendererLock. Receive and Run ignore the result, because every path leads to
// m_RenderEvent: set here at once, or by the clock at m_tStart + start.
bool CBaseRenderer::ScheduleSample(IMediaSample* sample)
{
    CancelNotification();
    REFERENCE_TIME start = 0, end = 0;
    if (!m_pScheduleClock || FAILED(sample->GetTime(&start, &end))) {
        m_RenderEvent.Set();
        return false;
    }
    if (FAILED(m_pScheduleClock->AdviseTime(m_tStart, start, m_RenderEvent.Handle(), &m_dwAdvise))) {
        m_dwAdvise = 0;
        m_RenderEvent.Set(); // a time before the stream start: render now
        return false;
    }
    return true;
}

void CBaseRenderer::CancelNotification()
{
    // The advise is withdrawn before the event is reset; in the other order it could still fire in
    // between and release the next sample early. A cookie of 0 means no advise is pending.
    if (m_dwAdvise && m_pScheduleClock)
        m_pScheduleClock->Unadvise(m_dwAdvise);
    m_dwAdvise = 0;
    m_RenderEvent.Reset();
}

void CBaseRenderer::ClearPendingSample()
{
    // Stop and BeginFlush already hold this lock when they call, so it has to be recursive.
    CAutoLock renderLock(&m_RendererLock);
    if (m_pMediaSample) {
        m_pMediaSample->Release();
        m_pMediaSample = nullptr;
    }
}

HRESULT CBaseRenderer::WaitForRenderTime()
{
    const win::Handle handles[2] = {m_RenderEvent.Handle(), m_ThreadSignal.Handle()};
    for (;;) {
        // No time limit: the sample waits for its time or for Run; Stop and flush end the wait.
        const uint32_t which = win::WaitForMultipleObjects(handles, false, win::INFINITE);
        // Index 0 is the render event; any other result, a failed wait included, aborts.
        if (which != win::WAIT_OBJECT_0)
            return VFW_E_STATE_CHANGED;
        CAutoLock renderLock(&m_RendererLock);
        // Stop or a flush can take the sample away between the wake-up and this lock.
        if (!m_pMediaSample)
            return VFW_E_STATE_CHANGED;
        if (m_State == State_Running)
            return S_OK;
        // Paused again after the sample was scheduled: Run schedules it anew.
    }
}

HRESULT CBaseRenderer::Receive(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    {
        CAutoLock lock(&m_InterfaceLock);
        // Names the base version because the pin's own Receive override would call back into this
        // method.
        HRESULT hr = m_pInputPin->CBaseInputPin::Receive(sample);
        if (hr != S_OK)
            return hr;
        if (m_bEOS)
            return VFW_E_SAMPLE_REJECTED_EOS;
        CAutoLock renderLock(&m_RendererLock);
        // One sample at a time: a second one arriving while the first is still held is refused.
        if (m_pMediaSample)
            return E_UNEXPECTED;
        m_pMediaSample = sample;
        m_pMediaSample->AddRef();
        if (m_State == State_Running) {
            ScheduleSample(sample);
        } else {
            // No advise is made while paused; the thread waits below until Run schedules the
            // sample.
            OnReceiveFirstSample(sample);
            Ready(); // the pause is complete
        }
    }
    if (WaitForRenderTime() != S_OK) {
        ClearPendingSample();
        return NOERROR; // stopped or flushed: the sample is simply dropped
    }
    CAutoLock renderLock(&m_RendererLock);
    // WaitForRenderTime let go of the lock on return, so the sample may have been dropped since.
    if (!m_pMediaSample)
        return NOERROR;
    IMediaSample* rendering = m_pMediaSample;
    Position()->RegisterMediaTime(rendering);
    OnRenderStart(rendering);
    // Runs under m_RendererLock, so Stop and a flush wait for it to finish. An implementation must
    // not take the filter lock: Stop holds that one while it waits for this one.
    HRESULT hr = DoRenderSample(rendering);
    OnRenderEnd(rendering);
    // The local pointer takes over the held reference, which frees the slot for the next Receive.
    m_pMediaSample = nullptr;
    rendering->Release();
    CancelNotification();
    return hr;
}

// With no sample held, a running renderer announces the end now, while a paused one records it and
// leaves the announcement to Run.
HRESULT CBaseRenderer::EndOfStream()
{
    if (m_State == State_Stopped)
        return NOERROR;
    m_bEOS = true;
    CAutoLock renderLock(&m_RendererLock);
    if (m_pMediaSample)
        return NOERROR; // sent once that sample is rendered
    if (m_State == State_Running)
        SendEndOfStream();
    Ready(); // a pause waiting for data completes at the end of the stream too
    return NOERROR;
}

HRESULT CBaseRenderer::SendEndOfStream()
{
    // Makes repeated calls harmless: the event goes out once until Stop, a flush or a Pause from
    // Stopped clears the flag.
    if (m_bEOSDelivered.exchange(true))
        return S_OK;
    // Set before the graph is told, so that a position read in response to EC_COMPLETE already
    // counts as the end.
    Position()->EOS();
    return NotifyEvent(EC_COMPLETE, S_OK, 0);
}

HRESULT CBaseRenderer::BeginFlush()
{
    if (m_State == State_Paused)
        NotReady();
    // Remains set until EndFlush, so a wait begun during the flush gives up as well.
    m_ThreadSignal.Set();
    CAutoLock renderLock(&m_RendererLock);
    CancelNotification();
    ClearPendingSample();
    m_bEOS = false;
    m_bEOSDelivered = false;
    return NOERROR;
}

HRESULT CBaseRenderer::EndFlush()
{
    // Times from before the flush belong to the old segment and would otherwise be added to the
    // new segment start.
    Position()->ResetMediaTime();
    m_ThreadSignal.Reset();
    return NOERROR;
}

} // namespace platform::dshow
