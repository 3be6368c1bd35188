#pragma once
// IMediaPosition (times in seconds) answered through the same object's IMediaSeeking (times in
// 100 ns). A class that implements IMediaSeeking derives from CMediaPositionFromSeeking<itself>
// to offer both.
#include "platform/dshow/Interfaces.h"

namespace platform::dshow {

template <class Self> class CMediaPositionFromSeeking : public IMediaPosition {
public:
    HRESULT get_Duration(REFTIME* length) override
    {
        return Read(length, [this](LONGLONG* t) { return Seeking()->GetDuration(t); });
    }
    HRESULT put_CurrentPosition(REFTIME time) override
    {
        LONGLONG t = ToUnits(time);
        return Seeking()->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    }
    HRESULT get_CurrentPosition(REFTIME* time) override
    {
        return Read(time, [this](LONGLONG* t) { return Seeking()->GetCurrentPosition(t); });
    }
    HRESULT get_StopTime(REFTIME* time) override
    {
        return Read(time, [this](LONGLONG* t) { return Seeking()->GetStopPosition(t); });
    }
    HRESULT put_StopTime(REFTIME time) override
    {
        LONGLONG t = ToUnits(time);
        return Seeking()->SetPositions(nullptr, AM_SEEKING_NoPositioning, &t, AM_SEEKING_AbsolutePositioning);
    }
    HRESULT get_PrerollTime(REFTIME* time) override
    {
        return Read(time, [this](LONGLONG* t) { return Seeking()->GetPreroll(t); });
    }
    HRESULT put_PrerollTime(REFTIME) override { return E_NOTIMPL; }
    HRESULT put_Rate(double rate) override { return Seeking()->SetRate(rate); }
    HRESULT get_Rate(double* rate) override { return Seeking()->GetRate(rate); }
    HRESULT CanSeekForward(LONG* canSeek) override { return Can(canSeek, AM_SEEKING_CanSeekForwards); }
    HRESULT CanSeekBackward(LONG* canSeek) override { return Can(canSeek, AM_SEEKING_CanSeekBackwards); }

protected:
    ~CMediaPositionFromSeeking() = default;

private:
    IMediaSeeking* Seeking() { return static_cast<Self*>(this); }
    static LONGLONG ToUnits(REFTIME seconds) { return static_cast<LONGLONG>(seconds * UNITS); }
    template <class F> static HRESULT Read(REFTIME* seconds, F get)
    {
        if (!seconds)
            return E_POINTER;
        LONGLONG t = 0;
        HRESULT hr = get(&t);
        if (SUCCEEDED(hr))
            *seconds = static_cast<REFTIME>(t) / UNITS;
        return hr;
    }
    HRESULT Can(LONG* canSeek, DWORD capability)
    {
        if (!canSeek)
            return E_POINTER;
        DWORD caps = 0;
        *canSeek = (SUCCEEDED(Seeking()->GetCapabilities(&caps)) && (caps & capability)) ? OATRUE : OAFALSE;
        return S_OK;
    }
};

} // namespace platform::dshow
