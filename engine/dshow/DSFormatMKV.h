#pragma once
// The format handler of Matroska (33). Reading uses the base handler alone (render, find the
// splitter, walk its pins); the writing side joins it with the multiplexing formats.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatMKV : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
};

} // namespace bnx
