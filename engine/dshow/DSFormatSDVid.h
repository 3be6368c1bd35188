#pragma once
// The format handler of SD-Video (28) and PLAY-YAN(ASF) (44): ASF files with MPEG-4 video and
// G.726 audio, written through the SD-Video package's filters (SdVideoFilters.h): the MPEG-4
// encoder or the G.726 encoder in front of the package's ASF multiplexer, each configured
// through its property set. For reading it offers the package's decoders, which the base
// handler puts into a graph when an ".asf" file does not render without them.
//
// Contract
// - InitWrite adds the multiplexer for the destination path and hands it the destination's
//   texts (at most 1023 characters each) and block; SetWritePin puts an encoder behind the
//   upstream pin (audio or video; any other stream type is E_UNEXPECTED) and connects it to the
//   multiplexer. An encoder without a property set stays behind the upstream pin unconnected
//   to the multiplexer, and the call succeeds.
// - Codec lists: one "MPEG-4 Video Encoder" (64,000 to 1,500,000 bit/s; 1,000,000 for 44) and
//   one "G.726 Audio Encoder" (8 kHz mono at 16, 24, 32 and 40 kbit/s), the formats' defaults.
// - Errors are HRESULTs, logged in category 55; nothing throws.
#include "engine/dshow/DSFormat.h"

#include <memory>
#include <vector>

namespace bnx {

class CAudioCodec;
class CVideoCodec;

class CDSFormatSDVid : public CDSFormat {
public:
    CDSFormatSDVid(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams);
    ~CDSFormatSDVid() override;

    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** ppEncoderInputPin) override;
    HRESULT SetWritePin4Video(CAVOutputStream* ost, IPin* pin, IPin** ppEncoderInputPin);
    HRESULT SetWritePin4Audio(CAVOutputStream* ost, IPin* pin);

    // Add the package's decoder to the graph; handed out (counted) when `out` is given.
    static HRESULT InsertG726AudioCodecs(IGraphBuilder* graph, IBaseFilter** out);
    static HRESULT InsertMPEG4VideoCodecs(IGraphBuilder* graph, IBaseFilter** out);

    static HRESULT EnumVideoCodecs(CAVFormat* format, std::vector<std::unique_ptr<CVideoCodec>>& list);
    static HRESULT EnumAudioCodecs(CAVFormat* format, std::vector<std::unique_ptr<CAudioCodec>>& list);

    // The MPEG-4 options A, B and C (1, 0, 0 until a destination's parameter set gives others).
    int32_t m_iOptionA = 1;
    int32_t m_iOptionB = 0;
    int32_t m_iOptionC = 0;
};

} // namespace bnx
