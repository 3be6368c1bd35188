#pragma once
// bnx::CAudioPTSCorrector: the timestamp corrector of 16-bit (or narrower) PCM audio, or of
// MPEG Layer-3 frames (behind an encoder), with at most two channels. Its output is a gap-free time line: each sample starts where the one
// before it stopped, counted from the first sample's start (see CPtsCorrector). It is in the
// class table under CLSID_AudioPTSCorrector, so writers can add it by class id; its pins are
// the in-place filter's "Input" and "Output".
#include "engine/model/FilterClassIds.h"
#include "graphs/PtsCorrector.h"

namespace bnx {

class CAudioPTSCorrector : public CPtsCorrector {
public:
    CAudioPTSCorrector(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
    // The class table's creator.
    static platform::com::CUnknown* CreateInstance(platform::com::IUnknown* outer, platform::com::HRESULT* phr);

    platform::com::HRESULT CheckInputType(const platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT Transform(platform::dshow::IMediaSample* sample) override;
    using CPtsCorrector::Transform;
};

} // namespace bnx
