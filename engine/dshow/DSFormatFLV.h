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

private:
    // Whether the stream's codec is one the destination's format offers (uncompressed pictures,
    // PCM): the only input the encoder-writer takes.
    bool IsOfferedCodec(CAVOutputStream* ost) const;
};

} // namespace bnx
