/*
 * Turns samples arriving on an input pin into samples leaving on an output pin, while the pins
 * hand connection, type and buffer decisions to the filter that owns them. The plain path takes an
 * output buffer, copies timing and flags, and transforms one sample into the other; the in-place
 * path works on the sample itself and copies it only when it must. m_csFilter guards state changes
 * and flushes, and m_csReceive covers streaming; Stop and Pause, which may need both, take
 * m_csFilter first. The input has to be connected before the output.
 */
#include "platform/dshow/Transform.h"

#include "platform/dshow/Allocator.h"

#include <algorithm>
#include <cstring>

namespace platform::dshow {

// ---------------------------------------------------------------------------------------
// CTransformInputPin

CTransformInputPin::CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                       const char* name)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter)
{
}

HRESULT CTransformInputPin::CheckConnect(IPin* pin)
{
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CheckConnect(pin);
}

HRESULT CTransformInputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* receivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, receivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(receivePin);
}

// A success code other than S_OK, such as S_FALSE, still means refusal and is returned as it is.
// With the output already connected, a new input type must also convert to the type in use there.
HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mt)
{
    HRESULT hr = m_pTransformFilter->CheckInputType(mt);
    if (hr != S_OK)
        return hr;
    CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
    if (out && out->IsConnected())
        return m_pTransformFilter->CheckTransform(mt, &out->CurrentMediaType());
    return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt)
{
    HRESULT hr = CBasePin::SetMediaType(mt);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

// Holds m_csReceive for the whole sample, including delivery downstream, which is what lets Stop
// wait for the sample in progress. Any answer but S_OK from the base goes straight back upstream,
// and the filter does not see the sample.
HRESULT CTransformInputPin::Receive(IMediaSample* sample)
{
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr == S_OK)
        hr = m_pTransformFilter->Receive(sample);
    return hr;
}

// Takes the streaming lock so that the end of the stream cannot overtake a sample still being
// processed.
HRESULT CTransformInputPin::EndOfStream()
{
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr == S_OK)
        hr = m_pTransformFilter->EndOfStream();
    return hr;
}

// Does not take m_csReceive: a Receive blocked downstream holds that lock, and this flush may be
// what frees it. The input pin starts flushing before downstream is told, so new samples are
// turned away first.
HRESULT CTransformInputPin::BeginFlush()
{
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || !out || !out->IsConnected())
        return VFW_E_NOT_CONNECTED;
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->BeginFlush();
}

// Reverses BeginFlush's order: downstream leaves the flush first, so that it is ready by the time
// the input accepts samples again.
HRESULT CTransformInputPin::EndFlush()
{
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || !out || !out->IsConnected())
        return VFW_E_NOT_CONNECTED;
    HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate)
{
    CBasePin::NewSegment(tStart, tStop, rate);
    return m_pTransformFilter->NewSegment(tStart, tStop, rate);
}

HRESULT CTransformInputPin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = "In";
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CTransformOutputPin

CTransformOutputPin::CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                         const char* name)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter)
{
}

CTransformOutputPin::~CTransformOutputPin()
{
    if (m_pPosition)
        m_pPosition->NonDelegatingRelease();
}

// Creates the seeking helper on the first request and keeps it. The pin is its outer object, so
// references to the returned interface count on the pin; the non-delegating reference taken here
// is the pin's own and is given back in the destructor.
HRESULT CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
        CAutoLock lock(m_pLock);
        if (!m_pPosition) {
            HRESULT hr = S_OK;
            m_pPosition = new CPosPassThru("transform pass-through", static_cast<IPin*>(this), &hr,
                                           m_pTransformFilter->m_pInput);
            m_pPosition->NonDelegatingAddRef();
        }
        return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pin)
{
    if (!m_pTransformFilter->m_pInput->IsConnected())
        return E_UNEXPECTED;
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* receivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, receivePin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mt)
{
    if (!m_pTransformFilter->m_pInput->IsConnected())
        return E_INVALIDARG;
    return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->CurrentMediaType(), mt);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* mt)
{
    HRESULT hr = CBasePin::SetMediaType(mt);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* mt)
{
    if (!m_pTransformFilter->m_pInput->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    return m_pTransformFilter->GetMediaType(iPosition, mt);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    return m_pTransformFilter->DecideBufferSize(allocator, request);
}

// S_FALSE from AlterQuality means that the filter did not deal with the message; any other result,
// failures included, ends here.
HRESULT CTransformOutputPin::Notify(IBaseFilter*, Quality q)
{
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    if (hr != S_FALSE)
        return hr;
    // Not handled here: the message goes on upstream.
    IPin* upstream = m_pTransformFilter->m_pInput->GetConnected();
    if (!upstream)
        return VFW_E_NOT_FOUND;
    ComPtr<IQualityControl> qc;
    if (FAILED(upstream->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&qc))))
        return VFW_E_NOT_FOUND;
    return qc->Notify(m_pTransformFilter, q);
}

HRESULT CTransformOutputPin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = "Out";
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CTransformFilter

CTransformFilter::CTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid)
{
}

CTransformFilter::~CTransformFilter()
{
    delete m_pInput;
    delete m_pOutput;
}

bool CTransformFilter::CreatePins()
{
    HRESULT hr = S_OK;
    if (!m_pInput)
        m_pInput = new CTransformInputPin("transform input pin", this, &hr, "XForm In");
    if (!m_pOutput)
        m_pOutput = new CTransformOutputPin("transform output pin", this, &hr, "XForm Out");
    return SUCCEEDED(hr);
}

// Pins come into being on the first request. A derived filter with its own pin types has to create
// both before calling this, as CTransInPlaceFilter does.
CBasePin* CTransformFilter::GetPin(int n)
{
    if (!m_pInput || !m_pOutput)
        CreatePins();
    if (n == 0)
        return m_pInput;
    if (n == 1)
        return m_pOutput;
    return nullptr;
}

HRESULT CTransformFilter::FindPin(const char* id, IPin** ppPin)
{
    if (!id || !ppPin)
        return E_POINTER;
    GetPin(0);
    std::string name(id);
    if (name == "In")
        *ppPin = GetPin(0);
    else if (name == "Out")
        *ppPin = GetPin(1);
    else
        return CBaseFilter::FindPin(id, ppPin);
    if (!*ppPin)
        return VFW_E_NOT_FOUND;
    (*ppPin)->AddRef();
    return S_OK;
}

HRESULT CTransformFilter::Stop()
{
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped)
        return NOERROR;
    // Matches Pause, which starts streaming only with both pins connected; without them there is
    // just the state to reset.
    if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
        return NOERROR;
    }
    // The input first, so that no new sample is accepted, then wait for the one in progress.
    m_pInput->Inactive();
    CAutoLock receiveLock(&m_csReceive);
    // With m_csReceive held no sample is being transformed, so the output can be shut down and
    // StopStreaming may release what Transform uses.
    m_pOutput->Inactive();
    HRESULT hr = StopStreaming();
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
    }
    return hr;
}

HRESULT CTransformFilter::Pause()
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = NOERROR;
    if (m_State == State_Paused)
        return NOERROR;
    if (!m_pInput || !m_pInput->IsConnected()) {
        // Nothing will ever arrive: tell downstream at once.
        if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
            // Going from paused to running and back does not repeat the end of stream, because the
            // flag stays set until Stop clears it.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        m_State = State_Paused;
    } else if (!m_pOutput->IsConnected()) {
        m_State = State_Paused;
    } else {
        // StartStreaming runs just for the step out of stopped, not from running back to paused,
        // and comes before the base class activates the pins, after which samples may arrive.
        if (m_State == State_Stopped) {
            CAutoLock receiveLock(&m_csReceive);
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr))
            hr = CBaseFilter::Pause();
    }
    m_bSampleSkipped = false;
    m_bQualityChanged = false;
    return hr;
}

// A filter that relies on CTransformFilter::Receive has to override this; the in-place filter has
// its own Receive and calls a one-sample Transform instead.
HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*)
{
    return E_UNEXPECTED;
}

// S_FALSE stands for not handled and makes the output pin's Notify pass the message upstream.
HRESULT CTransformFilter::AlterQuality(Quality)
{
    return S_FALSE;
}

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType*)
{
    return NOERROR;
}

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin*)
{
    return NOERROR;
}

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION)
{
    return NOERROR;
}

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin*)
{
    return NOERROR;
}

// Gets an output buffer and gives it the incoming sample's timing and flags. On success the caller
// owns the reference in out; on failure there is no sample to release.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* sample, IMediaSample** out)
{
    // The properties come from the input pin, which recorded them when its Receive took the
    // sample, so this must run within that call.
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT))
        flags |= AM_GBF_NOTASYNCPOINT;
    // Local copies, because times are passed by pointer and absent ones as null. A start of 400000
    // with AM_SAMPLE_TIMEVALID but not AM_SAMPLE_STOPVALID gives both the buffer request and
    // SetTime that start and a null stop.
    REFERENCE_TIME start = props->tStart, stop = props->tStop;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(out, (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) ? &start : nullptr,
                                              (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &stop : nullptr, flags);
    if (FAILED(hr))
        return hr;
    IMediaSample* o = *out;
    if (props->dwSampleFlags & AM_SAMPLE_TIMEVALID)
        o->SetTime(&start, (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &stop : nullptr);
    else
        o->SetTime(nullptr, nullptr);
    o->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? 1 : 0);
    o->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) ? 1 : 0);
    // A dropped predecessor leaves a gap, so the first sample after it is marked even when the
    // input itself was continuous.
    o->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) || m_bSampleSkipped ? 1 : 0);
    LONGLONG mediaStart = 0, mediaEnd = 0;
    if (sample->GetMediaTime(&mediaStart, &mediaEnd) == NOERROR)
        o->SetMediaTime(&mediaStart, &mediaEnd);
    return S_OK;
}

// Owns the output sample from InitializeOutputSample on and releases it on each way out; a
// downstream filter that needs it longer holds its own reference.
HRESULT CTransformFilter::Receive(IMediaSample* sample)
{
    IMediaSample* out = nullptr;
    HRESULT hr = InitializeOutputSample(sample, &out);
    if (FAILED(hr))
        return hr;
    hr = Transform(sample, out);
    if (FAILED(hr)) {
        out->Release();
        return hr;
    }
    if (hr == NOERROR) {
        hr = m_pOutput->Deliver(out);
        m_bSampleSkipped = false;
    } else {
        // S_FALSE: the sample is dropped.
        out->Release();
        m_bSampleSkipped = true;
        // Reported once, then kept quiet until Pause clears the flag, so a long run of drops does
        // not flood the graph with events.
        if (!m_bQualityChanged) {
            NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
            m_bQualityChanged = true;
        }
        // The drop stays hidden from upstream. Passing S_FALSE on would tell the sender to stop:
        // CSourceStream's delivery loop, for one, ends on any result but S_OK.
        return NOERROR;
    }
    out->Release();
    return hr;
}

HRESULT CTransformFilter::EndOfStream()
{
    return m_pOutput ? m_pOutput->DeliverEndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CTransformFilter::BeginFlush()
{
    return m_pOutput ? m_pOutput->DeliverBeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CTransformFilter::EndFlush()
{
    return m_pOutput ? m_pOutput->DeliverEndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate)
{
    if (m_pOutput && m_pOutput->IsConnected())
        return m_pOutput->DeliverNewSegment(tStart, tStop, rate);
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CTransInPlaceInputPin

CTransInPlaceInputPin::CTransInPlaceInputPin(const char* objectName, CTransInPlaceFilter* filter, HRESULT* phr,
                                             const char* name)
    : CTransformInputPin(objectName, filter, phr, name), m_pTIPFilter(filter)
{
}

HRESULT CTransInPlaceInputPin::GetAllocator(IMemAllocator** allocator)
{
    if (!allocator)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (out && out->IsConnected() && out->ConnectedIMemInputPin()) {
        // Upstream writes straight into the buffers that go downstream.
        return out->ConnectedIMemInputPin()->GetAllocator(allocator);
    }
    return CTransformInputPin::GetAllocator(allocator);
}

HRESULT CTransInPlaceInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly)
{
    return CTransformInputPin::NotifyAllocator(allocator, readOnly);
}

// Offers the types of the pin downstream, because samples pass through with their format
// unchanged. The pointer is cleared when there is no connection, so the caller is not left with a
// stale enumerator.
HRESULT CTransInPlaceInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (!out || !out->IsConnected()) {
        *ppEnum = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    return out->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceInputPin::CheckMediaType(const CMediaType* mt)
{
    HRESULT hr = m_pTIPFilter->CheckInputType(mt);
    if (hr != S_OK)
        return hr;
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (out && out->IsConnected())
        return out->GetConnected()->QueryAccept(mt) == S_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CTransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props)
{
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    // The cast relies on the output having been created by CTransInPlaceFilter::GetPin;
    // CTransformFilter::CreatePins would make a plain CTransformOutputPin, for which the cast
    // would be invalid.
    if (out && out->IsConnected())
        return static_cast<CTransInPlaceOutputPin*>(out)->ConnectedRequirements(props);
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------
// CTransInPlaceOutputPin

CTransInPlaceOutputPin::CTransInPlaceOutputPin(const char* objectName, CTransInPlaceFilter* filter, HRESULT* phr,
                                               const char* name)
    : CTransformOutputPin(objectName, filter, phr, name), m_pTIPFilter(filter)
{
}

HRESULT CTransInPlaceOutputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    CTransformInputPin* in = m_pTIPFilter->m_pInput;
    if (!in || !in->IsConnected()) {
        *ppEnum = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    return in->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceOutputPin::CheckMediaType(const CMediaType* mt)
{
    CTransformInputPin* in = m_pTIPFilter->m_pInput;
    if (!in || !in->IsConnected())
        return E_INVALIDARG;
    const CMediaType& input = in->CurrentMediaType();
    if (mt->majortype != input.majortype || mt->subtype != input.subtype || mt->formattype != input.formattype)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The samples go on as they came in: a wave format of another rate, channel count or sample
    // size would only relabel them (44.1 kHz sound written as 48 kHz plays short and high).
    if (mt->formattype == FORMAT_WaveFormatEx) {
        if (!mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX) || !input.pbFormat ||
            input.cbFormat < sizeof(WAVEFORMATEX))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const auto* offered = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        const auto* current = reinterpret_cast<const WAVEFORMATEX*>(input.pbFormat);
        // Rate, channels, sample size and block size must all match: an input of 44100 Hz, 2
        // channels, 16 bits and 4 bytes per block accepts just the same four values. The average
        // byte rate and any extra format bytes are not compared.
        if (offered->nSamplesPerSec != current->nSamplesPerSec || offered->nChannels != current->nChannels ||
            offered->wBitsPerSample != current->wBitsPerSample || offered->nBlockAlign != current->nBlockAlign)
            return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return m_pTIPFilter->CheckInputType(mt);
}

// Sharing the upstream allocator needs both a successful size negotiation and downstream's
// consent. Otherwise the base class decides; if that ends in a different allocator,
// UsingDifferentAllocators turns true and Receive copies the samples.
HRESULT CTransInPlaceOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator)
{
    if (!pin || !allocator)
        return E_POINTER;
    *allocator = nullptr;
    IMemAllocator* shared = m_pTIPFilter->m_pInput ? m_pTIPFilter->m_pInput->PeekAllocator() : nullptr;
    if (shared) {
        // Hand the upstream allocator on, so that samples pass through unchanged.
        ALLOCATOR_PROPERTIES request;
        pin->GetAllocatorRequirements(&request);
        if (SUCCEEDED(DecideBufferSize(shared, &request)) && SUCCEEDED(pin->NotifyAllocator(shared, 0))) {
            *allocator = shared;
            shared->AddRef();
            return S_OK;
        }
    }
    return CTransformOutputPin::DecideAllocator(pin, allocator);
}

HRESULT CTransInPlaceOutputPin::ConnectedRequirements(ALLOCATOR_PROPERTIES* props)
{
    if (!props)
        return E_POINTER;
    IMemInputPin* downstream = ConnectedIMemInputPin();
    return downstream ? downstream->GetAllocatorRequirements(props) : E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------
// CTransInPlaceFilter

CTransInPlaceFilter::CTransInPlaceFilter(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT*,
                                         bool modifiesData)
    : CTransformFilter(name, outer, clsid), m_bModifiesData(modifiesData)
{
}

CBasePin* CTransInPlaceFilter::GetPin(int n)
{
    // Creates the in-place pins before the base class looks; it then finds both present and does
    // not create its plain ones.
    if (!m_pInput || !m_pOutput) {
        HRESULT hr = S_OK;
        if (!m_pInput)
            m_pInput = new CTransInPlaceInputPin("in-place input pin", this, &hr, "Input");
        if (!m_pOutput)
            m_pOutput = new CTransInPlaceOutputPin("in-place output pin", this, &hr, "Output");
    }
    return CTransformFilter::GetPin(n);
}

// Takes the larger of the request and upstream's properties, value by value: a request for 1
// buffer of 4096 bytes and an upstream with 4 of 2048 ask for 4 of 4096. A shared allocator is
// thus not asked to shrink below what upstream uses, and for a separate one the request covers a
// whole upstream buffer, which Copy needs.
HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    ALLOCATOR_PROPERTIES wanted = *request;
    IMemAllocator* upstream = m_pInput ? m_pInput->PeekAllocator() : nullptr;
    ALLOCATOR_PROPERTIES have;
    if (upstream && SUCCEEDED(upstream->GetProperties(&have))) {
        wanted.cBuffers = std::max(wanted.cBuffers, have.cBuffers);
        wanted.cbBuffer = std::max(wanted.cbBuffer, have.cbBuffer);
        wanted.cbAlign = std::max(wanted.cbAlign, have.cbAlign);
        wanted.cbPrefix = std::max(wanted.cbPrefix, have.cbPrefix);
    }
    if (wanted.cBuffers < 1)
        wanted.cBuffers = 1;
    if (wanted.cbBuffer < 1)
        wanted.cbBuffer = 1;
    ALLOCATOR_PROPERTIES actual;
    return allocator->SetProperties(&wanted, &actual);
}

HRESULT CTransInPlaceFilter::CompleteConnect(PIN_DIRECTION, IPin*)
{
    return S_OK;
}

// Compares by identity: equal pointers mean that samples from upstream already lie in buffers of
// the allocator used downstream. Both pins must exist.
bool CTransInPlaceFilter::UsingDifferentAllocators() const
{
    return m_pInput->PeekAllocator() != m_pOutput->Allocator();
}

// Makes a separate sample for Transform to work on, with data, times, flags and any type change
// carried over. Returns null when no output buffer is to be had; otherwise the caller releases the
// result.
IMediaSample* CTransInPlaceFilter::Copy(IMediaSample* source)
{
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    REFERENCE_TIME start = props->tStart, stop = props->tStop;
    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) ? &start : nullptr,
                                              (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &stop : nullptr,
                                              m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0);
    if (FAILED(hr))
        return nullptr;
    BYTE* from = nullptr;
    BYTE* to = nullptr;
    source->GetPointer(&from);
    out->GetPointer(&to);
    // Bounded by both sides: 3000 bytes of data going into a 4096-byte buffer copy 3000, while
    // 5000 would be cut to 4096.
    const LONG length = std::min(source->GetActualDataLength(), out->GetSize());
    if (from && to && length > 0)
        std::memcpy(to, from, static_cast<size_t>(length));
    out->SetActualDataLength(length);
    if (props->dwSampleFlags & AM_SAMPLE_TIMEVALID)
        out->SetTime(&start, (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &stop : nullptr);
    out->SetSyncPoint(source->IsSyncPoint() == S_OK);
    out->SetPreroll(source->IsPreroll() == S_OK);
    out->SetDiscontinuity(source->IsDiscontinuity() == S_OK || m_bSampleSkipped);
    LONGLONG mediaStart = 0, mediaEnd = 0;
    if (source->GetMediaTime(&mediaStart, &mediaEnd) == NOERROR)
        out->SetMediaTime(&mediaStart, &mediaEnd);
    AM_MEDIA_TYPE* mt = nullptr;
    // A type is attached just when the format changes with this sample. GetMediaType returns an
    // allocated copy, which is freed here once it has been set on the new sample.
    if (source->GetMediaType(&mt) == S_OK && mt) {
        out->SetMediaType(mt);
        DeleteMediaType(mt);
    }
    return out;
}

HRESULT CTransInPlaceFilter::Receive(IMediaSample* sample)
{
    IMediaSample* working = sample;
    bool copied = false;
    // Copies in two cases: the sample comes from an allocator that the output does not use, or
    // Transform will write and the input's buffers are read-only. Otherwise the incoming sample
    // itself is transformed and delivered.
    if (UsingDifferentAllocators() || (m_bModifiesData && m_pInput->IsReadOnly())) {
        working = Copy(sample);
        if (!working)
            return E_UNEXPECTED;
        copied = true;
    }
    HRESULT hr = Transform(working);
    if (FAILED(hr)) {
        // Release applies to the copy alone; an uncopied sample still belongs to upstream, whose
        // reference must not be dropped.
        if (copied)
            working->Release();
        return hr;
    }
    if (hr == NOERROR) {
        hr = m_pOutput->Deliver(working);
        m_bSampleSkipped = false;
    } else {
        hr = NOERROR;
        m_bSampleSkipped = true;
        if (!m_bQualityChanged) {
            NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
            m_bQualityChanged = true;
        }
    }
    if (copied)
        working->Release();
    return hr;
}

} // namespace platform::dshow
