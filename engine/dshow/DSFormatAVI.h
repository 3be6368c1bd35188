#pragma once
// The format handler of AVI (32) and DivX AVI (47). Reading uses the base handler alone; writing
// puts AVI Mux and the File Writer into the graph (with the container options of the
// destination) and connects each stream through its encoder.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatAVI : public CDSFormat {
public:
    using CDSFormat::CDSFormat;

    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused) override;
};

} // namespace bnx
