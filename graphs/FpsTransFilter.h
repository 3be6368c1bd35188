#pragma once
// bnx::CFpsTransFilter, the frame-rate transformer: the video timestamp corrector. After the
// corrector's review (see CPtsCorrector) it puts each frame on the output frame grid
// start = F + k x D (F the first start, D the output frame duration, k the output frame
// counter): a frame fills the free slots up to the one nearest its stop, so each slot shows
// the last frame that started before the slot's middle (a picture starts at most half a slot
// early or late); a frame whose slots are all taken is dropped, one
// that spans several slots is delivered several times. A frame without a stop after its start
// spans one slot.
//
// Contract (beyond CPtsCorrector's)
// - Input pin "Input" (in place), output pin "Output" (bnx::CFpsTransOutputPin), made
//   together on the first request. Video with fixed-size samples only; once connected, a
//   reconnection must keep the major type, subtype and format type. The output offers the
//   upstream pin's types with AvgTimePerFrame replaced by the output frame duration.
// - With D <= 0 (no output frame duration) a frame is delivered once with its reviewed
//   times.
// - A time jump never yields more than 10 s of duplicated frames from one input frame: past
//   that, the grid restarts at the frame (its start becomes the new F, the counter goes on).
// - Duplicates are delivered in fresh buffers when the allocator has one free at once, so a
//   downstream filter that keeps a delivered sample never sees its times change; otherwise
//   the same sample is delivered again.
// - Its own log lines go to category 42.
#include "graphs/PtsCorrector.h"

#include <optional>

namespace bnx {

extern const platform::com::CLSID CLSID_FpsTransFilter; // {7618F4F9-D6E2-4526-A54A-2AF4F0FD1F08}

class CFpsTransFilter;

class CFpsTransOutputPin : public platform::dshow::CTransInPlaceOutputPin {
public:
    CFpsTransOutputPin(const char* objectName, CFpsTransFilter* filter, platform::com::HRESULT* phr, const char* name);
    // The filter's types (GetMediaType) while its input is connected; VFW_E_NOT_CONNECTED
    // otherwise.
    platform::com::HRESULT EnumMediaTypes(platform::dshow::IEnumMediaTypes** ppEnum) override;
};

class CFpsTransFilter : public CPtsCorrector {
public:
    CFpsTransFilter(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
    static platform::com::CUnknown* CreateInstance(platform::com::IUnknown* outer, platform::com::HRESULT* phr);

    platform::dshow::CBasePin* GetPin(int n) override;
    platform::com::HRESULT CheckInputType(const platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT GetMediaType(int position, platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT Transform(platform::dshow::IMediaSample* sample) override;
    using CPtsCorrector::Transform;

    // Output frames delivered since the last reset, counted from the start count.
    int GetOutputFrameCounter();

protected:
    void ResetLocked() override;

private:
    // One more delivery of `sample` with new times, in a fresh buffer when one is free.
    void DeliverDuplicate(platform::dshow::IMediaSample* sample);

    int m_outputFrameCounter = 0;
    // The grid: slot k starts at F + (k - base) x D. F is the first start until a time jump
    // restarts the grid.
    std::optional<REFERENCE_TIME> m_gridOrigin;
    int m_gridBase = 0;
};

} // namespace bnx
