#pragma once
// The format handler of Flash Video (52). Reading uses the base handler alone; writing puts the
// FLV encoder-writer into the graph, which encodes and writes the file itself, and hands it
// the bit rates through its settings block.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatFLV : public CDSFormat {
public:
    using CDSFormat::CDSFormat;

    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused) override;
};

} // namespace bnx
