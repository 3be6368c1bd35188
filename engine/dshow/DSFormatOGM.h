#pragma once
// The format handler of Ogg Movie (37) and Ogg Audio (45). Reading uses the base handler alone;
// writing puts the OggDS Multiplexer and a File Writer into the graph; streams connect through
// the base handler (the multiplexer takes Theora, Vorbis and FLAC only, so other video fails at
// its connection).
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatOGM : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
};

} // namespace bnx
