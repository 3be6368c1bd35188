#pragma once
// The format handler of Flash Video (52). Reading uses the base handler alone (render, find the
// splitter, walk its pins); the writing side joins it with the multiplexing formats.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatFLV : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
};

} // namespace bnx
