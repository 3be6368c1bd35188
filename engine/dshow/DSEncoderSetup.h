#pragma once
// The encoder set-up functions of the writing handlers (CDSFormat::ProcessEncoder uses them):
// each configures an encoder's (or the ACM wrapper's) output format through IAMStreamConfig
// from a destination stream's encoder parameters. Filters and streams are borrowed; a pin
// handed out carries no reference. Results are HRESULTs; the steps log their failures in
// category 55.
#include "platform/dshow/DShow.h"

namespace bnx {

class CDSAudioOutputStream;
class CDSVideoOutputStream;
struct AudioCodecParamSet;

// DV format, key-frame rate and quality, then the frame duration (and bit rate where the codec
// takes one) in every video capability. E_NOTIMPL for an encoder without an output pin.
platform::com::HRESULT SetVideoParameters(platform::dshow::IBaseFilter* encoder, CDSVideoOutputStream* stream,
                                          platform::dshow::IPin** ppPinOut);
// The first capability with the parameters' channels, sample rate and byte rate; E_UNEXPECTED
// when none fits or a capability record is not 52 bytes.
platform::com::HRESULT SetAudioParameters(platform::dshow::IBaseFilter* encoder, CDSAudioOutputStream* stream,
                                          platform::dshow::IPin** ppPinOut);
// The first capability with the channels, sample rate and 8 or 16 bits; E_UNEXPECTED otherwise.
platform::com::HRESULT SetACMWrapperAudioParameters(platform::dshow::IBaseFilter* wrapper, const AudioCodecParamSet* params);

} // namespace bnx
