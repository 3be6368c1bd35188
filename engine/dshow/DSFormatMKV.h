#pragma once
// The format handler of Matroska (33). Reading uses the base handler alone; writing puts the
// Matroska Muxer and a File Writer into the graph; streams connect through the base handler.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatMKV : public CDSFormat {
public:
    CDSFormatMKV(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams);
    ~CDSFormatMKV() override;
    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
};

} // namespace bnx
