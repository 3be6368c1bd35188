/*
 * Turns the identifiers found in media types, codecs and filters into readable text, and answers
 * small questions about them. GUIDs and wave format tags are resolved by linear scans over
 * constant tables. An audio tag passes through several name sources in a fixed order, and the
 * first one with an answer wins. The only mutable state held here is one atomic callback that
 * supplies Windows Media audio names, so it must be set before lookups can profit from it. The
 * remaining functions stand alone: codec filtering, string helpers, filter and language names, and
 * the version of the file behind a registered class.
 */
#include "engine/dshow/MediaTypeNames.h"

#include "foundation/sys/SystemHelpers.h"
#include "platform/win/CodePage.h"
#include "platform/win/Registry.h"

#include <atomic>
#include <filesystem>

using namespace platform::dshow;

namespace {

// One table row. `name` points to a string literal, so the pointer a lookup returns stays valid
// for the life of the program and must not be freed.
struct GuidName {
    GUID guid;
    const char* name;
};

// Searched from the top by GetMajorTypeName. A major type without a row here is reported as
// "Unknown", so supporting another one takes only a new row.
const GuidName kMajorTypes[] = {
    {MEDIATYPE_Video, "Video"},
    {MEDIATYPE_Audio, "Audio"},
    {MEDIATYPE_AUXLine21Data, "AUXLine21Data"},
    {MEDIATYPE_Interleaved, "Interleaved"},
    {MEDIATYPE_Midi, "Midi"},
    {MEDIATYPE_MPEG2_PES, "MPEG2_PES"},
    {MEDIATYPE_ScriptCommand, "ScriptCommand"},
    {MEDIATYPE_Stream, "Stream"},
    {MEDIATYPE_Text, "Text"},
    {MEDIATYPE_Timecode, "Timecode"},
    {MEDIATYPE_DVD_ENCRYPTED_PACK, "DVD_ENCRYPTED_PACK"},
};

// Searched by GetSubTypeName in the same way as the major types. The order of the rows matters
// only if a GUID were listed twice, when the first row would win.
const GuidName kSubTypes[] = {
    {MEDIASUBTYPE_AI44, "AI44"},
    {MEDIASUBTYPE_IA44, "IA44"},
    {MEDIASUBTYPE_IYUV, "IYUV"},
    {MEDIASUBTYPE_YUY2, "YUY2"},
    {MEDIASUBTYPE_ARGB32, "ARGB32"},
    {MEDIASUBTYPE_RGB32, "RGB32"},
    {MEDIASUBTYPE_RGB24, "RGB24"},
    {MEDIASUBTYPE_RGB555, "RGB555"},
    {MEDIASUBTYPE_RGB565, "RGB565"},
    {MEDIASUBTYPE_RGB8, "RGB8"},
    {MEDIASUBTYPE_RGB4, "RGB4"},
    {MEDIASUBTYPE_RGB1, "RGB1"},
    {MEDIASUBTYPE_ARGB1555, "ARGB1555"},
    {MEDIASUBTYPE_ARGB4444, "ARGB4444"},
    {MEDIASUBTYPE_AYUV, "AYUV"},
    {MEDIASUBTYPE_YV12, "YV12"},
    {MEDIASUBTYPE_NV12, "NV12"},
    {MEDIASUBTYPE_Overlay, "Overlay"},
    {MEDIASUBTYPE_MPEG1Packet, "MPEG1Packet"},
    {MEDIASUBTYPE_MPEG1Payload, "MPEG1Payload"},
    {MEDIASUBTYPE_MPEG1AudioPayload, "MPEG1AudioPayload"},
    {MEDIASUBTYPE_MPEG1System, "MPEG1System"},
    {MEDIASUBTYPE_MPEG1VideoCD, "MPEG1VideoCD"},
    {MEDIASUBTYPE_MPEG1Video, "MPEG1Video"},
    {MEDIASUBTYPE_MPEG1Audio, "MPEG1Audio"},
    {MEDIASUBTYPE_MPEG2_VIDEO, "MPEG2_VIDEO"},
    {MEDIASUBTYPE_DOLBY_AC3, "DOLBY_AC3"},
    {MEDIASUBTYPE_DOLBY_AC3_SPDIF, "DOLBY_AC3_SPDIF"},
    {MEDIASUBTYPE_DVD_SUBPICTURE, "DVD_SUBPICTURE"},
    {MEDIASUBTYPE_DVD_LPCM_AUDIO, "DVD_LPCM_AUDIO"},
    {MEDIASUBTYPE_DRM_Audio, "DRM_Audio"},
    {MEDIASUBTYPE_Avi, "Avi"},
    {MEDIASUBTYPE_Asf, "Asf"},
    {MEDIASUBTYPE_QTMovie, "QTMovie"},
    {MEDIASUBTYPE_QTRpza, "QTRpza"},
    {MEDIASUBTYPE_QTSmc, "QTSmc"},
    {MEDIASUBTYPE_QTRle, "QTRle"},
    {MEDIASUBTYPE_QTJpeg, "QTJpeg"},
    {MEDIASUBTYPE_PCM, "PCM"},
    {MEDIASUBTYPE_WAVE, "WAVE"},
    {MEDIASUBTYPE_AU, "AU"},
    {MEDIASUBTYPE_AIFF, "AIFF"},
    {MEDIASUBTYPE_Line21_BytePair, "Line21_BytePair"},
    {MEDIASUBTYPE_Line21_GOPPacket, "Line21_GOPPacket"},
    {MEDIASUBTYPE_Line21_VBIRawData, "Line21_VBIRawData"},
    {MEDIASUBTYPE_TELETEXT, "TELETEXT"},
};
// Ties the table to its expected row count: adding or dropping a row breaks the build until this
// number is changed with it.
static_assert(std::size(kSubTypes) == 46);

// Row type shared by the short list of friendly names and the long list of registered tags. The
// tag is a 16-bit WORD, as in a wave format header.
struct TagName {
    WORD tag;
    const char* name;
};

// Names the engine gives common tags when the compression manager has none.
const TagName kBuiltInTagNames[] = {
    {0x0000, "Unknown"},
    {0x0001, "PCM"},
    {0x0050, "MPEG-1 Layer-1/2"},
    {0x0055, "MPEG-1 Layer-3"},
    {0x00FF, "AAC"},
    {0x2000, "ATSC/A-52 - Dolby AC3"},
    {0x2001, "DTS"},
    {0xFFFE, "Extensible"},
};

// The registered wave format tags, in the order they are searched (the first row with a tag
// counts, so a tag listed twice keeps its first name).
const TagName kRegisteredTags[] = {
    {0x0, "WAVE_FORMAT_UNKNOWN"},
    {0x1, "WAVE_FORMAT_PCM"},
    {0x2, "WAVE_FORMAT_ADPCM"},
    {0x3, "WAVE_FORMAT_IEEE_FLOAT"},
    {0x4, "WAVE_FORMAT_VSELP"},
    {0x5, "WAVE_FORMAT_IBM_CVSD"},
    {0x6, "WAVE_FORMAT_ALAW"},
    {0x7, "WAVE_FORMAT_MULAW"},
    {0x8, "WAVE_FORMAT_DTS"},
    {0x9, "WAVE_FORMAT_DRM"},
    {0xA, "WAVE_FORMAT_WMSP1"},
    {0x10, "WAVE_FORMAT_OKI_ADPCM"},
    {0x11, "WAVE_FORMAT_DVI_ADPCM"},
    {0x12, "WAVE_FORMAT_MEDIASPACE_ADPCM"},
    {0x13, "WAVE_FORMAT_SIERRA_ADPCM"},
    {0x14, "WAVE_FORMAT_G723_ADPCM"},
    {0x15, "WAVE_FORMAT_DIGISTD"},
    {0x16, "WAVE_FORMAT_DIGIFIX"},
    {0x17, "WAVE_FORMAT_DIALOGIC_OKI_ADPCM"},
    {0x18, "WAVE_FORMAT_MEDIAVISION_ADPCM"},
    {0x19, "WAVE_FORMAT_CU_CODEC"},
    {0x1A, "WAVE_FORMAT_HP_DYNAMIC_VOICE"},
    {0x20, "WAVE_FORMAT_YAMAHA_ADPCM"},
    {0x21, "WAVE_FORMAT_SONARC"},
    {0x22, "WAVE_FORMAT_DSPGROUP_TRUESPEECH"},
    {0x23, "WAVE_FORMAT_ECHOSC1"},
    {0x24, "WAVE_FORMAT_AUDIOFILE_AF36"},
    {0x25, "WAVE_FORMAT_APTX"},
    {0x26, "WAVE_FORMAT_AUDIOFILE_AF10"},
    {0x27, "WAVE_FORMAT_PROSODY_1612"},
    {0x28, "WAVE_FORMAT_LRC"},
    {0x30, "WAVE_FORMAT_DOLBY_AC2"},
    {0x31, "WAVE_FORMAT_GSM610"},
    {0x32, "WAVE_FORMAT_MSNAUDIO"},
    {0x33, "WAVE_FORMAT_ANTEX_ADPCME"},
    {0x34, "WAVE_FORMAT_CONTROL_RES_VQLPC"},
    {0x35, "WAVE_FORMAT_DIGIREAL"},
    {0x36, "WAVE_FORMAT_DIGIADPCM"},
    {0x37, "WAVE_FORMAT_CONTROL_RES_CR10"},
    {0x38, "WAVE_FORMAT_NMS_VBXADPCM"},
    {0x39, "WAVE_FORMAT_ROLAND_RDAC"},
    {0x3A, "WAVE_FORMAT_ECHOSC3"},
    {0x3B, "WAVE_FORMAT_ROCKWELL_ADPCM"},
    {0x3C, "WAVE_FORMAT_ROCKWELL_DIGITALK"},
    {0x3D, "WAVE_FORMAT_XEBEC"},
    {0x40, "WAVE_FORMAT_G721_ADPCM"},
    {0x41, "WAVE_FORMAT_G728_CELP"},
    {0x42, "WAVE_FORMAT_MSG723"},
    {0x43, "WAVE_FORMAT_MSG723_1"},
    {0x44, "WAVE_FORMAT_MSG729"},
    {0x45, "WAVE_FORMAT_SPG726"},
    {0x50, "WAVE_FORMAT_MPEG"},
    {0x52, "WAVE_FORMAT_RT24"},
    {0x53, "WAVE_FORMAT_PAC"},
    {0x55, "WAVE_FORMAT_MPEGLAYER3"},
    {0x59, "WAVE_FORMAT_LUCENT_G723"},
    {0x60, "WAVE_FORMAT_CIRRUS"},
    {0x61, "WAVE_FORMAT_ESPCM"},
    {0x62, "WAVE_FORMAT_VOXWARE"},
    {0x63, "WAVE_FORMAT_CANOPUS_ATRAC"},
    {0x64, "WAVE_FORMAT_G726_ADPCM"},
    {0x65, "WAVE_FORMAT_G722_ADPCM"},
    {0x67, "WAVE_FORMAT_DSAT_DISPLAY"},
    {0x69, "WAVE_FORMAT_VOXWARE_BYTE_ALIGNED"},
    {0x70, "WAVE_FORMAT_VOXWARE_AC8"},
    {0x71, "WAVE_FORMAT_VOXWARE_AC10"},
    {0x72, "WAVE_FORMAT_VOXWARE_AC16"},
    {0x73, "WAVE_FORMAT_VOXWARE_AC20"},
    {0x74, "WAVE_FORMAT_VOXWARE_RT24"},
    {0x75, "WAVE_FORMAT_VOXWARE_RT29"},
    {0x76, "WAVE_FORMAT_VOXWARE_RT29HW"},
    {0x77, "WAVE_FORMAT_VOXWARE_VR12"},
    {0x78, "WAVE_FORMAT_VOXWARE_VR18"},
    {0x79, "WAVE_FORMAT_VOXWARE_TQ40"},
    {0x7A, "WAVE_FORMAT_VOXWARE_SC3"},
    {0x7B, "WAVE_FORMAT_VOXWARE_SC3"},
    {0x80, "WAVE_FORMAT_SOFTSOUND"},
    {0x81, "WAVE_FORMAT_VOXWARE_TQ60"},
    {0x82, "WAVE_FORMAT_MSRT24"},
    {0x83, "WAVE_FORMAT_G729A"},
    {0x84, "WAVE_FORMAT_MVI_MVI2"},
    {0x85, "WAVE_FORMAT_DF_G726"},
    {0x86, "WAVE_FORMAT_DF_GSM610"},
    {0x88, "WAVE_FORMAT_ISIAUDIO"},
    {0x89, "WAVE_FORMAT_ONLIVE"},
    {0x8A, "WAVE_FORMAT_MULTITUDE_FT_SX20"},
    {0x8B, "WAVE_FORMAT_MM_INFOCOM_ITS_ACM_G721"},
    {0x8C, "WAVE_FORMAT_CONVEDIA_G729"},
    {0x8D, "WAVEFORMAT_CONGRUENCY_AUDIO_CODEC"},
    {0x91, "WAVE_FORMAT_SBC24"},
    {0x92, "WAVE_FORMAT_DOLBY_AC3_SPDIF"},
    {0x93, "WAVE_FORMAT_MEDIASONIC_G723"},
    {0x94, "WAVE_FORMAT_PROSODY_8KBPS"},
    {0x97, "WAVE_FORMAT_ZYXEL_ADPCM"},
    {0x98, "WAVE_FORMAT_PHILIPS_LPCBB"},
    {0x99, "WAVE_FORMAT_PACKED"},
    {0xA0, "WAVE_FORMAT_MALDEN_PHONYTALK"},
    {0xA1, "WAVE_FORMAT_RRLGSM"},
    {0xA2, "WAVE_FORMAT_RRLG729A"},
    {0xA3, "WAVE_FORMAT_RRLG7231"},
    {0xA4, "WAVE_FORMAT_RRLTETRA_ACLEP"},
    {0xB0, "WAVE_FORMAT_NEC_AAC"},
    {0x100, "WAVE_FORMAT_RHETOREX_ADPCM"},
    {0x101, "WAVE_FORMAT_IRAT"},
    {0x111, "WAVE_FORMAT_VIVO_G723"},
    {0x112, "WAVE_FORMAT_VIVO_SIREN"},
    {0x120, "WAVE_FORMAT_PHILIPS_CELP"},
    {0x121, "WAVE_FORMAT_PHILIPS_GRUNDIG"},
    {0x123, "WAVE_FORMAT_DIGITAL_G723"},
    {0x125, "WAVE_FORMAT_SANYO_LD_ADPCM"},
    {0x130, "WAVE_FORMAT_SIPROLAB_ACELPNET"},
    {0x131, "WAVE_FORMAT_SIPROLAB_ACELP4800"},
    {0x132, "WAVE_FORMAT_SIPROLAB_ACELP8V3"},
    {0x133, "WAVE_FORMAT_SIPROLAB_G729"},
    {0x134, "WAVE_FORMAT_SIPROLAB_G729A"},
    {0x135, "WAVE_FORMAT_SIPROLAB_KELVIN"},
    {0x136, "WAVE_FORMAT_VOICEAGE_AMR"},
    {0x140, "WAVE_FORMAT_G726ADPCM"},
    {0x141, "WAVE_FORMAT_CELP68"},
    {0x142, "WAVE_FORMAT_CELP54"},
    {0x150, "WAVE_FORMAT_QUALCOMM_PUREVOICE"},
    {0x151, "WAVE_FORMAT_QUALCOMM_HALFRATE"},
    {0x155, "WAVE_FORMAT_TUBGSM"},
    {0x160, "WAVE_FORMAT_MSAUDIO1"},
    {0x161, "WAVE_FORMAT_MSAUDIO2"},
    {0x162, "WAVE_FORMAT_MSAUDIO3"},
    {0x170, "WAVE_FORMAT_UNISYS_NAP_ADPCM"},
    {0x171, "WAVE_FORMAT_UNISYS_NAP_ULAW"},
    {0x172, "WAVE_FORMAT_UNISYS_NAP_ALAW"},
    {0x173, "WAVE_FORMAT_UNISYS_NAP_16K"},
    {0x174, "WAVE_FORMAT_MM_SYCOM_ACM_SYC008"},
    {0x175, "WAVE_FORMAT_MM_SYCOM_ACM_SYC701_G726L"},
    {0x176, "WAVE_FORMAT_MM_SYCOM_ACM_SYC701_CELP54"},
    {0x177, "WAVE_FORMAT_MM_SYCOM_ACM_SYC701_CELP68"},
    {0x178, "WAVE_FORMAT_KNOWLEDGE_ADVENTURE_ADPCM"},
    {0x180, "WAVE_FORMAT_MPEG2AAC"},
    {0x190, "WAVE_FORMAT_DTS_DS"},
    {0x1979, "WAVE_FORMAT_INNINGS_ADPCM"},
    {0x200, "WAVE_FORMAT_CREATIVE_ADPCM"},
    {0x202, "WAVE_FORMAT_CREATIVE_FASTSPEECH8"},
    {0x203, "WAVE_FORMAT_CREATIVE_FASTSPEECH10"},
    {0x210, "WAVE_FORMAT_UHER_ADPCM"},
    {0x220, "WAVE_FORMAT_QUARTERDECK"},
    {0x230, "WAVE_FORMAT_ILINK_VC"},
    {0x240, "WAVE_FORMAT_RAW_SPORT"},
    {0x250, "WAVE_FORMAT_IPI_HSX"},
    {0x251, "WAVE_FORMAT_IPI_RPELP"},
    {0x260, "WAVE_FORMAT_CS2"},
    {0x270, "WAVE_FORMAT_SONY_SCX"},
    {0x271, "WAVE_FORMAT_SONY_SCY"},
    {0x272, "WAVE_FORMAT_SONY_ATRAC3"},
    {0x273, "WAVE_FORMAT_SONY_SPC"},
    {0x280, "WAVE_FORMAT_TELUM"},
    {0x281, "WAVE_FORMAT_TELUMIA"},
    {0x285, "WAVE_FORMAT_NCVS_ADPCM"},
    {0x300, "WAVE_FORMAT_FM_TOWNS_SND"},
    {0x301, "Reserved"},
    {0x302, "Reserved"},
    {0x303, "Reserved"},
    {0x304, "Reserved"},
    {0x305, "Reserved"},
    {0x306, "Reserved"},
    {0x307, "Reserved"},
    {0x308, "Reserved"},
    {0x350, "WAVE_FORMAT_DEVELOPMENT"},
    {0x351, "WAVE_FORMAT_CELP833"},
    {0x400, "WAVE_FORMAT_BTV_DIGITAL"},
    {0x450, "WAVE_FORMAT_QDESIGN_MUSIC"},
    {0x680, "WAVE_FORMAT_VME_VMPCM"},
    {0x681, "WAVE_FORMAT_TPC"},
    {0x1000, "WAVE_FORMAT_OLIGSM"},
    {0x1001, "WAVE_FORMAT_OLIADPCM"},
    {0x1002, "WAVE_FORMAT_OLICELP"},
    {0x1003, "WAVE_FORMAT_OLISBC"},
    {0x1004, "WAVE_FORMAT_OLIOPR"},
    {0x1100, "WAVE_FORMAT_LH_CODEC"},
    {0x1101, "WAVE_FORMAT_LH_CELP"},
    {0x1102, "WAVE_FORMAT_LH_SB8"},
    {0x1103, "WAVE_FORMAT_LH_SB12"},
    {0x1104, "WAVE_FORMAT_LH_SB16"},
    {0x1400, "WAVE_FORMAT_NORRIS"},
    {0x1500, "WAVE_FORMAT_SOUNDSPACE_MUSICOMPRESS"},
    {0x163, "WAVE_FORMAT_WMAUDIO_LOSSLESS"},
    {0x164, "WAVE_FORMAT_WMASPDIF"},
    {0x1971, "WAVE_FORMAT_SONICFOUNDRY_LOSSLESS"},
    {0x2000, "WAVE_FORMAT_DVM"},
    {0x2500, "WAVE_FORMAT_MSCE"},
    {0x4143, "WAVE_FORMAT_DIVIO_AAC"},
    {0x4201, "WAVE_FORMAT_NOKIA_AMR"},
    {0x4243, "WAVE_FORMAT_DIVIO_G726"},
    {0x7000, "WAVE_FORMAT_3COM_NBX"},
    {0x7A21, "WAVE_FORMAT_NTT_DOCOMO_AMR_NO_SID"},
    {0x7A22, "WAVE_FORMAT_NTT_DOCOMO_AMR_WITH_SID"},
    {0xA100, "WAVE_FORMAT_COMVERSEINFOSYS_G723_1"},
    {0xA101, "WAVE_FORMAT_COMVERSEINFOSYS_AVQSBC"},
    {0xA102, "WAVE_FORMAT_COMVERSEINFOSYS_OLDSBC"},
    {0xA103, "WAVE_FORMAT_SYMBOLTECH_G729A"},
    {0xA104, "WAVE_FORMAT_VOICEAGE_AMR_WB"},
    {0xA105, "WAVE_FORMAT_ITI_G726"},
    {0xA106, "WAVE_FORMAT_AAC"},
    {0xA107, "WAVE_FORMAT_ESLG726"},
    {0xB, "WAVE_FORMAT_WMSP2"},
};
// The rows above are not sorted by tag (0x1979 stands between 0x190 and 0x200, and 0xB comes
// last), so a lookup has to scan them and a binary search would miss entries. The assertion pins
// the row count that RegisteredWaveFormatCount reports.
static_assert(std::size(kRegisteredTags) == 202);

// Null until SetWMAudioCodecNameProvider stores a function. It is atomic so that one thread may
// replace the provider while another looks up a name.
std::atomic<WMAudioCodecNameProvider> g_wmAudioCodecNames{nullptr};

// Shared scan behind both GUID tables. `count` must be the real number of rows, because the array
// has decayed to a pointer and carries no size of its own.
const char* Lookup(const GuidName* table, size_t count, const GUID& guid)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].guid == guid)
            return table[i].name;
    // The fallback is text and not null, so callers can print or concatenate the result without a
    // check.
    return "Unknown";
}

// Matched without regard to case.
const char* const kNotOfferedNames[] = {
    "WMVideo Encoder DMO", "MSScreen Encoder DMO", "MSScreen 9 Encoder DMO", "WMVideo9 Encoder DMO",
    "WM Speech Encoder DMO", "WMAudio Encoder DMO", "BHA XVD VEnc", "BHA XVD AEnc", "True Audio Encoder",
    "Microsoft H.261 Video Codec", "Microsoft G.723.1", "Microsoft H.263 Video Codec", "Intel 4:2:0 Video V2.50",
};
// Matched as parts of the name, with regard to case.
const char* const kNotOfferedParts[] = {
    "DMO", "ACELP.net", "Windows Media Audio V1", "Windows Media Audio V2", "Microsoft RLE",
};

} // namespace

const char* GetMajorTypeName(REFGUID majorType)
{
    return Lookup(kMajorTypes, std::size(kMajorTypes), majorType);
}

const char* GetSubTypeName(REFGUID subType)
{
    return Lookup(kSubTypes, std::size(kSubTypes), subType);
}

// Asks four sources in turn: the compression manager, the built-in names, the Windows Media
// provider and the registered tags. The order decides the text: when the manager has no name for
// 0x0055, the result is "MPEG-1 Layer-3" and not "WAVE_FORMAT_MPEGLAYER3". Likewise 0x2000 gets
// its Dolby AC3 name before the registered row "WAVE_FORMAT_DVM" can be reached. A tag that no
// source knows gives an empty string.
std::string GetAudioFormatName(WORD formatTag)
{
    ACMFORMATTAGDETAILS details;
    details.dwFormatTag = formatTag;
    // The lookup goes by tag, so dwFormatTag must be filled in before the call. A successful call
    // with an empty name counts as no answer, and the search moves on to the tables.
    if (acmFormatTagDetails(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG) == MMSYSERR_NOERROR &&
        !details.szFormatTag.empty())
        return details.szFormatTag;
    for (const TagName& t : kBuiltInTagNames)
        if (t.tag == formatTag)
            return t.name;
    // Reached only for tags without a built-in name. For 0x0161 the provider's text is used if
    // there is any; otherwise the table below gives "WAVE_FORMAT_MSAUDIO2".
    std::string name = GetWMAudioCodecName(formatTag);
    if (!name.empty())
        return name;
    const char* registered = GetRegisteredWaveFormatName(formatTag);
    // The null result has to be replaced here, since building a std::string from a null pointer is
    // undefined behaviour.
    return registered ? registered : "";
}

// Empty when no provider is set, and also when the provider itself returns an empty string;
// GetAudioFormatName treats both as "no name".
std::string GetWMAudioCodecName(WORD formatTag)
{
    // The pointer is loaded once into a local, so the null test and the call use the same value
    // even if another thread resets the provider in between.
    WMAudioCodecNameProvider provider = g_wmAudioCodecNames.load();
    return provider ? provider(formatTag) : std::string();
}

// Replaces the previous provider; null switches the source off. A lookup that has already loaded
// the old pointer may still call it after this returns, so the old function must remain callable.
void SetWMAudioCodecNameProvider(WMAudioCodecNameProvider provider)
{
    g_wmAudioCodecNames.store(provider);
}

// Unlike the GUID lookups this returns null for an unlisted tag, which lets a caller tell "not
// registered" from a row whose text is "WAVE_FORMAT_UNKNOWN" (tag 0) or "Reserved" (0x301 to
// 0x308).
const char* GetRegisteredWaveFormatName(WORD formatTag)
{
    for (const TagName& t : kRegisteredTags)
        if (t.tag == formatTag)
            return t.name;
    return nullptr;
}

// Counts table rows, not distinct names: 0x7A and 0x7B carry the same text and count as two.
size_t RegisteredWaveFormatCount()
{
    return std::size(kRegisteredTags);
}

// Reads a quality value that is packed into the average byte rate. The rate is taken as a marker
// when bits 8 to 30 are all set, and the low byte is then the quality: 0x7FFFFF62 gives 0x62,
// which is 98. An ordinary rate such as 16000 (0x3E80) fails the test.
HRESULT GetWmaVbrQuality(const WAVEFORMATEX* format, DWORD* quality)
{
    if (!format || !quality)
        return E_POINTER;
    // Bit 31 is outside the mask, so it does not affect the decision. On this exit *quality keeps
    // its old value, and the caller must check the result before using it.
    if ((format->nAvgBytesPerSec & 0x7FFFFF00u) != 0x7FFFFF00u)
        return E_UNEXPECTED;
    *quality = format->nAvgBytesPerSec & 0xFFu;
    return S_OK;
}

// Decides by exclusion: a name is offered unless one of the two lists rejects it, so an unfamiliar
// codec is accepted.
bool IsCodecOffered(std::string_view friendlyName)
{
    // Whole names, compared without case. This pass still matters for names that hold "DMO",
    // because the second pass is case-sensitive: "wmvideo encoder dmo" is caught only here.
    for (const char* name : kNotOfferedNames)
        if (platform::win::EqualsNoCase(friendlyName, name))
            return false;
    // A part may stand anywhere in the name, so "DMO" rejects every name that contains those three
    // capitals. A new entry should be specific enough not to hit unrelated codecs.
    for (const char* part : kNotOfferedParts)
        if (friendlyName.find(part) != std::string_view::npos)
            return false;
    return true;
}

// True only for non-empty text made up entirely of ASCII letters and digits.
bool IsAlphaNumeric(std::string_view text)
{
    // Without this test the loop would never run and empty text would count as alphanumeric.
    if (text.empty())
        return false;
    for (char c : text) {
        // Explicit ranges keep the answer independent of the locale, and they avoid passing a
        // negative char to the C character functions. Bytes of 0x80 and above, such as those of
        // accented letters, are refused.
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum)
            return false;
    }
    return true;
}

// Takes the bytes from the lowest to the highest, which is the order in which a FourCC is stored
// in memory on a little-endian machine: 0x32595559 becomes "YUY2".
std::string FourCCToString(uint32_t fourcc)
{
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    // The text is four chars long for every input. Bytes are copied unchecked, so a small number
    // such as 1 yields a control character followed by three NULs, which a C-string consumer would
    // cut short.
    return text;
}

// Cuts at the first backslash only: "a\b\c" gives "b\c". Text without a backslash is copied whole,
// and text that ends in its only backslash gives an empty string.
HRESULT TextAfterFirstBackslash(std::string_view text, std::string& out)
{
    const size_t slash = text.find('\\');
    // A complete temporary string is built before `out` is assigned, so `text` may be a view into
    // `out` itself.
    out = slash == std::string_view::npos ? std::string(text) : std::string(text.substr(slash + 1));
    return 0;
}

// Passes on the result of QueryFilterInfo and fills `name` only on success.
HRESULT GetFilterName(IBaseFilter* filter, std::string& name)
{
    // Cleared before any exit, so a failure leaves an empty name and not the one from an earlier
    // call.
    name.clear();
    if (!filter)
        return E_POINTER;
    FILTER_INFO info;
    HRESULT hr = filter->QueryFilterInfo(&info);
    // QueryFilterInfo hands back a counted reference to the graph that holds the filter. Only the
    // name is wanted here, so the reference is dropped at once; keeping it would stop the graph
    // from ever being destroyed.
    if (info.pGraph)
        info.pGraph->Release();
    if (SUCCEEDED(hr))
        name = info.achName;
    return hr;
}

// A locale id that the locale table does not hold gives an empty string.
std::string GetLanguageName(LCID lcid)
{
    const LocaleEntry* entry = FindLocaleById(lcid);
    return entry ? entry->englishName : "";
}

// Delivers the version of the DLL registered for the class, not its file name. S_OK means
// `version` was obtained, S_FALSE that the file exists but neither version source succeeded, and
// E_UNEXPECTED that the registration leads to no usable file. S_FALSE passes SUCCEEDED, so a
// caller that needs the text must compare with S_OK.
HRESULT ShowFilenameByCLSID(REFCLSID clsid, std::string& version)
{
    // The installed-filter table writes its class keys into the hive lazily.
    EnsureFiltersInstalled();
    const std::string text = platform::com::GuidToString(clsid);
    const std::string key = "Software\\Classes\\CLSID\\" + text + "\\InprocServer32";
    platform::win::RegValue value;
    // A key without a readable path names no file: looking one up ("Unknown" in the current
    // folder, or any relative name) could only find an unrelated file.
    if (platform::win::Registry::QueryValue(platform::win::Hive::LocalMachine, key, "", value) !=
            platform::win::ERROR_SUCCESS ||
        (value.type != platform::win::REG_SZ && value.type != platform::win::REG_EXPAND_SZ))
        return E_UNEXPECTED;
    // Limits the registered text to 260 chars, the classic Windows MAX_PATH, before it is used as
    // a path.
    std::string path = value.text.substr(0, 260);
    const std::filesystem::path file(path);
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable file as false where the
    // other one would throw a filesystem error.
    if (path.empty() || !file.is_absolute() || !std::filesystem::is_regular_file(file, ec))
        return E_UNEXPECTED;
    // The order is a preference: the product version from the file is asked for only when
    // GetDllVersionString reports failure.
    if (GetDllVersionString(path, version) || GetFileProductVersion(file, version))
        return S_OK;
    return S_FALSE;
}
