#pragma once
// platform/wmf/: the Windows Media runtime (system32/wmvcore.dll in the program folder): profiles,
// stream configurations and the codec catalogue.
//
// The Windows Media runtime of this system: profiles and stream configurations kept in memory,
// and a fixed codec catalogue of what the WM ASF Writer encodes with FFmpeg:
//
//   video  "Windows Media Video 7" (WMV1, wmv1), "Windows Media Video 8" (WMV2, wmv2): one
//          format each (a VIDEOINFOHEADER of that four-character code); every rate-control
//          mode (variable bit rate on or off, one or two passes) lists it.
//   audio  "Windows Media Audio V1" (0x160, wmav1), "Windows Media Audio V2" (0x161, wmav2):
//          mono and stereo at 48, 44.1, 32 and 22.05 kHz at the bit rates the encoders accept
//          (24 kbit/s and up). Each format of 32 kHz and up is listed twice, first with "(A/V)"
//          in its description, then without; 22.05 kHz formats only without. Constant bit rate
//          only: "_VBRENABLED" true is refused (NS_E_UNSUPPORTED_PROPERTY), false is taken, and
//          one or two passes list the same formats.
//
// The module wmvcore.dll (Module.cpp) exports CreateProfileManager as WMCreateProfileManager.
#include "platform/wmf/WMInterfaces.h"

namespace platform::wmf {

// A new profile manager (with its codec catalogue), one reference for the caller.
HRESULT CreateProfileManager(IWMProfileManager** manager);

// A new stream configuration of `type` (audio, video or script), not in any profile.
HRESULT CreateStreamConfig(REFGUID type, IWMStreamConfig** config);

} // namespace platform::wmf
