#pragma once
// Seeking helpers shared by the graph and the filters that seek.
//
// Contract
// - CMediaTimeSeeking answers the part of IMediaSeeking that is the same for every object that
//   counts only in media time (100 ns): the time formats, their conversion, CheckCapabilities
//   (through the object's GetCapabilities), no preroll, and GetCurrentPosition with E_NOTIMPL
//   (the graph computes the current position from its clock and overrides it). The object
//   answers the capabilities, positions, duration and rate itself. It holds no state, so it is
//   as thread-safe as the object's own GetCapabilities.
// - CMediaPositionFromSeeking<Self> answers IMediaPosition (times in seconds) through the same
//   object's IMediaSeeking; a class that implements IMediaSeeking derives from it to offer both.
// - DECLARE_IMEDIASEEKING_POSITIONS declares, inside such a class, the IMediaSeeking operations
//   that CMediaTimeSeeking leaves to the object (capabilities, duration, positions, rate).
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"

#define DECLARE_IMEDIASEEKING_POSITIONS                                                                    \
    HRESULT GetCapabilities(DWORD* capabilities) override;                                               \
    HRESULT GetDuration(LONGLONG* duration) override;                                                    \
    HRESULT GetStopPosition(LONGLONG* stop) override;                                                    \
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override; \
    HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;                                    \
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;                                 \
    HRESULT SetRate(double rate) override;                                                               \
    HRESULT GetRate(double* rate) override;

namespace platform::dshow {

class CMediaTimeSeeking : public IMediaSeeking {
public:
    HRESULT CheckCapabilities(DWORD* capabilities) override
    {
        if (!capabilities)
            return E_POINTER;
        DWORD have = 0;
        HRESULT hr = GetCapabilities(&have);
        if (FAILED(hr))
            return hr;
        const DWORD asked = *capabilities;
        *capabilities &= have;
        if (*capabilities == asked)
            return S_OK;
        return *capabilities ? S_FALSE : E_FAIL;
    }
    HRESULT IsFormatSupported(const GUID* format) override
    {
        if (!format)
            return E_POINTER;
        return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
    }
    HRESULT QueryPreferredFormat(GUID* format) override
    {
        if (!format)
            return E_POINTER;
        *format = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    HRESULT GetTimeFormat(GUID* format) override { return QueryPreferredFormat(format); }
    HRESULT IsUsingTimeFormat(const GUID* format) override { return IsFormatSupported(format); }
    HRESULT SetTimeFormat(const GUID* format) override
    {
        if (!format)
            return E_POINTER;
        return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
    }
    HRESULT GetCurrentPosition(LONGLONG*) override { return E_NOTIMPL; }
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                              const GUID* sourceFormat) override
    {
        if (!target)
            return E_POINTER;
        if ((targetFormat && *targetFormat != TIME_FORMAT_MEDIA_TIME) ||
            (sourceFormat && *sourceFormat != TIME_FORMAT_MEDIA_TIME))
            return E_INVALIDARG;
        *target = source;
        return S_OK;
    }
    HRESULT GetPreroll(LONGLONG* preroll) override
    {
        if (!preroll)
            return E_POINTER;
        *preroll = 0;
        return S_OK;
    }

protected:
    ~CMediaTimeSeeking() = default;
};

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
