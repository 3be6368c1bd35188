#pragma once
// The format handler of MP3 (11): one of the MP3 encoder filters encodes the uncompressed
// stream and writes the file itself with its tags; a null renderer takes its output.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatMP3 : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused) override;
};

} // namespace bnx
