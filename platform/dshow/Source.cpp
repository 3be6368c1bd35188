/*
 * Delivers samples from a pin's own worker thread and stores seek positions for a derived source.
 * Activating a connected pin commits its buffers, starts the thread and sends CMD_INIT, then
 * CMD_PAUSE; deactivating decommits, sends CMD_STOP and CMD_EXIT, then waits for the thread.
 * Caller and thread share one request slot and two events. A request stays raised until Reply
 * lowers it, and the delivery loop relies on that to hand a stop command back to ThreadProc.
 */
#include "platform/dshow/Source.h"

#include "platform/win/Thread.h"

#include <algorithm>

namespace platform::dshow {

namespace win = platform::win;

// ---------------------------------------------------------------------------------------
// CAMThread

CAMThread::CAMThread() = default;

CAMThread::~CAMThread()
{
    Close();
}

bool CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists())
        return false;
    // Clears what an earlier thread may have left: a request still raised would reach the new
    // thread as its first command, and an old completion would answer the next CallWorker at once.
    m_EventSend.Reset();
    m_EventComplete.Reset();
    m_hThread = win::CreateThread([this] { return static_cast<uint32_t>(ThreadProc()); });
    return m_hThread != nullptr;
}

DWORD CAMThread::CallWorker(DWORD request)
{
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists())
        return static_cast<DWORD>(E_FAIL);
    // The value goes in before the event is raised, because the worker may wake and read it at
    // once. m_AccessLock is held until the reply, so a second caller cannot overwrite the slot
    // meanwhile.
    m_dwParam = request;
    m_EventSend.Set();
    if (!m_EventComplete.Wait(kWorkerReplyTimeoutMs))
        return static_cast<DWORD>(VFW_E_TIMEOUT);
    return m_dwReturnVal;
}

// Sends no command itself, so the thread must already be ending or have been told to exit. A
// second call finds the handle empty and returns.
void CAMThread::Close()
{
    win::Handle thread;
    {
        CAutoLock lock(&m_AccessLock);
        thread = std::move(m_hThread);
    }
    if (!thread)
        return;
    // The thread uses this object's memory until it returns, so its end is awaited however long
    // it takes (a thread that never ends shows up as a hang, not as a use after free).
    while (win::WaitForSingleObject(thread, 10000) == win::WAIT_TIMEOUT) {
    }
}

// A thread handle becomes signaled when its thread returns, so a thread that ended by itself, as
// after a failed OnThreadCreate, counts as gone even before Close.
bool CAMThread::ThreadExists() const
{
    return m_hThread && !win::IsSignaled(m_hThread);
}

DWORD CAMThread::GetRequest()
{
    m_EventSend.Wait(win::INFINITE);
    return m_dwParam;
}

bool CAMThread::CheckRequest(DWORD* request)
{
    if (!m_EventSend.Check())
        return false;
    if (request)
        *request = m_dwParam;
    return true;
}

void CAMThread::Reply(DWORD result)
{
    m_dwReturnVal = result;
    // The request is lowered before completion is signaled. In the other order the released caller
    // could raise a new request that this Reset would wipe out.
    m_EventSend.Reset();
    m_EventComplete.Set();
}

// ---------------------------------------------------------------------------------------
// CSource

CSource::CSource(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(name, outer, &m_cStateLock, clsid, phr)
{
}

// The loop ends because each pin's RemovePin call lowers m_iPins; starting from the back means the
// erase moves no other entries.
CSource::~CSource()
{
    // Each pin removes itself from the list in its destructor.
    while (m_iPins != 0)
        delete m_paStreams[m_iPins - 1];
}

int CSource::GetPinCount()
{
    CAutoLock lock(&m_cStateLock);
    return m_iPins;
}

CBasePin* CSource::GetPin(int n)
{
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= m_iPins)
        return nullptr;
    return m_paStreams[n];
}

HRESULT CSource::FindPin(const char* id, IPin** ppPin)
{
    return CBaseFilter::FindPin(id, ppPin);
}

int CSource::FindPinNumber(IPin* pin)
{
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; ++i)
        if (static_cast<IPin*>(m_paStreams[i]) == pin)
            return i;
    return -1;
}

HRESULT CSource::AddPin(CSourceStream* pin)
{
    CAutoLock lock(&m_cStateLock);
    m_paStreams.push_back(pin);
    m_iPins = static_cast<int>(m_paStreams.size());
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pin)
{
    CAutoLock lock(&m_cStateLock);
    auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pin);
    if (it == m_paStreams.end())
        return S_FALSE;
    m_paStreams.erase(it);
    m_iPins = static_cast<int>(m_paStreams.size());
    IncrementPinVersion();
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CSourceStream

CSourceStream::CSourceStream(const char* objectName, HRESULT* phr, CSource* filter, const char* pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), phr, pinName), m_pFilter(filter)
{
    m_pFilter->AddPin(this);
}

CSourceStream::~CSourceStream()
{
    if (ThreadExists()) {
        Stop();
        Exit();
    }
    Close();
    m_pFilter->RemovePin(this);
}

// Holds the filter's state lock while waiting for the thread's replies, so OnThreadCreate must not
// wait for that lock: both sides would be stuck until the reply times out. An already active
// filter gets S_FALSE and keeps its existing thread.
HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive())
        return S_FALSE;
    if (!IsConnected())
        return NOERROR;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr))
        return hr;
    if (!Create())
        return E_FAIL;
    hr = Init();
    if (FAILED(hr))
        return hr;
    return Pause();
}

HRESULT CSourceStream::Inactive()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected())
        return NOERROR;
    // Decommitting first releases a thread that waits for a buffer.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (FAILED(hr))
        return hr;
    // Stop returns once the delivery loop has been left, Exit once the command is acknowledged,
    // and Close once OnThreadDestroy has run and the thread is gone.
    if (ThreadExists()) {
        hr = Stop();
        if (FAILED(hr))
            return hr;
        Exit();
        Close();
    }
    return NOERROR;
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* mt)
{
    CMediaType offered;
    if (GetMediaType(0, &offered) != S_OK)
        return E_FAIL;
    return offered == *mt ? S_OK : E_FAIL;
}

HRESULT CSourceStream::Notify(IBaseFilter*, Quality)
{
    return E_NOTIMPL;
}

// Runs in two phases: commands before CMD_INIT are refused, then commands are served until
// CMD_EXIT. Init's caller gets OnThreadCreate's result, because the reply waits for it.
DWORD CSourceStream::ThreadProc()
{
    DWORD command;
    do {
        command = GetRequest();
        if (command != CMD_INIT)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (command != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(NOERROR);

    do {
        command = GetRequest();
        switch (command) {
        case CMD_EXIT:
        case CMD_STOP:
            Reply(NOERROR);
            break;
        case CMD_RUN:
        case CMD_PAUSE:
            // Answered before the loop starts, since the loop lasts as long as delivery does and
            // the caller would otherwise wait for its end.
            Reply(NOERROR);
            DoBufferProcessingLoop();
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    } while (command != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    DWORD command = CMD_STOP;
    do {
        while (!CheckRequest(&command)) {
            IMediaSample* sample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr)) {
                // Decommitted: a stop is on its way; wait for it without spinning.
                win::WaitForSingleObject(GetRequestHandle(), 10);
                continue;
            }
            hr = FillBuffer(sample);
            if (hr == S_OK) {
                hr = Deliver(sample);
                sample->Release();
                if (hr != S_OK)
                    return S_OK; // downstream refused (stopping or flushing): wait for a command
            } else if (hr == S_FALSE) {
                sample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                sample->Release();
                DeliverEndOfStream();
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
        }
        // A run or pause during delivery is just acknowledged, and delivery goes on with the next
        // sample.
        if (command == CMD_RUN || command == CMD_PAUSE)
            Reply(NOERROR);
        else if (command != CMD_STOP && command != CMD_EXIT)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (command != CMD_STOP && command != CMD_EXIT);
    // The stop or exit command is still unanswered here: its event remains raised, so ThreadProc's
    // next GetRequest returns it again and replies. Stop's caller is thereby released only after
    // the loop is over.
    return S_FALSE;
}

// ---------------------------------------------------------------------------------------
// CSourceSeeking

CSourceSeeking::CSourceSeeking(const char* name, IUnknown* outer, HRESULT*, CCritSec* lock)
    : CUnknown(name, outer),
      m_dwSeekingCaps(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(lock)
{
}

HRESULT CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSourceSeeking::GetCapabilities(DWORD* capabilities)
{
    if (!capabilities)
        return E_POINTER;
    *capabilities = m_dwSeekingCaps;
    return S_OK;
}

HRESULT CSourceSeeking::GetDuration(LONGLONG* duration)
{
    if (!duration)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *duration = m_rtDuration;
    return S_OK;
}

HRESULT CSourceSeeking::GetStopPosition(LONGLONG* stop)
{
    if (!stop)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *stop = m_rtStop;
    return S_OK;
}

HRESULT CSourceSeeking::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
    if ((startBits && !current) || (stopBits && !stop))
        return E_POINTER;
    {
        CAutoLock lock(m_pLock);
        if (startBits == AM_SEEKING_AbsolutePositioning)
            m_rtStart = *current;
        else if (startBits == AM_SEEKING_RelativePositioning || startBits == AM_SEEKING_IncrementalPositioning)
            m_rtStart += *current;
        // The stop is worked out after the start, so an incremental stop counts from the new
        // start. With start 20 and stop 90, a relative start of +10 gives 30; a stop value of 5
        // then gives 35 if incremental but 95 if relative.
        if (stopBits == AM_SEEKING_AbsolutePositioning)
            m_rtStop = *stop;
        else if (stopBits == AM_SEEKING_IncrementalPositioning)
            m_rtStop = m_rtStart + *stop;
        else if (stopBits == AM_SEEKING_RelativePositioning)
            m_rtStop += *stop;
        if (current && (currentFlags & AM_SEEKING_ReturnTime))
            *current = m_rtStart;
        if (stop && (stopFlags & AM_SEEKING_ReturnTime))
            *stop = m_rtStop;
    }
    HRESULT hr = S_OK;
    // The flags decide, not a comparison: seeking to the position already set still calls the
    // hook. Both values are stored by now, so ChangeStop can already see the new start.
    if (stopBits)
        hr = ChangeStop();
    if (startBits)
        hr = ChangeStart();
    return hr;
}

HRESULT CSourceSeeking::GetPositions(LONGLONG* current, LONGLONG* stop)
{
    CAutoLock lock(m_pLock);
    if (current)
        *current = m_rtStart;
    if (stop)
        *stop = m_rtStop;
    return S_OK;
}

HRESULT CSourceSeeking::GetAvailable(LONGLONG* earliest, LONGLONG* latest)
{
    CAutoLock lock(m_pLock);
    if (earliest)
        *earliest = 0;
    if (latest)
        *latest = m_rtDuration;
    return S_OK;
}

HRESULT CSourceSeeking::SetRate(double rate)
{
    {
        CAutoLock lock(m_pLock);
        m_dRateSeeking = rate;
    }
    return ChangeRate();
}

HRESULT CSourceSeeking::GetRate(double* rate)
{
    if (!rate)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *rate = m_dRateSeeking;
    return S_OK;
}

} // namespace platform::dshow
