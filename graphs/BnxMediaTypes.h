#pragma once
// Media types of the program's own graphs.
#include "platform/com/Guid.h"

// 3GPP timed-text streams between the generic source, the filters and the muxers: a major
// type without subtype or format block.
inline constexpr platform::com::GUID MEDIATYPE_BNX_3GTextInfo =
    platform::com::MakeGuid("E0A74C1A-E42C-4D9D-A8B1-F15380FF6E0F");
