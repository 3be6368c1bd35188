#pragma once
// bnx::CDSFormatMPG: the reading handler of the MPEG formats (ids 1 to 8). It builds the source
// graph itself instead of letting the graph render the file: the file reader, an MPEG splitter
// chosen by the stream type the reader reports, and MPEG decoders from ordered lists of known
// makers steered by the engine setting Mpeg2DecoderChoice (which the handler corrects to the
// MPEG-2 video decoder actually installed, unless an "MPEG2" folder lies beside the program).
// Everything after the source graph (stream map, probing, reading) is the base's.
//
// Contract: as CDSFormat. The choice is process-wide (gDShowEditorParams), so probing on one
// thread may change the decoder family a later graph on another thread uses; it is atomic.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatMPG : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
    ~CDSFormatMPG() override = default;

    HRESULT BuildSrcGraph(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter) override;

    static HRESULT AddMPEG2VidDecoder(IGraphBuilder* graph, IBaseFilter** ppDecoder);
    static HRESULT AddMPEG2AudDecoder(IGraphBuilder* graph, IBaseFilter** ppDecoder);
    static HRESULT AddMPEG1AudDecoder(IGraphBuilder* graph, IBaseFilter** ppDecoder);
    // The graph names of the current choice's MPEG-2 decoders.
    static const char* GetMpeg2VideoDecName();
    static const char* GetMpeg2AudioDecName();
};

// Adds the MPEG splitter behind the file reader's output pin, chosen by the reader's subtypes.
// E_UNEXPECTED when the reader offers no known MPEG subtype; the splitter's creation failure
// when neither splitter exists; the connection's failure when the reader cannot feed it.
platform::com::HRESULT AddMpegSplitter(platform::dshow::IGraphBuilder* graph, platform::dshow::IBaseFilter* reader,
                                       platform::dshow::IBaseFilter** ppSplitter);
// The decoder choice (0 to 3) of the first MPEG-2 video decoder that can be added; that filter
// stays in the graph, unconnected, under its probe name. 0 when none can be added.
int DetectMpeg2VideoDecoder(platform::dshow::IGraphBuilder* graph);
// True when a folder "MPEG2" exists beside the program.
bool HasMpeg2DecoderFolder();
// Switches the CyberLink decoder to software decoding and logs its modes.
platform::com::HRESULT ConfigCyberLinkVideoDecoder(platform::dshow::IBaseFilter* decoder);

} // namespace bnx
