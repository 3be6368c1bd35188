#pragma once
// platform/nec/: the NEC encoder plug-in (NEC/NECJgPlug.so in the program folder), a stand-in on
// libavcodec that writes DVD program streams.
//
// The plug-in's encoder: one pass of MPEG_Write into a DVD program stream at `path`.
#include "platform/nec/NECTables.h"

namespace necplug {

// True when the whole stream was written; false for refused settings or a failed write.
bool Encode(void* context, const char* path, const bnx::NECWriteParams& params);

} // namespace necplug
