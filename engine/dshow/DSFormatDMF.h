#pragma once
// The format handler of DivX media (53). Reading uses the base handler alone; writing needs the
// DivX multiplexer library beside the program, which is not installed, so it fails with the
// loading error.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatDMF : public CDSFormat {
public:
    using CDSFormat::CDSFormat;

    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused) override;
};

} // namespace bnx
