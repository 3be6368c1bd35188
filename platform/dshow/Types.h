#pragma once
// The records of the graph layer: media types and their format blocks, sample and allocator
// properties, pin and filter information.
//
// Contract
// - Format blocks (VIDEOINFOHEADER, VIDEOINFOHEADER2, MPEG1VIDEOINFO, MPEG2VIDEOINFO,
//   WAVEFORMATEX, MPEG1WAVEFORMAT, BITMAPINFOHEADER) have the fixed-width fields and the
//   sizes that their users count with (static_asserts below); the wave formats are byte
//   packed. They travel inside an AM_MEDIA_TYPE as `pbFormat`/`cbFormat`.
// - AM_MEDIA_TYPE owns its format block (allocated with CoTaskMemAlloc) and holds a counted
//   `pUnk` (normally null). FreeMediaType / CMediaType (MediaType.h) free them; a plain
//   struct copy does not.
// - Times are REFERENCE_TIME: signed 64-bit counts of 100 ns.
// - Names in PIN_INFO and FILTER_INFO are UTF-8. QueryPinInfo and QueryFilterInfo hand out
//   pFilter / pGraph with a reference that the caller releases.
#include "platform/com/Unknown.h"
#include "platform/win/Window.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::dshow {

using namespace platform::com;

using REFERENCE_TIME = int64_t;
using REFTIME = double;
using LCID = uint32_t;

inline constexpr REFERENCE_TIME UNITS = 10000000;    // 100-ns units per second
inline constexpr REFERENCE_TIME MILLISECONDS = 10000; // 100-ns units per millisecond
inline constexpr REFERENCE_TIME MAX_TIME = INT64_MAX;

// One rectangle type for the graph layer and the window records.
using RECT = platform::win::RECT;

struct BITMAPINFOHEADER {
    DWORD biSize = 0;
    LONG biWidth = 0;
    LONG biHeight = 0;
    WORD biPlanes = 0;
    WORD biBitCount = 0;
    DWORD biCompression = 0;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_BITFIELDS = 3;

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate = 0;
    DWORD dwBitErrorRate = 0;
    REFERENCE_TIME AvgTimePerFrame = 0;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate = 0;
    DWORD dwBitErrorRate = 0;
    REFERENCE_TIME AvgTimePerFrame = 0;
    DWORD dwInterlaceFlags = 0;
    DWORD dwCopyProtectFlags = 0;
    DWORD dwPictAspectRatioX = 0;
    DWORD dwPictAspectRatioY = 0;
    DWORD dwControlFlags = 0; // also known as dwReserved1
    DWORD dwReserved2 = 0;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);

inline constexpr DWORD AMINTERLACE_IsInterlaced = 0x00000001;
inline constexpr DWORD AMINTERLACE_1FieldPerSample = 0x00000002;
inline constexpr DWORD AMINTERLACE_Field1First = 0x00000004;
inline constexpr DWORD AMINTERLACE_FieldPatternMask = 0x00000030;
inline constexpr DWORD AMINTERLACE_FieldPatField1Only = 0x00000000;
inline constexpr DWORD AMINTERLACE_FieldPatField2Only = 0x00000010;
inline constexpr DWORD AMINTERLACE_FieldPatBothRegular = 0x00000020;
inline constexpr DWORD AMINTERLACE_FieldPatBothIrregular = 0x00000030;
inline constexpr DWORD AMINTERLACE_DisplayModeMask = 0x000000C0;
inline constexpr DWORD AMINTERLACE_DisplayModeBobOnly = 0x00000000;
inline constexpr DWORD AMINTERLACE_DisplayModeWeaveOnly = 0x00000040;
inline constexpr DWORD AMINTERLACE_DisplayModeBobOrWeave = 0x00000080;

// VIDEOINFOHEADER2::dwControlFlags.
inline constexpr DWORD AMCONTROL_USED = 0x00000001;
inline constexpr DWORD AMCONTROL_PAD_TO_4x3 = 0x00000002;
inline constexpr DWORD AMCONTROL_PAD_TO_16x9 = 0x00000004;

// MPEG-1 video: the header followed by the sequence header bytes (cbSequenceHeader of them).
struct MPEG1VIDEOINFO {
    VIDEOINFOHEADER hdr;
    DWORD dwStartTimeCode = 0;
    DWORD cbSequenceHeader = 0;
    BYTE bSequenceHeader[1] = {};
};
static_assert(offsetof(MPEG1VIDEOINFO, bSequenceHeader) == 96);
constexpr size_t SIZE_MPEG1VIDEOINFO(const MPEG1VIDEOINFO* info)
{
    return offsetof(MPEG1VIDEOINFO, bSequenceHeader) + info->cbSequenceHeader;
}

struct MPEG2VIDEOINFO {
    VIDEOINFOHEADER2 hdr;
    DWORD dwStartTimeCode = 0;
    DWORD cbSequenceHeader = 0;
    DWORD dwProfile = 0;
    DWORD dwLevel = 0;
    DWORD dwFlags = 0;
    DWORD dwSequenceHeader[1] = {};
};
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132);
static_assert(sizeof(MPEG2VIDEOINFO) == 136);
// MPEG2VIDEOINFO::dwProfile and dwLevel of MPEG-2 video (H.264 streams carry their own
// profile_idc and level_idc there instead).
inline constexpr DWORD AM_MPEG2Profile_Simple = 1;
inline constexpr DWORD AM_MPEG2Profile_Main = 2;
inline constexpr DWORD AM_MPEG2Profile_SNRScalable = 3;
inline constexpr DWORD AM_MPEG2Profile_SpatiallyScalable = 4;
inline constexpr DWORD AM_MPEG2Profile_High = 5;
inline constexpr DWORD AM_MPEG2Level_Low = 1;
inline constexpr DWORD AM_MPEG2Level_Main = 2;
inline constexpr DWORD AM_MPEG2Level_High1440 = 3;
inline constexpr DWORD AM_MPEG2Level_High = 4;

constexpr size_t SIZE_MPEG2VIDEOINFO(const MPEG2VIDEOINFO* info)
{
    return offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + info->cbSequenceHeader;
}

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag = 0;
    WORD nChannels = 0;
    DWORD nSamplesPerSec = 0;
    DWORD nAvgBytesPerSec = 0;
    WORD nBlockAlign = 0;
    WORD wBitsPerSample = 0;
    WORD cbSize = 0; // bytes of format-specific data after the record
};
static_assert(sizeof(WAVEFORMATEX) == 18);

struct MPEG1WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD fwHeadLayer = 0;
    DWORD dwHeadBitrate = 0;
    WORD fwHeadMode = 0;
    WORD fwHeadModeExt = 0;
    WORD wHeadEmphasis = 0;
    WORD fwHeadFlags = 0;
    DWORD dwPTSLow = 0;
    DWORD dwPTSHigh = 0;
};
static_assert(sizeof(MPEG1WAVEFORMAT) == 40);
#pragma pack(pop)

inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
inline constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
inline constexpr WORD WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// fwHeadLayer and fwHeadMode bits of MPEG1WAVEFORMAT.
inline constexpr WORD ACM_MPEG_LAYER1 = 0x0001;
inline constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
inline constexpr WORD ACM_MPEG_LAYER3 = 0x0004;
inline constexpr WORD ACM_MPEG_STEREO = 0x0001;
inline constexpr WORD ACM_MPEG_JOINTSTEREO = 0x0002;
inline constexpr WORD ACM_MPEG_DUALCHANNEL = 0x0004;
inline constexpr WORD ACM_MPEG_SINGLECHANNEL = 0x0008;

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples = 0;
    BOOL bTemporalCompression = 0;
    ULONG lSampleSize = 0;
    GUID formattype;
    IUnknown* pUnk = nullptr;
    ULONG cbFormat = 0;
    BYTE* pbFormat = nullptr;
};

enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
using OAFilterState = LONG;

struct IBaseFilter;
struct IFilterGraph;

struct PIN_INFO {
    IBaseFilter* pFilter = nullptr;
    PIN_DIRECTION dir = PINDIR_INPUT;
    std::string achName;
};

struct FILTER_INFO {
    std::string achName;
    IFilterGraph* pGraph = nullptr;
};

struct ALLOCATOR_PROPERTIES {
    LONG cBuffers = 0;
    LONG cbBuffer = 0;
    LONG cbAlign = 0;
    LONG cbPrefix = 0;
};

// Sample properties as IMediaSample2 hands them over. The first 36 bytes (up to and
// including dwStreamId) are the part that a copy between samples usually sets.
struct AM_SAMPLE2_PROPERTIES {
    DWORD cbData = 0;
    DWORD dwTypeSpecificFlags = 0;
    DWORD dwSampleFlags = 0;
    LONG lActual = 0;
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    DWORD dwStreamId = 0;
    AM_MEDIA_TYPE* pMediaType = nullptr;
    BYTE* pbBuffer = nullptr;
    LONG cbBuffer = 0;
};
static_assert(offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof(DWORD) == 36);

inline constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
inline constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
inline constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
inline constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
inline constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
inline constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
inline constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
inline constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
inline constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;

// IMemAllocator::GetBuffer flags.
inline constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
inline constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
inline constexpr DWORD AM_GBF_NOWAIT = 4;

enum QualityMessageType : int32_t { Famine = 0, Flood = 1 };
struct Quality {
    QualityMessageType Type = Famine;
    LONG Proportion = 1000; // thousandths of the rate that can be kept up
    REFERENCE_TIME Late = 0;
    REFERENCE_TIME TimeStamp = 0;
};

// IMediaSeeking capabilities and SetPositions flags.
inline constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
inline constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
inline constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
inline constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
inline constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
inline constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
inline constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
inline constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
inline constexpr DWORD AM_SEEKING_Source = 0x100;

inline constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
inline constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
inline constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
inline constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
inline constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
inline constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
inline constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
inline constexpr DWORD AM_SEEKING_Segment = 0x10;
inline constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// IAMFilterMiscFlags.
inline constexpr ULONG AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1;
inline constexpr ULONG AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2;

// Filter merits (registry and intelligent connect).
inline constexpr DWORD MERIT_PREFERRED = 0x800000;
inline constexpr DWORD MERIT_NORMAL = 0x600000;
inline constexpr DWORD MERIT_UNLIKELY = 0x400000;
inline constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
inline constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
inline constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;

// OLE automation booleans of IVideoWindow and friends.
inline constexpr LONG OATRUE = -1;
inline constexpr LONG OAFALSE = 0;

} // namespace platform::dshow
