/*
 * Helpers for DVD playback on DirectShow: they put one of two navigator filters into a graph,
 * convert between DVD time codes and reference times, log a disc's state and forbidden operations,
 * and turn DVD enumeration values into text. The functions keep no state between calls and can be
 * called in any order. Results travel through out parameters, with the HRESULT telling success;
 * failed DirectShow calls are logged, and none throws an error of its own. Some text functions
 * replace the caller's string while others append to it.
 */
#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "engine/dshow/GraphUtils.h"

#include "foundation/log/ErrorLine.h"

#include <algorithm>
#include <cstdio>

using namespace platform::dshow;
using platform::com::ComPtr;
using platform::com::E_POINTER;
using platform::com::E_UNEXPECTED;
using platform::com::HRESULT;
using platform::com::S_OK;

namespace {

constexpr int kLogCategory = 55;
constexpr const char* kSource = "DSBasefunctionsDVD";

// Indexed by bit number: entry n names bit n of the mask GetCurrentUOPS returns, so the order must
// not change. CheckPermission and UopFlagName both take their upper limit from the array's size.
constexpr const char* kUopNames[] = {
    "UOP_FLAG_Play_Title_Or_AtTime",
    "UOP_FLAG_Play_Chapter",
    "UOP_FLAG_Play_Title",
    "UOP_FLAG_Stop",
    "UOP_FLAG_ReturnFromSubMenu",
    "UOP_FLAG_Play_Chapter_Or_AtTime",
    "UOP_FLAG_PlayPrev_Or_Replay_Chapter",
    "UOP_FLAG_PlayNext_Chapter",
    "UOP_FLAG_Play_Forwards",
    "UOP_FLAG_Play_Backwards",
    "UOP_FLAG_ShowMenu_Title",
    "UOP_FLAG_ShowMenu_Root",
    "UOP_FLAG_ShowMenu_SubPic",
    "UOP_FLAG_ShowMenu_Audio",
    "UOP_FLAG_ShowMenu_Angle",
    "UOP_FLAG_ShowMenu_Chapter",
    "UOP_FLAG_Resume",
    "UOP_FLAG_Select_Or_Activate_Button",
    "UOP_FLAG_Still_Off",
    "UOP_FLAG_Pause_On",
    "UOP_FLAG_Select_Audio_Stream",
    "UOP_FLAG_Select_SubPic_Stream",
    "UOP_FLAG_Select_Angle",
    "UOP_FLAG_Select_Karaoke_Audio_Presentation_Mode",
    "UOP_FLAG_Select_Video_Mode_Preference",
};

// The format names of the attribute text, which knows "Other" besides the names' table.
const char* AttributeFormatName(int format)
{
    // The DRC variants share the name of their base format. A value outside the list gives an
    // empty string rather than null, so the result can be assigned or appended without a check.
    switch (format) {
    case DVD_AudioFormat_AC3: return "AC3";
    case DVD_AudioFormat_MPEG1:
    case DVD_AudioFormat_MPEG1_DRC: return "MPEG1";
    case DVD_AudioFormat_MPEG2:
    case DVD_AudioFormat_MPEG2_DRC: return "MPEG2";
    case DVD_AudioFormat_LPCM: return "LPCM";
    case DVD_AudioFormat_DTS: return "DTS";
    case DVD_AudioFormat_SDDS: return "SDDS";
    case DVD_AudioFormat_Other: return "Other";
    default: return "";
    }
}

} // namespace

namespace bnx {

// A type other than the two handled here adds no filter, leaves *navigator untouched and still
// returns S_OK. Callers should therefore set the pointer to null beforehand and test it as well as
// the result.
HRESULT ConstructDVDNav(IGraphBuilder* graph, IBaseFilter** navigator, int type)
{
    constexpr const char* function = "bnx::ConstructDVDNav";
    HRESULT hr = S_OK;
    if (type == DVDNAV_TYPE_OWN) {
        hr = AddFilterByCLSID(graph, GUID_BNX_DVD_NAVIGATOR, "Brennix DVD Navigator", navigator);
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function,
                         "AddFilterByCLSID(pInGB, GUID_BNX_DVD_NAVIGATOR, L\"Brennix DVD Navigator\", pInNavigator)", hr,
                         kSource);
    } else if (type == DVDNAV_TYPE_SYSTEM) {
        hr = AddFilterByCLSID(graph, GUID_DSHOW_DVD_NAVIGATOR, "DirectShow DVD Navigator", navigator);
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function,
                         "AddFilterByCLSID(pInGB, GUID_DSHOW_DVD_NAVIGATOR, L\"DirectShow DVD Navigator\", pInNavigator)",
                         hr, kSource);
    }
    return hr;
}

// Counts in units of 100 ns and ignores bFrames. 1:02:03 is 3723 seconds, giving 37,230,000,000.
// Widening the hours first keeps the whole product in 64 bits; that example would already overflow
// 32.
HRESULT dvd2refTime(const DVD_HMSF_TIMECODE* tc, REFERENCE_TIME* out)
{
    if (!tc || !out)
        return E_POINTER;
    *out = ((REFERENCE_TIME(tc->bHours) * 60 + tc->bMinutes) * 60 + tc->bSeconds) * 1000 * 10000;
    return S_OK;
}

// Takes a bit number, not a mask: 3 gives the Stop name. Numbers outside the table give an empty
// string.
const char* UopFlagName(int bit)
{
    return bit >= 0 && bit < int(std::size(kUopNames)) ? kUopNames[bit] : "";
}

// Purely diagnostic: it changes nothing in playback. Failures to read the location or the domain
// are logged but don't end the function; apart from the null check, the returned value is that of
// GetCurrentUOPS alone.
HRESULT CheckPermission(IDvdInfo2* info)
{
    constexpr const char* function = "bnx::CheckPermission";
    g_log.PrintA(0, kLogCategory, "\t\t\t* bnx::CheckPermission -> BEGIN \n");
    if (!info)
        return E_POINTER;
    DVD_PLAYBACK_LOCATION2 location;
    HRESULT hr = info->GetCurrentLocation(&location);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "pInDvdInfo->GetCurrentLocation(&location)", hr, kSource);
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    // Stays in the log line when the domain can't be read, since GetDVDDomainName is then not
    // called.
    std::string domainName = "Unknown";
    hr = info->GetCurrentDomain(&domain);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "pInDvdInfo->GetCurrentDomain(&domain)", hr, kSource);
    else
        GetDVDDomainName(domain, domainName);
    DVD_HMSF_TIMECODE total;
    ULONG flags = 0;
    info->GetTotalTitleTime(&total, &flags);
    g_log.PrintA(0, kLogCategory, "\t\t\t*** DisplayDVDState: Domain[%s] Title[#%d] Duration[%dH:%dM:%dS:%dF]\n",
                 domainName.c_str(), int(location.TitleNum), total.bHours, total.bMinutes, total.bSeconds,
                 total.bFrames);
    ULONG uops = 0;
    hr = info->GetCurrentUOPS(&uops);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "pInDvdInfo->GetCurrentUOPS(&ulUOPS)", hr, kSource);
    g_log.PrintA(0, kLogCategory, "\t\t\t* bnx::CheckPermission -> UOPS Value: %d(0x%x)\n", int(uops), unsigned(uops));
    // A set bit means the disc forbids the operation. With 0x9, bits 0 and 3 are set, so
    // Play_Title_Or_AtTime and Stop print FORBID and the others OK.
    for (int bit = 0; bit < int(std::size(kUopNames)); ++bit)
        g_log.PrintA(0, kLogCategory, "\t\t\t\t\t\t* #%d> %s[%s]\n", bit, (uops & (1u << bit)) ? "FORBID" : "OK",
                     kUopNames[bit]);
    g_log.PrintA(0, kLogCategory, "\t\t\t* bnx::CheckPermission -> END: hr = %d(0x%x)\n", int(hr), unsigned(hr));
    return hr;
}

} // namespace bnx

// The inverse of dvd2refTime to whole seconds: fractions are dropped and the frame count is always
// 0. Negative times become 0:00:00.
HRESULT refTime2dvd(REFERENCE_TIME time, DVD_HMSF_TIMECODE* out)
{
    if (!out)
        return E_POINTER;
    // One byte of hours: longer times stop at the largest time code rather than wrapping.
    constexpr int64_t kMostSeconds = 255LL * 3600 + 59 * 60 + 59;
    const int64_t seconds = std::clamp<int64_t>(time / 10'000'000, 0, kMostSeconds);
    // For 3723 seconds: 3723 / 3600 is 1 hour, 62 % 60 is 2 minutes, 3723 % 60 is 3 seconds. The
    // clamp above keeps the hours within a BYTE.
    out->bHours = BYTE(seconds / 3600);
    out->bMinutes = BYTE(seconds / 60 % 60);
    out->bSeconds = BYTE(seconds % 60);
    out->bFrames = 0;
    return S_OK;
}

// Rejects DTS only; other formats pass, including values with no name here. The first argument is
// ignored.
HRESULT CheckDVDAudioFormat(int, const DVD_AudioAttributes* attributes)
{
    if (!attributes)
        return E_POINTER;
    return attributes->AudioFormat == DVD_AudioFormat_DTS ? E_UNEXPECTED : S_OK;
}

// Writes the text even when it returns E_UNEXPECTED, so a caller that only wants something to
// print may ignore the result, as CheckPermission does.
HRESULT GetDVDDomainName(int domain, std::string& out)
{
    switch (domain) {
    case DVD_DOMAIN_FirstPlay: out = "FirstPlay"; return S_OK;
    case DVD_DOMAIN_VideoManagerMenu: out = "VideoManagerMenu"; return S_OK;
    case DVD_DOMAIN_VideoTitleSetMenu: out = "VideoTileSetMenu"; return S_OK;
    case DVD_DOMAIN_Title: out = "Title"; return S_OK;
    case DVD_DOMAIN_Stop: out = "Stop"; return S_OK;
    default: out = "Unknown"; return E_UNEXPECTED;
    }
}

HRESULT GetDVDAudioFormatName(int format, std::string& out)
{
    // The range check relies on the enumerators from AC3 to SDDS being consecutive. Other lies
    // past SDDS, so it reads "Unknown" here but "Other" in the attribute text.
    out = format >= DVD_AudioFormat_AC3 && format <= DVD_AudioFormat_SDDS ? AttributeFormatName(format) : "Unknown";
    return S_OK;
}

HRESULT GetDVDVideoCompressionName(int compression, std::string& out)
{
    out = compression == DVD_VideoCompression_MPEG1 ? "MPEG1"
          : compression == DVD_VideoCompression_MPEG2 ? "MPEG2"
                                                      : "Unknown";
    return S_OK;
}

// Appends to the caller's text, for example " (AC3, 48000 Hz, 6 channels)", so a language name can
// already stand in front.
HRESULT GetDVDAudioAttributesText(const DVD_AudioAttributes& a, std::string& out)
{
    out += " (";
    out += AttributeFormatName(a.AudioFormat);
    switch (a.LanguageExtension) {
    case DVD_AUD_EXT_Captions: out += ", Caption"; break;
    case DVD_AUD_EXT_VisuallyImpaired: out += ", Visually Impaired"; break;
    case DVD_AUD_EXT_DirectorComments1: out += ", Director's Commentary"; break;
    case DVD_AUD_EXT_DirectorComments2: out += ", Director's Commentary 2"; break;
    default: break;
    }
    char rest[96];
    // A quantization of 0 means no sample size is given, so the bits part is left out instead of
    // printing "0 bits". Even three ten-digit numbers need only 54 characters of the buffer.
    if (a.bQuantization != 0)
        std::snprintf(rest, sizeof rest, ", %u Hz, %u bits, %u channels)", unsigned(a.dwFrequency),
                      unsigned(a.bQuantization), unsigned(a.bNumberOfChannels));
    else
        std::snprintf(rest, sizeof rest, ", %u Hz, %u channels)", unsigned(a.dwFrequency),
                      unsigned(a.bNumberOfChannels));
    out += rest;
    return S_OK;
}

// Appends a suffix as GetDVDAudioAttributesText does. An extension not listed adds nothing and
// still returns S_OK.
HRESULT GetDVDSubpictureExtText(const DVD_SubpictureAttributes& a, std::string& out)
{
    switch (a.LanguageExtension) {
    case DVD_SP_EXT_Caption_Normal: out += " (Captions)"; break;
    case DVD_SP_EXT_Caption_Big: out += " (Captions - Large)"; break;
    case DVD_SP_EXT_Caption_Children: out += " (Captions - Children)"; break;
    case DVD_SP_EXT_CC_Normal: out += " (Closed Caption)"; break;
    case DVD_SP_EXT_CC_Big: out += " (Closed Caption - Large)"; break;
    case DVD_SP_EXT_CC_Children: out += " (Closed Caption - Children)"; break;
    case DVD_SP_EXT_Forced: out += " (Forced)"; break;
    case DVD_SP_EXT_DirectorComments_Normal: out += " (Director's Commentary)"; break;
    case DVD_SP_EXT_DirectorComments_Big: out += " (Director's Commentary - Large)"; break;
    case DVD_SP_EXT_DirectorComments_Children: out += " (Director's Commentary - Children)"; break;
    default: break;
    }
    return S_OK;
}
