#pragma once
// Position pass-throughs: seeking asked of a filter that does not seek itself (a transform,
// a renderer, a muxer) goes to the output pin connected to one of its input pins.
//
// Contract
// - CPosPassThru answers IMediaSeeking and IMediaPosition for an input pin by asking the pin
//   it is connected to (E_NOTIMPL / VFW_E_NOT_CONNECTED when that pin cannot be asked).
// - CRendererPosPassThru also remembers the media times of the last sample that its renderer
//   handled (RegisterMediaTime) and answers GetCurrentPosition from them, or with the stop
//   position after EOS(); without registered times it asks upstream.
// - Both are aggregated into their filter (pass the filter's unknown as `outer`) and are
//   thread-safe.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/MediaPosition.h"

namespace platform::dshow {

class CPosPassThru : public CUnknown, public IMediaSeeking, public CMediaPositionFromSeeking<CPosPassThru> {
public:
    CPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* pin);
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaSeeking: every operation is asked of the pin upstream
    DECLARE_IMEDIASEEKING_POSITIONS
    HRESULT CheckCapabilities(DWORD* capabilities) override;
    HRESULT IsFormatSupported(const GUID* format) override;
    HRESULT QueryPreferredFormat(GUID* format) override;
    HRESULT GetTimeFormat(GUID* format) override;
    HRESULT IsUsingTimeFormat(const GUID* format) override;
    HRESULT SetTimeFormat(const GUID* format) override;
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                              const GUID* sourceFormat) override;
    HRESULT GetPreroll(LONGLONG* preroll) override;
protected:
    // The seeking interface of the pin upstream (counted); an error when there is none.
    HRESULT GetPeerSeeking(IMediaSeeking** seeking);
    virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end);

    IPin* m_pPin; // the input pin; not counted (it belongs to the same filter)
};

class CRendererPosPassThru : public CPosPassThru {
public:
    CRendererPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* pin);
    HRESULT RegisterMediaTime(IMediaSample* sample);
    HRESULT RegisterMediaTime(LONGLONG start, LONGLONG end);
    HRESULT ResetMediaTime();
    // The stream ended: the position is the stop position from now on.
    HRESULT EOS();
    HRESULT GetCurrentPosition(LONGLONG* current) override;

protected:
    HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;

private:
    CCritSec m_PositionLock;
    LONGLONG m_StartMedia = 0;
    LONGLONG m_EndMedia = 0;
    bool m_bReset = true;
    bool m_bEndOfStream = false;
};

} // namespace platform::dshow
