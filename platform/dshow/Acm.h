#pragma once
// The audio compression manager's names of wave format tags: what acmFormatTagDetails answers
// when asked by tag.
//
// Contract
// - The manager knows the tags that the installed "ACM Wrapper" converts (the table in
//   Acm.cpp, each a tag that the FFmpeg-backed wrapper decodes). While the wrapper is switched
//   off in the registry hive (SetFilterInstalled), the manager knows no tag at all, so callers
//   fall back to their own names.
// - acmFormatTagDetails(null, details, ACM_FORMATTAGDETAILSF_FORMATTAG) reads
//   details->dwFormatTag and fills szFormatTag and cbFormatSize: MMSYSERR_NOERROR, or
//   ACMERR_NOTPOSSIBLE for a tag the manager does not know (details untouched then).
//   MMSYSERR_INVALPARAM for a null record, MMSYSERR_INVALHANDLE for a driver handle (only the
//   manager itself is asked here), MMSYSERR_INVALFLAG for other query flags.
// - Thread-safe; reads the hive at every call.
#include "platform/dshow/Types.h"

#include <string>
#include <vector>

namespace platform::dshow {

using MMRESULT = UINT;
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;

inline constexpr DWORD ACM_FORMATTAGDETAILSF_FORMATTAG = 0x00000001;

struct ACMFORMATTAGDETAILS {
    DWORD dwFormatTag = 0;
    DWORD cbFormatSize = 0;   // bytes of the tag's largest format record
    std::string szFormatTag;  // the display name (UTF-8)
};

MMRESULT acmFormatTagDetails(void* driver, ACMFORMATTAGDETAILS* details, DWORD flags);

// The tags of the table, in table order (for tests that check them against the decoders).
std::vector<WORD> AcmKnownFormatTags();

} // namespace platform::dshow
