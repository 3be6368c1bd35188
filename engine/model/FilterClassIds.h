#pragma once
// Class ids of the program's own filters that other layers create through the class table
// (by id, as they create any installed filter), so they need the id and nothing else.
#include "platform/com/Guid.h"

namespace bnx {

// The audio timestamp corrector (bnx::CAudioPTSCorrector).
inline constexpr platform::com::CLSID CLSID_AudioPTSCorrector =
    platform::com::MakeGuid("BE037744-638B-4477-8CE1-4D03A0DE81D7");

} // namespace bnx
