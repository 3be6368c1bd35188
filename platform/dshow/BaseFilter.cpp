/*
 * Provides the base behaviour of streaming filters and their pins: connecting, agreeing on a media
 * type and allocator, changing state and passing samples downstream. Connect tries types through
 * AttemptConnection, which calls the peer's ReceiveConnection before its own CompleteConnect,
 * where an output pin settles the allocator. Pause and Stop reach the pins as Active and Inactive,
 * which commit and decommit on output pins. Deliver hands samples to the peer's Receive, which
 * checks the streaming state first. Pins share their filter's reference count, and the lock must
 * be re-entrant because locked methods call one another.
 */
#include "platform/dshow/BaseFilter.h"

#include "platform/com/Enumerator.h"
#include "platform/dshow/Allocator.h"

namespace platform::dshow {

namespace win = platform::win;

// ---------------------------------------------------------------------------------------
// CAMEvent

CAMEvent::CAMEvent(bool manualReset) : m_event(win::CreateEvent(manualReset, false)) {}

void CAMEvent::Set()
{
    win::SetEvent(m_event);
}

void CAMEvent::Reset()
{
    win::ResetEvent(m_event);
}

// A timeout and a failed wait both come back as false. On an auto-reset event a successful wait
// also consumes the signal.
bool CAMEvent::Wait(DWORD milliseconds)
{
    return win::WaitForSingleObject(m_event, milliseconds) == win::WAIT_OBJECT_0;
}

// ---------------------------------------------------------------------------------------
// Enumerators

namespace {

// Enumerates a pin's GetMediaType positions.
class CEnumPinTypes final : public CUnknown, public IEnumMediaTypes {
public:
    CEnumPinTypes(CBasePin* pin, int position, LONG version)
        : CUnknown("media type enumerator", nullptr), m_pin(pin), m_position(position), m_version(version)
    {
        // A pin forwards its count to the filter, so this reference keeps the filter and thereby
        // the pin alive while the enumerator exists.
        m_pin->AddRef();
    }
    ~CEnumPinTypes() override { m_pin->Release(); }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IEnumMediaTypes)
            return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override
    {
        if (!types || (count > 1 && !fetched))
            return E_POINTER;
        if (fetched)
            *fetched = 0;
        // The pin's list has changed since this enumerator was made or last reset, so the position
        // may mean another type. Reset takes over the new version.
        if (m_version != m_pin->GetMediaTypeVersion())
            return VFW_E_ENUM_OUT_OF_SYNC;
        ULONG n = 0;
        while (n < count) {
            CMediaType mt;
            // The list ends at the first answer other than S_OK. SUCCEEDED would be the wrong
            // test, because "no more items" is a success code in DirectShow.
            if (m_pin->GetMediaType(m_position, &mt) != S_OK)
                break;
            ++m_position;
            types[n] = CreateMediaType(&mt);
            if (!types[n])
                break;
            ++n;
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        // The pin does not tell its number of types, so skipping has to fetch and drop them one by
        // one.
        while (count > 0) {
            CMediaType mt;
            if (m_pin->GetMediaType(m_position, &mt) != S_OK)
                return S_FALSE;
            ++m_position;
            --count;
        }
        return S_OK;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        m_version = m_pin->GetMediaTypeVersion();
        return S_OK;
    }
    HRESULT Clone(IEnumMediaTypes** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        // The clone takes over the version too, so a copy of an outdated enumerator is outdated as
        // well until it is reset.
        return GetInterface(static_cast<IEnumMediaTypes*>(new CEnumPinTypes(m_pin, m_position, m_version)),
                            reinterpret_cast<void**>(ppEnum));
    }

private:
    CBasePin* m_pin;
    int m_position;
    LONG m_version;
};

// Enumerates a list copied at construction. Nothing can change behind it, so it needs neither a
// pin reference nor a version check.
class CEnumTypeList final : public CUnknown, public IEnumMediaTypes {
public:
    CEnumTypeList(std::vector<CMediaType> types, size_t position)
        : CUnknown("media type list enumerator", nullptr), m_types(std::move(types)), m_position(position)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IEnumMediaTypes)
            return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override
    {
        if (!types || (count > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        for (; n < count && m_position < m_types.size(); ++n)
            types[n] = CreateMediaType(&m_types[m_position++]);
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        // With five types at position 3, Skip(4) finds two left, moves to the end at 5 and answers
        // S_FALSE.
        size_t left = m_types.size() - m_position;
        m_position += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumMediaTypes** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        return GetInterface(static_cast<IEnumMediaTypes*>(new CEnumTypeList(m_types, m_position)),
                            reinterpret_cast<void**>(ppEnum));
    }

private:
    std::vector<CMediaType> m_types;
    size_t m_position;
};

// Codes that only say "not this type". The connection loops go on after them without recording
// them, so that a more telling error is the one reported.
bool IsTypeRejection(HRESULT hr)
{
    return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}

} // namespace

// The pin must not be null: its type version is read at once, and the enumerator takes a reference
// on it.
HRESULT CreatePinMediaTypeEnumerator(CBasePin* pin, IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    return GetInterface(static_cast<IEnumMediaTypes*>(new CEnumPinTypes(pin, 0, pin->GetMediaTypeVersion())),
                        reinterpret_cast<void**>(ppEnum));
}

HRESULT CreateMediaTypeEnumerator(const std::vector<CMediaType>& types, IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    return GetInterface(static_cast<IEnumMediaTypes*>(new CEnumTypeList(types, 0)), reinterpret_cast<void**>(ppEnum));
}

// ---------------------------------------------------------------------------------------
// CBaseFilter

CBaseFilter::CBaseFilter(const char* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid, HRESULT*)
    : CUnknown(name, outer), m_clsid(clsid), m_pLock(lock)
{
}

// Only the clock is released; the graph and the event sink were stored without a reference.
CBaseFilter::~CBaseFilter()
{
    if (m_pClock)
        m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IBaseFilter)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter)
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist)
        return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseFilter::GetClassID(CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    *clsid = m_clsid;
    return NOERROR;
}

// Carries on past a failing pin so that the others are stopped as well, and returns the first
// error. The filter ends up stopped whatever the pins answer.
HRESULT CBaseFilter::Stop()
{
    CAutoLock lock(m_pLock);
    HRESULT hr = NOERROR;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hrPin = pin->Inactive();
                if (FAILED(hrPin) && SUCCEEDED(hr))
                    hr = hrPin;
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

HRESULT CBaseFilter::Pause()
{
    CAutoLock lock(m_pLock);
    // Pins are activated only when coming from stopped. From running, this changes the state alone
    // and the allocators remain committed.
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    // Stored before the pins run, so that StreamTime already counts from the new start. A second
    // Run while running updates this value but does not call the pins again.
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Going through Pause means that connected pins see Active before Run. It takes the same
        // lock a second time on this thread.
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Run(tStart);
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

// Answers at once without using the timeout, since this class completes its transitions inside
// Stop, Pause and Run.
HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* state)
{
    if (!state)
        return E_POINTER;
    *state = m_State;
    return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* clock)
{
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot drop its last reference.
    if (clock)
        clock->AddRef();
    IReferenceClock* old;
    {
        std::lock_guard guard(m_clockLock);
        old = m_pClock;
        m_pClock = clock;
    }
    // Released outside m_clockLock, so a clock that dies here does not run its cleanup under that
    // lock.
    if (old)
        old->Release();
    return NOERROR;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** clock)
{
    if (!clock)
        return E_POINTER;
    // The reference is taken under the lock, or SetSyncSource could release the clock between the
    // read and the AddRef. With no clock set, the caller gets null and still a success code.
    std::lock_guard guard(m_clockLock);
    *clock = m_pClock;
    if (m_pClock)
        m_pClock->AddRef();
    return NOERROR;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    ComPtr<IBaseFilter> self(this); // the enumerator keeps the filter alive
    return CEnumItems<IEnumPins, IPin>::Create(
        [this, self](LONG* version) {
            // Version and pins are read under one lock so that they belong together; the second
            // callback supplies the current version for comparison.
            CAutoLock lock(m_pLock);
            *version = GetPinVersion();
            std::vector<ComPtr<IPin>> pins;
            for (int i = 0; i < GetPinCount(); ++i)
                if (CBasePin* pin = GetPin(i))
                    pins.emplace_back(pin);
            return pins;
        },
        [this, self] { return GetPinVersion(); }, VFW_E_ENUM_OUT_OF_SYNC, ppEnum);
}

// The id is the pin's name, the same string QueryId gives out. The first pin with that name wins,
// and the caller must release it.
HRESULT CBaseFilter::FindPin(const char* id, IPin** ppPin)
{
    if (!id || !ppPin)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* pin = GetPin(i);
        if (pin && pin->Name() == id) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* info)
{
    if (!info)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    info->achName = m_pName;
    // The graph goes out with a reference of its own, which the caller must release.
    info->pGraph = m_pGraph;
    if (m_pGraph)
        m_pGraph->AddRef();
    return NOERROR;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* graph, const char* name)
{
    CAutoLock lock(m_pLock);
    // Held without a reference, because a graph holds its filters and a counted pointer back would
    // keep both alive for good. The graph must therefore call this with null before it goes away,
    // which also clears the sink and the name.
    m_pGraph = graph;
    IMediaEventSink* sink = nullptr;
    if (graph && SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))))
        sink->Release(); // kept without a reference, like the graph
    m_pSink = sink;
    m_pName = (graph && name) ? name : "";
    return NOERROR;
}

HRESULT CBaseFilter::QueryVendorInfo(std::string*)
{
    return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2)
{
    IMediaEventSink* sink = m_pSink;
    if (!sink)
        return E_NOTIMPL;
    // The caller's param2 is replaced for EC_COMPLETE so that the receiver can tell which filter
    // has finished; CRenderedInputPin just passes 0.
    if (code == EC_COMPLETE)
        param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return sink->Notify(code, param1, param2);
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& streamTime)
{
    // Uses the clock's own lock instead of the filter lock, so a streaming thread need not wait
    // for a state change in progress.
    std::lock_guard guard(m_clockLock);
    if (!m_pClock)
        return VFW_E_NO_CLOCK;
    HRESULT hr = m_pClock->GetTime(&streamTime);
    if (FAILED(hr))
        return hr;
    // In 100 ns units: a clock at 10,500,000 with a start of 10,000,000 gives 500,000, or 50 ms
    // into the stream.
    streamTime -= m_tStart;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT*, const char* pinName,
                   PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_pName(pinName ? pinName : ""), m_pFilter(filter), m_pLock(lock), m_dir(dir)
{
}

CBasePin::~CBasePin()
{
    if (m_Connected)
        m_Connected->Release();
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IPin)
        return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl)
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own. Holding it holds the filter, and the filter's last release is
// what ends both.
ULONG CBasePin::NonDelegatingAddRef()
{
    return m_pFilter->AddRef();
}

ULONG CBasePin::NonDelegatingRelease()
{
    return m_pFilter->Release();
}

HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt)
{
    if (!receivePin)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;
    if (mt) {
        CMediaType type(*mt);
        return AgreeMediaType(receivePin, &type);
    }
    return AgreeMediaType(receivePin, nullptr);
}

// A complete type gets a single attempt. With a partial type or none, both pins' type lists are
// tried in turn, filtered by the partial type if there is one.
HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* mt)
{
    if (mt && !mt->IsPartiallySpecified())
        return AttemptConnection(receivePin, mt);
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0; i < 2; ++i) {
        // With m_bTryMyTypesFirst false, the first pass uses the receiver's types and the second
        // our own; when it is true, the two passes swap.
        const bool receiverTypes = (i == 0) != m_bTryMyTypesFirst;
        ComPtr<IEnumMediaTypes> types;
        HRESULT hr = receiverTypes ? receivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
        if (FAILED(hr) || !types)
            continue;
        hr = TryMediaTypes(receivePin, mt, types);
        if (SUCCEEDED(hr))
            return NOERROR;
        if (!IsTypeRejection(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES)
            failure = hr;
    }
    return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* partial, IEnumMediaTypes* types)
{
    // Rewinds the list and, for CEnumPinTypes, also takes up the pin's current type version.
    HRESULT hr = types->Reset();
    if (FAILED(hr))
        return hr;
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* raw = nullptr;
        ULONG fetched = 0;
        if (types->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw)
            break;
        CMediaType mt(*raw);
        // Freed as soon as it is copied, so that neither the `continue` nor the returns below can
        // leak it.
        DeleteMediaType(raw);
        if (partial && !mt.MatchesPartial(partial))
            continue;
        hr = AttemptConnection(receivePin, &mt);
        if (SUCCEEDED(hr))
            return hr;
        if (!IsTypeRejection(hr))
            failure = hr;
    }
    return failure;
}

// Makes one attempt with one type. On failure both pins are put back to unconnected, so that
// TryMediaTypes can go on to the next candidate.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt)
{
    HRESULT hr = CheckConnect(receivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(mt);
    if (hr == S_OK) {
        m_Connected = receivePin;
        m_Connected->AddRef();
        hr = SetMediaType(mt);
        if (SUCCEEDED(hr)) {
            // The receiver finishes its side first, so our CompleteConnect, where CBaseOutputPin
            // negotiates the allocator, meets a pin that is already connected.
            hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), mt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(receivePin);
                if (SUCCEEDED(hr))
                    return hr;
                // The receiver already counts itself as connected at this point and has to be told
                // that the attempt failed.
                receivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
        // CheckMediaType may refuse with S_FALSE. Passed on unchanged, that success code would
        // look like a finished connection to the caller.
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    BreakConnect();
    if (m_Connected) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    return hr;
}

// The passive half of a connection, called by the peer's AttemptConnection. It repeats the checks
// from this side and takes its own reference on the connector, which is dropped again if a later
// step fails.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt)
{
    if (!connector || !mt)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(connector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType type(*mt);
    hr = CheckMediaType(&type);
    if (hr != S_OK) {
        BreakConnect();
        return (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    m_Connected = connector;
    m_Connected->AddRef();
    hr = SetMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(connector);
        if (SUCCEEDED(hr))
            return NOERROR;
    }
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

HRESULT CBasePin::Disconnect()
{
    CAutoLock lock(m_pLock);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

// Lacks the stopped check of Disconnect, so it also works on an active pin; not being connected
// yields S_FALSE. BreakConnect runs while m_Connected is still set, and the peer is let go even if
// it fails.
HRESULT CBasePin::DisconnectInternal()
{
    CAutoLock lock(m_pLock);
    if (!m_Connected)
        return S_FALSE;
    HRESULT hr = BreakConnect();
    IPin* peer = m_Connected;
    m_Connected = nullptr;
    peer->Release();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pin)
{
    if (!pin)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pin = m_Connected;
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt)
{
    if (!mt)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        *mt = AM_MEDIA_TYPE{};
        return VFW_E_NOT_CONNECTED;
    }
    // The caller gets a copy and has to free its format block.
    return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info)
{
    if (!info)
        return E_POINTER;
    info->pFilter = m_pFilter;
    if (m_pFilter)
        m_pFilter->AddRef();
    info->achName = m_pName;
    info->dir = m_dir;
    return NOERROR;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir)
{
    if (!dir)
        return E_POINTER;
    *dir = m_dir;
    return NOERROR;
}

HRESULT CBasePin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = m_pName;
    return NOERROR;
}

// A yes-or-no question: an error from CheckMediaType also becomes S_FALSE.
HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt)
{
    if (!mt)
        return E_POINTER;
    CMediaType type(*mt);
    return CheckMediaType(&type) == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    return CreatePinMediaTypeEnumerator(this, ppEnum);
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*)
{
    return E_NOTIMPL;
}

HRESULT CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate)
{
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = rate;
    return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality)
{
    return E_NOTIMPL;
}

HRESULT CBasePin::SetSink(IQualityControl* sink)
{
    CAutoLock lock(m_pLock);
    // Stored without a reference, so the sink must outlive its use here or be replaced by null
    // first.
    m_pQSink = sink;
    return NOERROR;
}

// A pin that does not override this offers no types: CEnumPinTypes stops at the error and its
// first Next returns S_FALSE with nothing fetched.
HRESULT CBasePin::GetMediaType(int, CMediaType*)
{
    return E_UNEXPECTED;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt)
{
    return m_mt.Set(*mt);
}

HRESULT CBasePin::CheckConnect(IPin* pin)
{
    PIN_DIRECTION dir;
    HRESULT hr = pin->QueryDirection(&dir);
    if (FAILED(hr))
        return hr;
    // Two inputs or two outputs cannot be joined.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : NOERROR;
}

HRESULT CBasePin::BreakConnect()
{
    return NOERROR;
}

HRESULT CBasePin::CompleteConnect(IPin*)
{
    return NOERROR;
}

HRESULT CBasePin::Active()
{
    return NOERROR;
}

HRESULT CBasePin::Inactive()
{
    m_bRunTimeError = false;
    return NOERROR;
}

HRESULT CBasePin::Run(REFERENCE_TIME)
{
    return NOERROR;
}

// ---------------------------------------------------------------------------------------
// CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               const char* pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_OUTPUT)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    if (m_pAllocator)
        m_pAllocator->Release();
    if (m_pInputPin)
        m_pInputPin->Release();
}

// Relies on CheckConnect, which ran earlier in the same attempt and stored m_pInputPin.
HRESULT CBaseOutputPin::CompleteConnect(IPin*)
{
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin)
{
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr))
        return hr;
    // Drops an interface left from an earlier check, so that the query below does not overwrite a
    // counted pointer.
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    return FAILED(hr) ? E_NOINTERFACE : NOERROR;
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        // The input pin may hold the same allocator, so our Release alone need not end it.
        // Decommit wakes a thread that still waits for a buffer.
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return NOERROR;
}

// Committing creates the buffers; until then GetDeliveryBuffer answers VFW_E_NOT_COMMITTED.
HRESULT CBaseOutputPin::Active()
{
    return m_pAllocator ? m_pAllocator->Commit() : VFW_E_NO_ALLOCATOR;
}

HRESULT CBaseOutputPin::Inactive()
{
    m_bRunTimeError = false;
    // Also frees a source thread blocked in GetDeliveryBuffer, which stopping the filter depends
    // on.
    return m_pAllocator ? m_pAllocator->Decommit() : VFW_E_NO_ALLOCATOR;
}

// End of stream and flushes travel downstream and so arrive at input pins; on an output pin these
// three calls are an error. Use the Deliver methods to send them on.
HRESULT CBaseOutputPin::EndOfStream()
{
    return E_UNEXPECTED;
}

HRESULT CBaseOutputPin::BeginFlush()
{
    return E_UNEXPECTED;
}

HRESULT CBaseOutputPin::EndFlush()
{
    return E_UNEXPECTED;
}

// Offers the receiver its own allocator first and falls back to one from InitAllocator. An offer
// counts only if sizing and NotifyAllocator both succeed. On success the caller owns the reference
// in *allocator; on failure it is null and the error is that of the second offer.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator)
{
    if (!pin || !allocator)
        return E_POINTER;
    *allocator = nullptr;
    ALLOCATOR_PROPERTIES request;
    // The result is not tested, as a pin without wishes may answer E_NOTIMPL, which is what
    // CBaseInputPin does.
    pin->GetAllocatorRequirements(&request);
    if (request.cbAlign == 0)
        request.cbAlign = 1;

    HRESULT hr = pin->GetAllocator(allocator);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*allocator, &request);
        if (SUCCEEDED(hr)) {
            hr = pin->NotifyAllocator(*allocator, 0);
            if (SUCCEEDED(hr))
                return NOERROR;
        }
    }
    // The first offer can fail after the allocator was obtained; its reference must go before
    // InitAllocator fills the same variable.
    if (*allocator) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    hr = InitAllocator(allocator);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*allocator, &request);
        if (SUCCEEDED(hr)) {
            hr = pin->NotifyAllocator(*allocator, 0);
            if (SUCCEEDED(hr))
                return NOERROR;
        }
    }
    if (*allocator) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    return hr;
}

// Override this to supply another kind of allocator for the second offer.
HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator)
{
    return CreateMemoryAllocator(allocator);
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                          DWORD flags)
{
    if (!m_pAllocator)
        return E_NOINTERFACE;
    return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

// The sample stays the caller's to release. An S_FALSE from the receiver, given by CheckStreaming
// during a flush, is passed back so that the sender can stop.
HRESULT CBaseOutputPin::Deliver(IMediaSample* sample)
{
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(sample);
}

// Stream events go through the peer's IPin, whereas samples go through IMemInputPin.
HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    return m_Connected ? m_Connected->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    return m_Connected ? m_Connected->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    return m_Connected ? m_Connected->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate)
{
    return m_Connected ? m_Connected->NewSegment(tStart, tStop, rate) : VFW_E_NOT_CONNECTED;
}

// ---------------------------------------------------------------------------------------
// CBaseInputPin

CBaseInputPin::CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                             const char* pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_INPUT)
{
}

CBaseInputPin::~CBaseInputPin()
{
    if (m_pAllocator)
        m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMemInputPin)
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator)
{
    if (!allocator)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    // Created on first demand and kept, so later calls return the same allocator, each time with a
    // new reference for the caller.
    if (!m_pAllocator) {
        HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
        if (FAILED(hr))
            return hr;
    }
    *allocator = m_pAllocator;
    m_pAllocator->AddRef();
    return NOERROR;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly)
{
    CAutoLock lock(m_pLock);
    // Referenced before the old one is released, because DecideAllocator often passes back the
    // very allocator it got from GetAllocator.
    if (allocator)
        allocator->AddRef();
    if (m_pAllocator)
        m_pAllocator->Release();
    m_pAllocator = allocator;
    m_bReadOnly = readOnly != 0;
    return NOERROR;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*)
{
    return E_NOTIMPL;
}

// Checks the state, collects the sample's properties in m_SampleProps and vets a type change. An
// overriding Receive should call this first and process the sample only on S_OK. A new type that
// is accepted is not stored in m_mt here.
HRESULT CBaseInputPin::Receive(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    ComPtr<IMediaSample2> sample2;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
        hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
        if (FAILED(hr))
            return hr;
    } else {
        m_SampleProps = AM_SAMPLE2_PROPERTIES{};
        m_SampleProps.cbData = sizeof(m_SampleProps);
        hr = sample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
        // VFW_S_NO_STOP_TIME counts as success, so such a sample gets TIMEVALID but not STOPVALID.
        if (SUCCEEDED(hr))
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | (hr == S_OK ? AM_SAMPLE_STOPVALID : 0);
        if (sample->GetMediaType(&m_SampleProps.pMediaType) == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED; // freed below
        if (sample->IsDiscontinuity() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        if (sample->IsPreroll() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        if (sample->IsSyncPoint() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        m_SampleProps.lActual = sample->GetActualDataLength();
        sample->GetPointer(&m_SampleProps.pbBuffer);
        m_SampleProps.cbBuffer = sample->GetSize();
    }
    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
        CMediaType mt(*m_SampleProps.pMediaType);
        // GetProperties lent us the sample's own type, while GetMediaType on the older interface
        // made a copy that is ours to delete. Clearing the pointer keeps m_SampleProps from
        // referring to freed memory.
        if (!sample2) {
            DeleteMediaType(m_SampleProps.pMediaType);
            m_SampleProps.pMediaType = nullptr;
        }
        if (CheckMediaType(&mt) != S_OK) {
            // Set before EndOfStream, so CheckStreaming already reports the error: later samples
            // are refused, and CRenderedInputPin sends no EC_COMPLETE for the aborted stream.
            m_bRunTimeError = true;
            EndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return NOERROR;
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed)
{
    if (!samples || !processed)
        return E_POINTER;
    HRESULT hr = S_OK;
    *processed = 0;
    while (count-- > 0) {
        hr = Receive(samples[*processed]);
        // Stops at the first answer other than S_OK. If the second of three samples gets S_FALSE,
        // *processed is 1 and S_FALSE is returned; a count of zero gives S_OK.
        if (hr != S_OK)
            break;
        ++*processed;
    }
    return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock()
{
    // S_OK means that Receive may block, the cautious answer for a pin that does not know better.
    return S_OK;
}

HRESULT CBaseInputPin::BeginFlush()
{
    CAutoLock lock(m_pLock);
    // From here until EndFlush, CheckStreaming answers S_FALSE and Receive turns samples away.
    m_bFlushing = true;
    return S_OK;
}

HRESULT CBaseInputPin::EndFlush()
{
    CAutoLock lock(m_pLock);
    m_bFlushing = false;
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect()
{
    if (m_pAllocator) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive()
{
    m_bRunTimeError = false;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    m_bFlushing = false;
    return m_pAllocator->Decommit();
}

// Flushing is tested before the run-time error, so samples during a flush are dropped without an
// error. Its S_FALSE is a success code, which is why callers compare with S_OK.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (m_bFlushing)
        return S_FALSE;
    if (m_bRunTimeError)
        return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CRenderedInputPin

CRenderedInputPin::CRenderedInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                                     const char* pinName)
    : CBaseInputPin(objectName, filter, lock, phr, pinName)
{
}

// Reports completion at once only if the filter is running. When paused, the end is just
// remembered and Run reports it later.
HRESULT CRenderedInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr == S_OK) {
        // The filter's Run runs the pins before it sets State_Running, under this lock. Without
        // the lock an end of stream landing between the two is seen by neither: Run found no end
        // of stream yet and this saw a filter not yet running, so EC_COMPLETE never went out.
        CAutoLock lock(m_pLock);
        m_bAtEndOfStream = true;
        if (m_pFilter->State() == State_Running)
            DoCompleteHandling();
    }
    return hr;
}

// A flush discards the old data, so an end of stream seen before it no longer holds and the next
// one must be reported afresh.
HRESULT CRenderedInputPin::EndFlush()
{
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::EndFlush();
}

HRESULT CRenderedInputPin::Active()
{
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::Active();
}

HRESULT CRenderedInputPin::Run(REFERENCE_TIME)
{
    // Cleared for each run: a stream already at its end when paused reports EC_COMPLETE again on
    // the next Run.
    m_bCompleteNotified = false;
    if (m_bAtEndOfStream)
        DoCompleteHandling();
    return S_OK;
}

void CRenderedInputPin::DoCompleteHandling()
{
    // The atomic exchange lets one caller through, so EC_COMPLETE goes out once until the flag is
    // cleared again.
    if (!m_bCompleteNotified.exchange(true))
        m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

} // namespace platform::dshow
