/*
 * Answers seeking requests for a filter by looking up the IMediaSeeking of the pin connected
 * upstream on each call and forwarding to it. The peer is not cached, so a reconnected pin needs
 * no update here. The renderer variant puts its own position on top: sample times registered while
 * rendering, guarded by m_PositionLock, are added to the upstream segment start, and upstream is
 * asked for the position when no times are registered. ResetMediaTime has to follow a stop or
 * flush, or the old times would still be reported.
 */
#include "platform/dshow/PosPassThru.h"

namespace platform::dshow {

CPosPassThru::CPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* pin)
    : CUnknown(name, outer), m_pPin(pin)
{
    // Written only on failure, so an earlier error in *phr survives. The object must not be used
    // after this error: GetPeerSeeking dereferences m_pPin without a check.
    if (!pin && phr)
        *phr = E_POINTER;
}

HRESULT CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IMediaPosition)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** seeking)
{
    *seeking = nullptr;
    ComPtr<IPin> peer;
    HRESULT hr = m_pPin->ConnectedTo(&peer);
    if (FAILED(hr))
        return VFW_E_NOT_CONNECTED;
    hr = peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking));
    return FAILED(hr) ? E_NOTIMPL : S_OK;
}

// The plain pass-through keeps no sample times; the renderer's override supplies them.
HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*)
{
    return E_FAIL;
}

// Expands to a whole function body: it declares locals and returns on both paths, so nothing can
// follow it. The local ComPtr keeps the upstream interface alive until the forwarded call has
// returned.
#define PASS_TO_PEER(call)                  \
    ComPtr<IMediaSeeking> peer;             \
    HRESULT hr = GetPeerSeeking(&peer);     \
    if (FAILED(hr))                         \
        return hr;                          \
    return peer->call;

HRESULT CPosPassThru::GetCapabilities(DWORD* capabilities) { PASS_TO_PEER(GetCapabilities(capabilities)) }
HRESULT CPosPassThru::CheckCapabilities(DWORD* capabilities) { PASS_TO_PEER(CheckCapabilities(capabilities)) }
HRESULT CPosPassThru::IsFormatSupported(const GUID* format) { PASS_TO_PEER(IsFormatSupported(format)) }
HRESULT CPosPassThru::QueryPreferredFormat(GUID* format) { PASS_TO_PEER(QueryPreferredFormat(format)) }
HRESULT CPosPassThru::GetTimeFormat(GUID* format) { PASS_TO_PEER(GetTimeFormat(format)) }
HRESULT CPosPassThru::IsUsingTimeFormat(const GUID* format) { PASS_TO_PEER(IsUsingTimeFormat(format)) }
HRESULT CPosPassThru::SetTimeFormat(const GUID* format) { PASS_TO_PEER(SetTimeFormat(format)) }
HRESULT CPosPassThru::GetDuration(LONGLONG* duration) { PASS_TO_PEER(GetDuration(duration)) }
HRESULT CPosPassThru::GetStopPosition(LONGLONG* stop) { PASS_TO_PEER(GetStopPosition(stop)) }
HRESULT CPosPassThru::GetCurrentPosition(LONGLONG* current) { PASS_TO_PEER(GetCurrentPosition(current)) }
HRESULT CPosPassThru::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                        const GUID* sourceFormat)
{
    PASS_TO_PEER(ConvertTimeFormat(target, targetFormat, source, sourceFormat))
}
HRESULT CPosPassThru::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    PASS_TO_PEER(SetPositions(current, currentFlags, stop, stopFlags))
}
HRESULT CPosPassThru::GetPositions(LONGLONG* current, LONGLONG* stop) { PASS_TO_PEER(GetPositions(current, stop)) }
HRESULT CPosPassThru::GetAvailable(LONGLONG* earliest, LONGLONG* latest) { PASS_TO_PEER(GetAvailable(earliest, latest)) }
HRESULT CPosPassThru::SetRate(double rate) { PASS_TO_PEER(SetRate(rate)) }
HRESULT CPosPassThru::GetRate(double* rate) { PASS_TO_PEER(GetRate(rate)) }
HRESULT CPosPassThru::GetPreroll(LONGLONG* preroll) { PASS_TO_PEER(GetPreroll(preroll)) }

#undef PASS_TO_PEER

// ---------------------------------------------------------------------------------------
// CRendererPosPassThru

CRendererPosPassThru::CRendererPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* pin)
    : CPosPassThru(name, outer, phr, pin)
{
}

// Uses the sample's stream times (GetTime). A sample without a time returns the error and leaves
// the previously registered times in place.
HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    LONGLONG start = 0, end = 0;
    HRESULT hr = sample->GetTime(&start, &end);
    if (FAILED(hr))
        return hr;
    return RegisterMediaTime(start, end);
}

HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG start, LONGLONG end)
{
    CAutoLock lock(&m_PositionLock);
    m_StartMedia = start;
    m_EndMedia = end;
    // m_bReset tells "nothing registered" apart from a real sample starting at 0. A new sample
    // also cancels an earlier end of stream.
    m_bReset = false;
    m_bEndOfStream = false;
    return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime()
{
    CAutoLock lock(&m_PositionLock);
    m_StartMedia = 0;
    m_EndMedia = 0;
    m_bReset = true;
    m_bEndOfStream = false;
    return S_OK;
}

HRESULT CRendererPosPassThru::EOS()
{
    // Called on the streaming thread: upstream is asked only when someone wants the position.
    CAutoLock lock(&m_PositionLock);
    m_bEndOfStream = true;
    return S_OK;
}

HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* start, LONGLONG* end)
{
    CAutoLock lock(&m_PositionLock);
    if (m_bReset)
        return E_FAIL;
    if (start)
        *start = m_StartMedia;
    if (end)
        *end = m_EndMedia;
    return S_OK;
}

// Tries three sources in order: the upstream stop position after EOS, the registered sample time,
// then the upstream current position.
HRESULT CRendererPosPassThru::GetCurrentPosition(LONGLONG* current)
{
    if (!current)
        return E_POINTER;
    // The flag is copied out so that the call upstream runs without m_PositionLock.
    bool atEnd;
    {
        CAutoLock lock(&m_PositionLock);
        atEnd = m_bEndOfStream;
    }
    if (atEnd && SUCCEEDED(CPosPassThru::GetStopPosition(current)))
        return S_OK;
    LONGLONG start = 0;
    if (SUCCEEDED(GetMediaTime(&start, nullptr))) {
        // Sample times count from the segment start (the last seek position upstream).
        LONGLONG segmentStart = 0;
        // With a segment start of 50,000,000 and a sample start of 2,000,000 the position is
        // 52,000,000 (5.2 s in 100-ns units). If no peer can be asked, segmentStart stays 0 and
        // the sample time stands alone.
        CPosPassThru::GetPositions(&segmentStart, nullptr);
        *current = segmentStart + start;
        return S_OK;
    }
    // The base class is named explicitly because a virtual call would come straight back to this
    // override.
    return CPosPassThru::GetCurrentPosition(current);
}

} // namespace platform::dshow
