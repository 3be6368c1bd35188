/*
 * Answers queries about wave format tags by a linear search of one constant table, gated by the
 * installed state of a filter. The checks in acmFormatTagDetails run from arguments to filter
 * state to table, so a malformed call gets its own error even while the wrapper is switched off.
 * AcmKnownFormatTags reads the same table without that gate.
 */
#include "platform/dshow/Acm.h"

#include "platform/dshow/FilterRegistry.h"

#include <iterator>
#include <vector>

namespace platform::dshow {

namespace {

struct AcmTag {
    WORD tag;
    DWORD formatSize;
    const char* name;
};

// The tags the ACM Wrapper converts, with the names the manager shows for them.
constexpr AcmTag kTags[] = {
    {0x0001, 16, "PCM"},
    {0x0002, 50, "MS ADPCM"},
    {0x0003, 18, "IEEE Float"},
    {0x0006, 18, "CCITT A-Law"},
    {0x0007, 18, "CCITT u-Law"},
    {0x0011, 20, "IMA ADPCM"},
    {0x0022, 32, "DSP Group TrueSpeech"},
    {0x0031, 20, "GSM 6.10"},
    {0x0050, 40, "MPEG Layer-1/2"},
    {0x0055, 30, "MPEG Layer-3"},
    {0x0160, 22, "Windows Media Audio V1"},
    {0x0161, 28, "Windows Media Audio V2"},
    {0x2000, 18, "Dolby AC-3"},
};

} // namespace

MMRESULT acmFormatTagDetails(void* driver, ACMFORMATTAGDETAILS* details, DWORD flags)
{
    if (!details)
        return MMSYSERR_INVALPARAM;
    if (driver)
        return MMSYSERR_INVALHANDLE;
    if (flags != ACM_FORMATTAGDETAILSF_FORMATTAG)
        return MMSYSERR_INVALFLAG;
    if (!IsFilterInstalled(CLSID_ACMWrapper))
        return ACMERR_NOTPOSSIBLE;
    for (const AcmTag& t : kTags)
        if (t.tag == details->dwFormatTag) {
            // Only these two fields are written, and only on a match: tag 0x0055 yields 30 bytes
            // and "MPEG Layer-3".
            details->cbFormatSize = t.formatSize;
            details->szFormatTag = t.name;
            return MMSYSERR_NOERROR;
        }
    return ACMERR_NOTPOSSIBLE;
}

std::vector<WORD> AcmKnownFormatTags()
{
    std::vector<WORD> tags;
    for (const AcmTag& t : kTags)
        tags.push_back(t.tag);
    return tags;
}

} // namespace platform::dshow
