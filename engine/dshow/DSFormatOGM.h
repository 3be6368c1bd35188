#pragma once
// The format handler of Ogg Movie (37) and Ogg Audio (45). Reading uses the base handler alone
// (render, find the splitter, walk its pins); the writing side joins it with the multiplexing
// formats.
#include "engine/dshow/DSFormat.h"

namespace bnx {

class CDSFormatOGM : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
};

} // namespace bnx
