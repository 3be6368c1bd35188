/*
 * Lays out plain data with no methods, so that code exchanging DVD state agrees on field order,
 * widths and padding. The video, audio and sub-picture attributes are defined once and then
 * embedded in the menu and title records, so their definitions must come first. The size
 * assertions chain in the same way: widening a field of an embedded record also breaks the
 * assertions of the records that hold it. Apart from the packed time code, the records start with
 * defined values through their member initialisers.
 */
#pragma once
// The DVD records that the DVD navigator hands to its users and takes from them: time codes,
// video, audio, sub-picture, menu and title attributes, playback locations, and the
// enumerations and flags inside them and in the navigator's calls (one home for each type).
//
// Every record has fixed-width fields and a size assertion; the enumerations are 32-bit.
#include "platform/dshow/Types.h"

namespace platform::dshow {

// One whole byte for each part, unlike the packed digits of DVD_TIMECODE. Both types are 4 bytes
// long, so the size assertions cannot catch one used in place of the other.
struct DVD_HMSF_TIMECODE {
    BYTE bHours = 0;
    BYTE bMinutes = 0;
    BYTE bSeconds = 0;
    BYTE bFrames = 0;
};
static_assert(sizeof(DVD_HMSF_TIMECODE) == 4);

// The packed BCD time of EC_DVD_CURRENT_TIME (bits from the lowest: hours, minutes, seconds,
// frames, each as units then tens; the top two bits are the frame-rate code, 1 = 25 fps).
struct DVD_TIMECODE {
    // 01:23:45 with 12 frames at 25 fps packs to 0x52452301: the low byte 0x01 is the hours, then
    // come 0x23 and 0x45, and the top byte is 0x2 (frame units) + 0x10 (frame tens) + 0x40 (rate
    // code 1). The fields have no initialisers, so a local variable declared without braces holds
    // indeterminate bits.
    ULONG Hours1 : 4;
    ULONG Hours10 : 4;
    ULONG Minutes1 : 4;
    ULONG Minutes10 : 4;
    ULONG Seconds1 : 4;
    ULONG Seconds10 : 4;
    ULONG Frames1 : 4;
    ULONG Frames10 : 2;
    ULONG FrameRateCode : 2;
};
static_assert(sizeof(DVD_TIMECODE) == 4);

enum DVD_DOMAIN : int32_t {
    DVD_DOMAIN_FirstPlay = 1,
    DVD_DOMAIN_VideoManagerMenu = 2,
    DVD_DOMAIN_VideoTitleSetMenu = 3,
    DVD_DOMAIN_Title = 4,
    DVD_DOMAIN_Stop = 5,
};

// EC_DVD_ERROR's first parameter.
enum DVD_ERROR : int32_t {
    DVD_ERROR_Unexpected = 1,
};

// EC_DVD_WARNING's first parameter (the second is an errno value for Open, Seek and Read).
enum DVD_WARNING : int32_t {
    DVD_WARNING_InvalidDVD1_0Disc = 1,
    DVD_WARNING_FormatNotSupported = 2,
    DVD_WARNING_IllegalNavCommand = 3,
    DVD_WARNING_Open = 4,
    DVD_WARNING_Seek = 5,
    DVD_WARNING_Read = 6,
};

enum DVD_VIDEO_COMPRESSION : int32_t {
    DVD_VideoCompression_Other = 0,
    DVD_VideoCompression_MPEG1 = 1,
    DVD_VideoCompression_MPEG2 = 2,
};

enum DVD_AUDIO_APPMODE : int32_t {
    DVD_AudioMode_None = 0,
    DVD_AudioMode_Karaoke = 1,
    DVD_AudioMode_Surround = 2,
    DVD_AudioMode_Other = 3,
};

enum DVD_AUDIO_FORMAT : int32_t {
    DVD_AudioFormat_AC3 = 0,
    DVD_AudioFormat_MPEG1 = 1,
    DVD_AudioFormat_MPEG1_DRC = 2,
    DVD_AudioFormat_MPEG2 = 3,
    DVD_AudioFormat_MPEG2_DRC = 4,
    DVD_AudioFormat_LPCM = 5,
    DVD_AudioFormat_DTS = 6,
    DVD_AudioFormat_SDDS = 7,
    DVD_AudioFormat_Other = 8,
};

enum DVD_AUDIO_LANG_EXT : int32_t {
    DVD_AUD_EXT_NotSpecified = 0,
    DVD_AUD_EXT_Captions = 1,
    DVD_AUD_EXT_VisuallyImpaired = 2,
    DVD_AUD_EXT_DirectorComments1 = 3,
    DVD_AUD_EXT_DirectorComments2 = 4,
};

enum DVD_SUBPICTURE_TYPE : int32_t {
    DVD_SPType_NotSpecified = 0,
    DVD_SPType_Language = 1,
    DVD_SPType_Other = 2,
};

enum DVD_SUBPICTURE_CODING : int32_t {
    DVD_SPCoding_RunLength = 0,
    DVD_SPCoding_Extended = 1,
    DVD_SPCoding_Other = 2,
};

// The values are not contiguous: 4, 8 and 10 to 12 have no enumerator, so they cannot index a
// dense table.
enum DVD_SUBPICTURE_LANG_EXT : int32_t {
    DVD_SP_EXT_NotSpecified = 0,
    DVD_SP_EXT_Caption_Normal = 1,
    DVD_SP_EXT_Caption_Big = 2,
    DVD_SP_EXT_Caption_Children = 3,
    DVD_SP_EXT_CC_Normal = 5,
    DVD_SP_EXT_CC_Big = 6,
    DVD_SP_EXT_CC_Children = 7,
    DVD_SP_EXT_Forced = 9,
    DVD_SP_EXT_DirectorComments_Normal = 13,
    DVD_SP_EXT_DirectorComments_Big = 14,
    DVD_SP_EXT_DirectorComments_Children = 15,
};

struct DVD_AudioAttributes {
    DVD_AUDIO_APPMODE AppMode = DVD_AudioMode_None;
    BYTE AppModeData = 0;
    // Zero is a real format in this enumeration, so a default record reads as AC3 and not as
    // unknown. The frequency and channel count, both 0 by default, are what still look empty.
    DVD_AUDIO_FORMAT AudioFormat = DVD_AudioFormat_AC3;
    LCID Language = 0;
    DVD_AUDIO_LANG_EXT LanguageExtension = DVD_AUD_EXT_NotSpecified;
    BOOL fHasMultichannelInfo = 0;
    DWORD dwFrequency = 0;
    // The two byte fields are followed by 2 bytes of padding, and AppModeData by 3. With them the
    // record comes to 40 bytes, which is the size the title record multiplies by eight.
    BYTE bQuantization = 0;
    BYTE bNumberOfChannels = 0;
    DWORD dwReserved[2] = {};
};
static_assert(sizeof(DVD_AudioAttributes) == 40);

struct DVD_SubpictureAttributes {
    DVD_SUBPICTURE_TYPE Type = DVD_SPType_NotSpecified;
    DVD_SUBPICTURE_CODING CodingMode = DVD_SPCoding_RunLength;
    LCID Language = 0;
    DVD_SUBPICTURE_LANG_EXT LanguageExtension = DVD_SP_EXT_NotSpecified;
};
static_assert(sizeof(DVD_SubpictureAttributes) == 16);

struct DVD_PLAYBACK_LOCATION2 {
    ULONG TitleNum = 0;
    ULONG ChapterNum = 0;
    DVD_HMSF_TIMECODE TimeCode;
    ULONG TimeCodeFlags = 0;
};
static_assert(sizeof(DVD_PLAYBACK_LOCATION2) == 16);

// Independent bits, to be combined with OR: Flush with Block is 0x1 | 0x4 = 0x5. The enumeration
// is unscoped, so the OR yields an unsigned integer that must be cast back where a DVD_CMD_FLAGS
// is expected.
enum DVD_CMD_FLAGS : uint32_t {
    DVD_CMD_FLAG_None = 0,
    DVD_CMD_FLAG_Flush = 0x1,
    DVD_CMD_FLAG_SendEvents = 0x2,
    DVD_CMD_FLAG_Block = 0x4,
    DVD_CMD_FLAG_StartWhenRendered = 0x8,
    DVD_CMD_FLAG_EndAfterRendered = 0x10,
};

enum DVD_MENU_ID : int32_t {
    DVD_MENU_Title = 2,
    DVD_MENU_Root = 3,
    DVD_MENU_Subpicture = 4,
    DVD_MENU_Audio = 5,
    DVD_MENU_Angle = 6,
    DVD_MENU_Chapter = 7,
};

enum DVD_RELATIVE_BUTTON : int32_t {
    DVD_Relative_Upper = 1,
    DVD_Relative_Lower = 2,
    DVD_Relative_Left = 3,
    DVD_Relative_Right = 4,
};

// Consecutive numbers in spite of the type's name: 3 is an option of its own and not 1 and 2
// together, so a value names one option at a time.
enum DVD_OPTION_FLAG : int32_t {
    DVD_ResetOnStop = 1,
    DVD_NotifyParentalLevelChange = 2,
    DVD_HMSF_TimeCodeEvents = 3,
};

// The user operations a disc may forbid, one bit each (GetCurrentUOPS).
enum VALID_UOP_FLAG : uint32_t {
    // Bits 0 to 24 without a gap. A mask of 0x3, for example, covers both Play_Title_Or_AtTime and
    // Play_Chapter, so test single bits with AND and do not compare the whole mask.
    UOP_FLAG_Play_Title_Or_AtTime = 0x1,
    UOP_FLAG_Play_Chapter = 0x2,
    UOP_FLAG_Play_Title = 0x4,
    UOP_FLAG_Stop = 0x8,
    UOP_FLAG_ReturnFromSubMenu = 0x10,
    UOP_FLAG_Play_Chapter_Or_AtTime = 0x20,
    UOP_FLAG_PlayPrev_Or_Replay_Chapter = 0x40,
    UOP_FLAG_PlayNext_Chapter = 0x80,
    UOP_FLAG_Play_Forwards = 0x100,
    UOP_FLAG_Play_Backwards = 0x200,
    UOP_FLAG_ShowMenu_Title = 0x400,
    UOP_FLAG_ShowMenu_Root = 0x800,
    UOP_FLAG_ShowMenu_SubPic = 0x1000,
    UOP_FLAG_ShowMenu_Audio = 0x2000,
    UOP_FLAG_ShowMenu_Angle = 0x4000,
    UOP_FLAG_ShowMenu_Chapter = 0x8000,
    UOP_FLAG_Resume = 0x10000,
    UOP_FLAG_Select_Or_Activate_Button = 0x20000,
    UOP_FLAG_Still_Off = 0x40000,
    UOP_FLAG_Pause_On = 0x80000,
    UOP_FLAG_Select_Audio_Stream = 0x100000,
    UOP_FLAG_Select_SubPic_Stream = 0x200000,
    UOP_FLAG_Select_Angle = 0x400000,
    UOP_FLAG_Select_Karaoke_Audio_Presentation_Mode = 0x800000,
    UOP_FLAG_Select_Video_Mode_Preference = 0x1000000,
};

// Thirteen fields of 4 bytes, so 52 bytes without padding. The BOOL fields are 4 bytes wide too; a
// C++ bool in their place would move what follows.
struct DVD_VideoAttributes {
    BOOL fPanscanPermitted = 0;
    BOOL fLetterboxPermitted = 0;
    ULONG ulAspectX = 0;
    ULONG ulAspectY = 0;
    ULONG ulFrameRate = 0;      // fields per second: 50 or 60
    ULONG ulFrameHeight = 0;    // lines: 625 or 525
    DVD_VIDEO_COMPRESSION Compression = DVD_VideoCompression_Other;
    BOOL fLine21Field1InGOP = 0;
    BOOL fLine21Field2InGOP = 0;
    ULONG ulSourceResolutionX = 0;
    ULONG ulSourceResolutionY = 0;
    BOOL fIsSourceLetterboxed = 0;
    BOOL fIsFilmMode = 0;
};
static_assert(sizeof(DVD_VideoAttributes) == 52);

struct DVD_MenuAttributes {
    // Eight separate 4-byte flags (32 bytes), not a bit mask. The whole record is 32 + 52 + 4 + 40
    // + 4 + 16 = 148 bytes.
    BOOL fCompatibleRegion[8] = {};
    DVD_VideoAttributes VideoAttributes;
    BOOL fAudioPresent = 0;
    DVD_AudioAttributes AudioAttributes;
    BOOL fSubpicturePresent = 0;
    DVD_SubpictureAttributes SubpictureAttributes;
};
static_assert(sizeof(DVD_MenuAttributes) == 148);

struct DVD_TitleAttributes {
    DVD_HMSF_TIMECODE TitleLength;
    DVD_VideoAttributes VideoAttributes;
    ULONG ulNumberOfAudioStreams = 0;
    // The array has a fixed length, so the count before it tells how many entries mean something;
    // the same holds for the 32 sub-picture entries below. In bytes: 4 + 52 + 4 + 8 * 40 + 4 + 32
    // * 16 = 896.
    DVD_AudioAttributes AudioAttributes[8];
    ULONG ulNumberOfSubpictureStreams = 0;
    DVD_SubpictureAttributes SubpictureAttributes[32];
};
static_assert(sizeof(DVD_TitleAttributes) == 896);

} // namespace platform::dshow
