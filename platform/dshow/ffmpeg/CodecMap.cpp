/*
 * Translates stream descriptions both ways between FFmpeg's codec parameters and DirectShow media
 * types. Going out, MediaTypeFromStream picks a video, audio or subtitle builder by codec type,
 * the builder fills the type and its format block, and a holder of the original parameters is then
 * attached as pUnk. Coming back, CodecParametersFromMediaType copies such carried parameters when
 * there are any and reads the format block only when there are none. Both directions share one
 * table of raw pixel formats and one private GUID family for codecs without a tag, so a change to
 * either affects writing and reading together. The functions keep no state between calls.
 */
#include "platform/dshow/ffmpeg/CodecMap.h"

#include "platform/dshow/ffmpeg/InstalledFilters.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

// The first character lands in the lowest byte, so 'Y','U','Y','2' gives 0x32595559. The casts
// through uint8_t keep a negative char from spreading its sign over the higher bytes. It is
// constexpr because the results also serve as case labels.
constexpr DWORD MakeFourCC(char a, char b, char c, char d)
{
    return DWORD(uint8_t(a)) | DWORD(uint8_t(b)) << 8 | DWORD(uint8_t(c)) << 16 | DWORD(uint8_t(d)) << 24;
}

// Subtypes for codecs that have neither a bitmap nor a wave format tag: our own family, the
// codec id in the first field.
constexpr GUID kPrivateCodecBase = MakeGuid("00000000-3A8B-4F60-9D2E-81B4C6A0F3D6");

// Overwrites the first GUID field, which is zero in the base, with FFmpeg's codec number. The two
// functions that read media types cast the same field back to AVCodecID, so the id must stay there
// unchanged.
GUID PrivateCodecSubtype(AVCodecID id)
{
    GUID g = kPrivateCodecBase;
    g.Data1 = static_cast<uint32_t>(id);
    return g;
}

// Clears the field that holds the codec id and compares the rest, so any id matches, even one this
// build of FFmpeg does not know.
bool IsPrivateCodecSubtype(const GUID& g)
{
    GUID base = g;
    base.Data1 = 0;
    return base == kPrivateCodecBase;
}

// FourCCMap(0) is the bare pattern of the tag-based GUIDs. Wave format tags are mapped with the
// same function, so this holds for them as well as for four-character codes.
bool IsFourCCSubtype(const GUID& g)
{
    GUID base = g;
    base.Data1 = 0;
    return base == FourCCMap(0);
}

// One row ties a DirectShow subtype to the FFmpeg pixel format with the same memory layout. swapUV
// marks a layout whose two chroma planes come in the opposite order to the pixel format named in
// the row; whoever uses the format has to exchange the planes.
struct RawFormat {
    const GUID* subtype;
    AVPixelFormat format;
    WORD bitCount;
    DWORD compression; // biCompression
    bool swapUV;
};

// The compression column does double duty: BI_RGB and BI_BITFIELDS are also how the code tells RGB
// rows from YUV rows when it decides on row direction and codec tag. A new RGB row therefore needs
// one of these two values. The subtypes name colours from the high bits down, FFmpeg's byte
// formats in memory order, hence RGB24 beside BGR24.
const RawFormat kRawFormats[] = {
    {&MEDIASUBTYPE_RGB32, AV_PIX_FMT_BGR0, 32, BI_RGB, false},
    {&MEDIASUBTYPE_ARGB32, AV_PIX_FMT_BGRA, 32, BI_RGB, false},
    {&MEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 24, BI_RGB, false},
    {&MEDIASUBTYPE_RGB565, AV_PIX_FMT_RGB565LE, 16, BI_BITFIELDS, false},
    {&MEDIASUBTYPE_RGB555, AV_PIX_FMT_RGB555LE, 16, BI_RGB, false},
    {&MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, 16, MakeFourCC('Y', 'U', 'Y', '2'), false},
    {&MEDIASUBTYPE_UYVY, AV_PIX_FMT_UYVY422, 16, MakeFourCC('U', 'Y', 'V', 'Y'), false},
    {&MEDIASUBTYPE_IYUV, AV_PIX_FMT_YUV420P, 12, MakeFourCC('I', 'Y', 'U', 'V'), false},
    {&MEDIASUBTYPE_YV12, AV_PIX_FMT_YUV420P, 12, MakeFourCC('Y', 'V', '1', '2'), true},
    {&MEDIASUBTYPE_NV12, AV_PIX_FMT_NV12, 12, MakeFourCC('N', 'V', '1', '2'), false},
};

// Looks a subtype up by a linear search. Null means "not a raw format handled here", and the
// callers use it as the test for compressed video.
const RawFormat* RawFormatOf(const GUID& subtype)
{
    for (const auto& f : kRawFormats)
        if (*f.subtype == subtype)
            return &f;
    // 'I420' is the same layout as IYUV.
    if (subtype == FourCCMap(MakeFourCC('I', '4', '2', '0')))
        return RawFormatOf(MEDIASUBTYPE_IYUV);
    // The I420 case above recurses one level at most, because IYUV has its own row in the table.
    return nullptr;
}

// Rows with swapped chroma are passed over, so AV_PIX_FMT_YUV420P gives IYUV and not YV12,
// whatever the order of the table. Otherwise frames could be labelled with the wrong plane order.
const RawFormat* RawFormatOf(AVPixelFormat format)
{
    for (const auto& f : kRawFormats)
        if (f.format == format && !f.swapUV)
            return &f;
    return nullptr;
}

// True when all four bytes lie in 0x20 to 0x7E. A small numeric tag such as 0x00000001 fails on
// its first byte, so it is not taken for a four-character code.
bool IsPrintable(DWORD fourcc)
{
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (fourcc >> (8 * i)) & 0xFF;
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// The four-character code under which a video codec travels.
DWORD VideoFourCC(const AVCodecParameters& p)
{
    // The FFmpeg lookup functions take a list of tag tables that ends with a null pointer.
    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    // The container's own code when it names the same codec (keeps XVID, DX50, DIV3...).
    if (p.codec_tag && IsPrintable(p.codec_tag) && av_codec_get_id(tags, p.codec_tag) == p.codec_id)
        return p.codec_tag;
    // Reached when the container's code is absent, unprintable or names another codec.
    switch (p.codec_id) {
    case AV_CODEC_ID_H264:
        // Extradata beginning with 1 is a configuration record, which goes with length-prefixed
        // NAL units, and these travel as AVC1. Anything else, including no extradata, is labelled
        // H264. HEVC is split in the same way below.
        return (p.extradata_size > 0 && p.extradata[0] == 1) ? MakeFourCC('A', 'V', 'C', '1')
                                                              : MakeFourCC('H', '2', '6', '4');
    case AV_CODEC_ID_HEVC:
        return (p.extradata_size > 0 && p.extradata[0] == 1) ? MakeFourCC('H', 'V', 'C', '1')
                                                              : MakeFourCC('H', 'E', 'V', 'C');
    case AV_CODEC_ID_MPEG4:
        return MakeFourCC('F', 'M', 'P', '4');
    case AV_CODEC_ID_THEORA:
        return MakeFourCC('T', 'H', 'E', 'O');
    default:
        break;
    }
    // Gives 0 when the RIFF table has no tag for the codec; VideoMediaType then falls back to a
    // private subtype.
    return av_codec_get_tag(tags, p.codec_id);
}

// Gives 0 when the RIFF table does not list the codec, which AudioMediaType takes as the sign to
// use a private subtype.
WORD WaveTag(const AVCodecParameters& p)
{
    const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
    return static_cast<WORD>(av_codec_get_tag(tags, p.codec_id));
}

// Computes the shape of the displayed picture from the frame size and the shape of one pixel. For
// 720x576 with 16:15 pixels the products are 11520 and 8640, which reduce to 4:3. The stream's own
// pixel ratio goes before the one in the codec parameters.
void AspectRatio(const AVStream& st, DWORD* x, DWORD* y)
{
    const AVCodecParameters& p = *st.codecpar;
    AVRational sar = st.sample_aspect_ratio.num > 0 ? st.sample_aspect_ratio : p.sample_aspect_ratio;
    // An unknown ratio has a zero numerator and would make the result zero, so it counts as square
    // pixels.
    if (sar.num <= 0 || sar.den <= 0)
        sar = {1, 1};
    int num = 0, den = 0;
    // The products are formed in 64 bits because width times ratio can exceed an int. The limit of
    // 1 << 30 keeps both results within int; av_reduce approximates when the exact fraction does
    // not fit.
    av_reduce(&num, &den, int64_t(p.width) * sar.num, int64_t(p.height) * sar.den, 1 << 30);
    *x = static_cast<DWORD>(num);
    *y = static_cast<DWORD>(den);
}

// Progressive and unknown field order both give 0. VideoMediaType relies on that: any nonzero
// value forces the larger format block that has room for interlace flags.
DWORD InterlaceFlags(const AVCodecParameters& p)
{
    switch (p.field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_TB:
        return AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
    case AV_FIELD_BB:
    case AV_FIELD_BT:
        return AMINTERLACE_IsInterlaced;
    default:
        return 0;
    }
}

// Takes the average rate first, then FFmpeg's guessed base rate. The final 0/1 means unknown, and
// FrameDuration turns it into a duration of 0.
AVRational StreamFrameRate(const AVStream& st)
{
    if (st.avg_frame_rate.num > 0 && st.avg_frame_rate.den > 0)
        return st.avg_frame_rate;
    if (st.r_frame_rate.num > 0 && st.r_frame_rate.den > 0)
        return st.r_frame_rate;
    return {0, 1};
}

// The height may be negative to mark top-down rows, so the image size uses its absolute value. The
// product is formed in 64 bits before it is narrowed. A 640x480 picture at 12 bits gives 460800
// bytes; rows are not padded here, and the raw video path replaces the size with an exact one.
BITMAPINFOHEADER BitmapHeader(const AVCodecParameters& p, DWORD compression, WORD bitCount, LONG height)
{
    BITMAPINFOHEADER bmi;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = p.width;
    bmi.biHeight = height;
    bmi.biPlanes = 1;
    bmi.biBitCount = bitCount;
    bmi.biCompression = compression;
    bmi.biSizeImage = static_cast<DWORD>(int64_t(p.width) * std::abs(height) * std::max<WORD>(bitCount, 8) / 8);
    return bmi;
}

// The returned block belongs to the media type, so callers don't free it. It is null when the
// allocation fails, and the pointer must not be used after ReallocFormatBuffer, which may move the
// block.
template <class T> T* AllocFormat(CMediaType* mt, size_t bytes)
{
    BYTE* block = mt->AllocFormatBuffer(static_cast<ULONG>(bytes));
    return reinterpret_cast<T*>(block);
}

// MPEG-2 video names its profile and level in the AM_MPEG2Profile_/AM_MPEG2Level_ numbering,
// not in the stream's own escape codes that FFmpeg reports; 0 when the stream says nothing.
DWORD Mpeg2Profile(int profile)
{
    switch (profile) {
    case FF_PROFILE_MPEG2_SIMPLE: return AM_MPEG2Profile_Simple;
    case FF_PROFILE_MPEG2_MAIN: return AM_MPEG2Profile_Main;
    case FF_PROFILE_MPEG2_SNR_SCALABLE: return AM_MPEG2Profile_SNRScalable;
    case FF_PROFILE_MPEG2_SS: return AM_MPEG2Profile_SpatiallyScalable;
    case FF_PROFILE_MPEG2_HIGH: return AM_MPEG2Profile_High;
    // Also takes FFmpeg's negative "unknown" value.
    default: return 0;
    }
}

// The stream's codes fall as the level rises (10 is Low, 4 is High), so they cannot be compared or
// passed on as they are.
DWORD Mpeg2Level(int level)
{
    switch (level) { // the level codes of the sequence extension
    case 10: return AM_MPEG2Level_Low;
    case 8: return AM_MPEG2Level_Main;
    case 6: return AM_MPEG2Level_High1440;
    case 4: return AM_MPEG2Level_High;
    default: return 0;
    }
}

// Gathers the values common to all layouts, then picks the format block: MPEG1VIDEOINFO for
// MPEG-1, VIDEOINFOHEADER for raw and plain compressed video, MPEG2VIDEOINFO for whatever needs
// sequence header, aspect or interlace fields. It returns false without a picture size or when
// memory runs out, possibly with the type half filled; MediaTypeFromStream resets it then.
bool VideoMediaType(const AVStream& st, CMediaType* mt)
{
    const AVCodecParameters& p = *st.codecpar;
    if (p.width <= 0 || p.height <= 0)
        return false;
    const AVRational rate = StreamFrameRate(st);
    DWORD aspectX = 0, aspectY = 0;
    AspectRatio(st, &aspectX, &aspectY);
    const DWORD interlace = InterlaceFlags(p);
    const REFERENCE_TIME frameTime = FrameDuration(rate);
    // Clamping keeps a negative or very large bit rate from wrapping when it is narrowed to 32
    // bits.
    const DWORD bitRate = static_cast<DWORD>(std::clamp<int64_t>(p.bit_rate, 0, UINT32_MAX));
    const RECT rect{0, 0, p.width, p.height};
    const size_t extra = p.extradata_size > 0 ? static_cast<size_t>(p.extradata_size) : 0;

    // These three settings suit compressed video, with frames that depend on each other and vary
    // in size. The raw video branch overrides the last two.
    mt->SetType(&MEDIATYPE_Video);
    mt->SetTemporalCompression(1);
    mt->SetVariableSize();

    auto fillHeader2 = [&](VIDEOINFOHEADER2& h, DWORD compression, WORD bitCount) {
        h.rcSource = rect;
        h.rcTarget = rect;
        h.dwBitRate = bitRate;
        h.AvgTimePerFrame = frameTime;
        h.dwInterlaceFlags = interlace;
        h.dwPictAspectRatioX = aspectX;
        h.dwPictAspectRatioY = aspectY;
        h.bmiHeader = BitmapHeader(p, compression, bitCount, p.height);
    };
    // Builds the MPEG2VIDEOINFO block for MPEG-2 and also for any other codec that needs its extra
    // fields. The caller returns its result directly, so the subtype and format type are set here
    // too.
    auto mpeg2Info = [&](const GUID& subtype, DWORD compression) {
        // At least four bytes are reserved behind the fixed part because the struct declares one
        // header element, and the assignment below writes it even when there is no extradata.
        auto* info = AllocFormat<MPEG2VIDEOINFO>(mt, offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + std::max<size_t>(extra, 4));
        if (!info)
            return false;
        *info = MPEG2VIDEOINFO{};
        fillHeader2(info->hdr, compression, 24);
        info->cbSequenceHeader = static_cast<DWORD>(extra);
        // FFmpeg reports an unknown profile or level as a negative number, which becomes 0. For
        // MPEG-2 both values are then replaced by their DirectShow numbering.
        info->dwProfile = p.profile >= 0 ? static_cast<DWORD>(p.profile) : 0;
        info->dwLevel = p.level >= 0 ? static_cast<DWORD>(p.level) : 0;
        if (p.codec_id == AV_CODEC_ID_MPEG2VIDEO) {
            info->dwProfile = Mpeg2Profile(p.profile);
            info->dwLevel = Mpeg2Level(p.level);
        }
        // For configuration-record streams dwFlags holds the size in bytes of each NAL length
        // prefix. The record stores that size minus one in two bits: a byte of 0xFF gives 3, so
        // the prefix has 4 bytes. An HEVC record too short to contain byte 21 is taken to use 4.
        // For streams without a record the field stays 0.
        if ((p.codec_id == AV_CODEC_ID_H264 || p.codec_id == AV_CODEC_ID_HEVC) && extra > 4 && p.extradata[0] == 1)
            info->dwFlags = p.codec_id == AV_CODEC_ID_H264 ? (p.extradata[4] & 3) + 1u
                                                           : (extra > 21 ? (p.extradata[21] & 3) + 1u : 4u);
        // The copy has to come before the block is shortened, since info may no longer be valid
        // afterwards.
        if (extra)
            std::memcpy(reinterpret_cast<BYTE*>(info->dwSequenceHeader), p.extradata, extra);
        // The block ends with the sequence header, not with the padding of the struct.
        mt->ReallocFormatBuffer(static_cast<ULONG>(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + extra));
        mt->SetFormatType(&FORMAT_MPEG2Video);
        mt->SetSubtype(&subtype);
        return true;
    };

    switch (p.codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO: {
        auto* info = AllocFormat<MPEG1VIDEOINFO>(mt, offsetof(MPEG1VIDEOINFO, bSequenceHeader) + std::max<size_t>(extra, 1));
        if (!info)
            return false;
        *info = MPEG1VIDEOINFO{};
        info->hdr.rcSource = rect;
        info->hdr.rcTarget = rect;
        info->hdr.dwBitRate = bitRate;
        info->hdr.AvgTimePerFrame = frameTime;
        info->hdr.bmiHeader = BitmapHeader(p, 0, 24, p.height);
        info->cbSequenceHeader = static_cast<DWORD>(extra);
        if (extra)
            std::memcpy(info->bSequenceHeader, p.extradata, extra);
        // As in mpeg2Info, the block is cut to the real length of the sequence header, so the byte
        // reserved for an empty one does not look like data.
        mt->ReallocFormatBuffer(static_cast<ULONG>(offsetof(MPEG1VIDEOINFO, bSequenceHeader) + extra));
        mt->SetFormatType(&FORMAT_MPEGVideo);
        mt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
        return true;
    }
    case AV_CODEC_ID_MPEG2VIDEO:
        return mpeg2Info(MEDIASUBTYPE_MPEG2_VIDEO, 0);
    case AV_CODEC_ID_RAWVIDEO: {
        // A pixel format without a row in the table leaves the switch and is described further
        // down by its FOURCC or a private subtype.
        const RawFormat* raw = RawFormatOf(static_cast<AVPixelFormat>(p.format));
        if (!raw)
            break; // described as a compressed type below
        // Nine bytes are compared because the terminating zero is part of the marker. It sits at
        // the end of the extradata, so other data may come before it. VideoParametersFromType
        // writes the same nine bytes.
        const bool bottomUp = p.extradata_size >= 9 && std::memcmp(p.extradata + p.extradata_size - 9, "BottomUp", 9) == 0;
        const bool rgb = raw->compression == BI_RGB || raw->compression == BI_BITFIELDS;
        auto* vih = AllocFormat<VIDEOINFOHEADER>(mt, sizeof(VIDEOINFOHEADER));
        if (!vih)
            return false;
        *vih = VIDEOINFOHEADER{};
        vih->rcSource = rect;
        vih->rcTarget = rect;
        vih->dwBitRate = bitRate;
        vih->AvgTimePerFrame = frameTime;
        // In a bitmap header a positive height means the bottom row comes first. RGB frames
        // without the marker are top-down and so get a negative height, 480 becoming -480. YUV
        // layouts keep a positive height in either case.
        vih->bmiHeader = BitmapHeader(p, raw->compression, raw->bitCount, rgb && !bottomUp ? -p.height : p.height);
        // Replaces the estimate from BitmapHeader. BI_RGB rows are padded to four bytes: a row of
        // ten 24-bit pixels takes 32 bytes, not 30.
        vih->bmiHeader.biSizeImage = static_cast<DWORD>(
            av_image_get_buffer_size(raw->format, p.width, p.height, raw->compression == BI_RGB ? 4 : 1));
        mt->SetFormatType(&FORMAT_VideoInfo);
        mt->SetSubtype(raw->subtype);
        // Each raw frame stands alone and all have the same size, so the compressed defaults set
        // at the top are undone.
        mt->SetTemporalCompression(0);
        mt->SetSampleSize(vih->bmiHeader.biSizeImage);
        return true;
    }
    default:
        break;
    }

    // Everything not returned above ends here. A codec without a FOURCC keeps its id inside a
    // private subtype, so the reading side can still recover it.
    const DWORD fourcc = VideoFourCC(p);
    const GUID subtype = fourcc ? FourCCMap(fourcc) : PrivateCodecSubtype(p.codec_id);
    // Compares the display shape with the frame size by cross multiplication, which avoids
    // rounding. For 720x576 shown at 4:3, 4 * 576 = 2304 differs from 3 * 720 = 2160, so the
    // pixels are not square.
    const bool square = aspectX == 0 || int64_t(aspectX) * p.height == int64_t(aspectY) * p.width;
    // VIDEOINFOHEADER has no fields for aspect ratio or interlacing, and H.264 and HEVC need
    // dwFlags for the NAL length size, so these cases take the larger block.
    if (p.codec_id == AV_CODEC_ID_H264 || p.codec_id == AV_CODEC_ID_HEVC || !square || interlace)
        return mpeg2Info(subtype, fourcc);
    auto* vih = AllocFormat<VIDEOINFOHEADER>(mt, sizeof(VIDEOINFOHEADER) + extra);
    if (!vih)
        return false;
    *vih = VIDEOINFOHEADER{};
    vih->rcSource = rect;
    vih->rcTarget = rect;
    vih->dwBitRate = bitRate;
    vih->AvgTimePerFrame = frameTime;
    vih->bmiHeader = BitmapHeader(p, fourcc, 24, p.height);
    // The codec data follows the bitmap header directly, and biSize counts it in, so a reader that
    // has only the header can find its length.
    vih->bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra);
    if (extra)
        std::memcpy(reinterpret_cast<BYTE*>(vih + 1), p.extradata, extra);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetSubtype(&subtype);
    return true;
}

// Meant for the three MPEG audio ids only: the default stands for layer 2, so another codec would
// be labelled as layer 2 too.
WORD MpegLayerBit(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MP1:
        return ACM_MPEG_LAYER1;
    case AV_CODEC_ID_MP3:
        return ACM_MPEG_LAYER3;
    default:
        return ACM_MPEG_LAYER2;
    }
}

// Chooses between three format blocks: MPEG1WAVEFORMAT for MPEG audio, the Vorbis header, and
// WAVEFORMATEX with the codec data appended for the rest. mpegContainer matters only for MPEG
// audio. It returns false without channels or a sample rate, or when memory runs out.
bool AudioMediaType(const AVStream& st, bool mpegContainer, CMediaType* mt)
{
    const AVCodecParameters& p = *st.codecpar;
    const int channels = p.ch_layout.nb_channels;
    if (channels <= 0 || p.sample_rate <= 0)
        return false;
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetVariableSize();
    const size_t extra = p.extradata_size > 0 ? static_cast<size_t>(p.extradata_size) : 0;
    const DWORD avgBytes = static_cast<DWORD>(std::clamp<int64_t>(p.bit_rate / 8, 0, UINT32_MAX));

    const bool mpegAudio = p.codec_id == AV_CODEC_ID_MP1 || p.codec_id == AV_CODEC_ID_MP2 || p.codec_id == AV_CODEC_ID_MP3;
    // Layers 1 and 2 take this form from any container, MP3 only from an MPEG container. Other MP3
    // streams go on to the switch below and get the MP3 wave tag instead.
    if (mpegAudio && (mpegContainer || p.codec_id != AV_CODEC_ID_MP3)) {
        auto* wf = AllocFormat<MPEG1WAVEFORMAT>(mt, sizeof(MPEG1WAVEFORMAT));
        if (!wf)
            return false;
        *wf = MPEG1WAVEFORMAT{};
        wf->wfx.wFormatTag = WAVE_FORMAT_MPEG;
        wf->wfx.nChannels = static_cast<WORD>(channels);
        wf->wfx.nSamplesPerSec = static_cast<DWORD>(p.sample_rate);
        wf->wfx.nAvgBytesPerSec = avgBytes;
        // The data is treated as a plain byte stream, so a block is one byte.
        wf->wfx.nBlockAlign = 1;
        // cbSize counts only the bytes that follow the basic WAVEFORMATEX.
        wf->wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
        wf->fwHeadLayer = MpegLayerBit(p.codec_id);
        wf->dwHeadBitrate = static_cast<DWORD>(std::clamp<int64_t>(p.bit_rate, 0, UINT32_MAX));
        // Only the channel count is known here, so joint stereo and dual channel are not told
        // apart from stereo.
        wf->fwHeadMode = channels == 1 ? ACM_MPEG_SINGLECHANNEL : ACM_MPEG_STEREO;
        mt->SetFormatType(&FORMAT_WaveFormatEx);
        mt->SetSubtype(mpegContainer ? &MEDIASUBTYPE_MPEG1Payload : &MEDIASUBTYPE_MPEG1AudioPayload);
        return true;
    }

    if (p.codec_id == AV_CODEC_ID_VORBIS) {
        // channels (16 bit, padded), rate, minimum, average and maximum bit rate, quality.
        const size_t base = 24;
        BYTE* block = mt->AllocFormatBuffer(static_cast<ULONG>(base + extra));
        if (!block)
            return false;
        // Zeroing first covers the padding and the fields not written below: minimum and maximum
        // bit rate and quality.
        std::memset(block, 0, base);
        // The offsets 0, 4 and 12 are the ones AudioParametersFromType reads, so the two places
        // must change together.
        AV_WL16(block, static_cast<uint16_t>(channels));
        AV_WL32(block + 4, static_cast<uint32_t>(p.sample_rate));
        AV_WL32(block + 12, static_cast<uint32_t>(std::clamp<int64_t>(p.bit_rate, 0, UINT32_MAX)));
        if (extra)
            std::memcpy(block + base, p.extradata, extra);
        mt->SetFormatType(&FORMAT_VorbisFormat);
        mt->SetSubtype(&MEDIASUBTYPE_Vorbis);
        return true;
    }

    WORD tag = 0;
    GUID subtype;
    // These are the defaults for compressed audio; the PCM cases replace them with exact values. A
    // missing block size becomes 1, so nBlockAlign is not 0 in that case.
    WORD bits = static_cast<WORD>(p.bits_per_coded_sample);
    WORD blockAlign = static_cast<WORD>(p.block_align > 0 ? p.block_align : 1);
    DWORD bytesPerSecond = avgBytes;
    switch (p.codec_id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64LE: {
        const bool flt = p.codec_id == AV_CODEC_ID_PCM_F32LE || p.codec_id == AV_CODEC_ID_PCM_F64LE;
        tag = flt ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
        subtype = flt ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
        // The sample width comes from the codec id and not from the container's field. For 24-bit
        // stereo at 48000 Hz the block is 2 * 24 / 8 = 6 bytes and the rate 288000 bytes per
        // second.
        bits = static_cast<WORD>(av_get_bits_per_sample(p.codec_id));
        blockAlign = static_cast<WORD>(channels * bits / 8);
        bytesPerSecond = static_cast<DWORD>(p.sample_rate) * blockAlign;
        break;
    }
    case AV_CODEC_ID_MP3:
        tag = WAVE_FORMAT_MPEGLAYER3;
        subtype = MEDIASUBTYPE_MP3;
        break;
    case AV_CODEC_ID_AC3:
        tag = 0x2000;
        subtype = MEDIASUBTYPE_DOLBY_AC3;
        break;
    // There is no wave tag for this codec, so the tag stays 0 and the subtype alone identifies it.
    // An unknown sample width is taken as 16 bits.
    case AV_CODEC_ID_PCM_DVD:
        subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
        bits = static_cast<WORD>(p.bits_per_coded_sample > 0 ? p.bits_per_coded_sample : 16);
        break;
    default:
        tag = WaveTag(p);
        // A wave tag goes into the first field of the tag-based GUID family; without one the codec
        // id goes into the private family.
        subtype = tag ? FourCCMap(tag) : PrivateCodecSubtype(p.codec_id);
        break;
    }
    auto* wf = AllocFormat<WAVEFORMATEX>(mt, sizeof(WAVEFORMATEX) + extra);
    if (!wf)
        return false;
    *wf = WAVEFORMATEX{};
    wf->wFormatTag = tag;
    wf->nChannels = static_cast<WORD>(channels);
    wf->nSamplesPerSec = static_cast<DWORD>(p.sample_rate);
    wf->nAvgBytesPerSec = bytesPerSecond;
    wf->nBlockAlign = blockAlign;
    wf->wBitsPerSample = bits;
    // cbSize has only 16 bits, so a larger extradata size is capped at 65535 and not wrapped to a
    // small number.
    wf->cbSize = static_cast<WORD>(std::min<size_t>(extra, 0xFFFF));
    if (extra)
        std::memcpy(reinterpret_cast<BYTE*>(wf) + sizeof(WAVEFORMATEX), p.extradata, extra);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetSubtype(&subtype);
    // Uncompressed audio has a fixed unit, one sample for every channel, so the variable size set
    // at the top is replaced.
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT)
        mt->SetSampleSize(blockAlign);
    return true;
}

// Writes a fixed 520-byte header followed by the codec data. Every subtitle codec gets a private
// subtype, and the track name is left as zeros.
bool SubtitleMediaType(const AVStream& st, CMediaType* mt)
{
    const AVCodecParameters& p = *st.codecpar;
    // dwOffset (of the codec data), ISO language (4 bytes), track name (256 UTF-16 units).
    constexpr size_t kHeader = 4 + 4 + 512;
    const size_t extra = p.extradata_size > 0 ? static_cast<size_t>(p.extradata_size) : 0;
    BYTE* block = mt->AllocFormatBuffer(static_cast<ULONG>(kHeader + extra));
    if (!block)
        return false;
    std::memset(block, 0, kHeader);
    // The offset lets a reader find the codec data without knowing the header's size.
    AV_WL32(block, static_cast<uint32_t>(kHeader));
    // At most three characters are copied, so the fourth byte stays zero and ends the text:
    // "english" becomes "eng". Without a language entry all four bytes stay zero.
    if (const AVDictionaryEntry* lang = av_dict_get(st.metadata, "language", nullptr, 0))
        std::memcpy(block + 4, lang->value, std::min<size_t>(std::strlen(lang->value), 3));
    if (extra)
        std::memcpy(block + kHeader, p.extradata, extra);
    mt->SetType(&MEDIATYPE_Subtitle);
    const GUID subtype = PrivateCodecSubtype(p.codec_id);
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_SubtitleInfo);
    mt->SetVariableSize();
    return true;
}

// Replaces the extradata with a copy that the parameters own. The old buffer is released first, so
// empty, oversized (above 256 MiB) or unallocatable data leaves a null pointer with size 0.
void SetExtradata(AVCodecParameters* out, const BYTE* data, size_t size)
{
    av_freep(&out->extradata);
    out->extradata_size = 0;
    if (!data || size == 0 || size > (1u << 28))
        return;
    // FFmpeg's bit readers may read past the end of the data, so zeroed padding is added. It is
    // not counted in extradata_size. The buffer must come from FFmpeg's allocator because FFmpeg
    // frees it.
    out->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!out->extradata)
        return;
    std::memcpy(out->extradata, data, size);
    out->extradata_size = static_cast<int>(size);
}

// Works in two steps: the format type locates the bitmap header and the bytes behind it, then the
// subtype decides the codec. Both pointers lead into the caller's format block; SetExtradata
// copies the bytes before returning. Nothing is written to out until size and codec are accepted.
bool VideoParametersFromType(const AM_MEDIA_TYPE& mt, AVCodecParameters* out)
{
    const BITMAPINFOHEADER* bmi = nullptr;
    const BYTE* extra = nullptr;
    size_t extraSize = 0;
    const BYTE* fmt = mt.pbFormat;
    // A missing block counts as size 0 and so fails each of the size tests below.
    const size_t size = fmt ? mt.cbFormat : 0;
    if (mt.formattype == FORMAT_VideoInfo && size >= sizeof(VIDEOINFOHEADER)) {
        bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(fmt)->bmiHeader;
        extra = fmt + sizeof(VIDEOINFOHEADER);
        extraSize = size - sizeof(VIDEOINFOHEADER);
    } else if (mt.formattype == FORMAT_VideoInfo2 && size >= sizeof(VIDEOINFOHEADER2)) {
        bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(fmt)->bmiHeader;
        extra = fmt + sizeof(VIDEOINFOHEADER2);
        extraSize = size - sizeof(VIDEOINFOHEADER2);
    } else if (mt.formattype == FORMAT_MPEGVideo && size >= offsetof(MPEG1VIDEOINFO, bSequenceHeader)) {
        const auto* info = reinterpret_cast<const MPEG1VIDEOINFO*>(fmt);
        bmi = &info->hdr.bmiHeader;
        extra = fmt + offsetof(MPEG1VIDEOINFO, bSequenceHeader);
        // The stated header length is limited to what the block holds: 100 stated with 40 bytes
        // left gives 40. The MPEG-2 branch does the same.
        extraSize = std::min<size_t>(info->cbSequenceHeader, size - offsetof(MPEG1VIDEOINFO, bSequenceHeader));
    } else if (mt.formattype == FORMAT_MPEG2Video && size >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
        const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(fmt);
        bmi = &info->hdr.bmiHeader;
        extra = fmt + offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
        extraSize = std::min<size_t>(info->cbSequenceHeader, size - offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
    } else {
        return false;
    }
    // The height may be negative for top-down rows but not zero.
    if (bmi->biWidth <= 0 || bmi->biHeight == 0 || bmi->biWidth > 32768 || std::abs(bmi->biHeight) > 32768)
        return false;

    AVCodecID id = AV_CODEC_ID_NONE;
    AVPixelFormat pixel = AV_PIX_FMT_NONE;
    uint32_t tag = 0;
    bool bottomUp = false;
    // Known subtypes are tried first and the tag tables last. Raw formats have to come before the
    // table lookup because several of them are FOURCC subtypes as well.
    if (mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload) {
        id = AV_CODEC_ID_MPEG1VIDEO;
    } else if (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO) {
        id = AV_CODEC_ID_MPEG2VIDEO;
    } else if (const RawFormat* raw = RawFormatOf(mt.subtype)) {
        id = AV_CODEC_ID_RAWVIDEO;
        pixel = raw->format;
        // A YUV layout keeps its FOURCC: a muxer that writes tag 0 for raw video labels it
        // BI_RGB, and readers then take planar 4:2:0 for 12-bit RGB.
        const bool rgb = raw->compression == BI_RGB || raw->compression == BI_BITFIELDS;
        tag = rgb ? 0 : raw->compression;
        // Height gives the row direction only for RGB; a positive height on a YUV layout says
        // nothing about flipping.
        bottomUp = rgb && bmi->biHeight > 0;
        // Bytes behind a raw video header, such as colour masks, are not codec data.
        extraSize = 0;
    } else if (IsPrivateCodecSubtype(mt.subtype)) {
        id = static_cast<AVCodecID>(mt.subtype.Data1);
    } else {
        const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
        // A subtype outside the tag-based family carries no code of its own, so the bitmap
        // header's compression field is used.
        tag = IsFourCCSubtype(mt.subtype) ? mt.subtype.Data1 : bmi->biCompression;
        id = av_codec_get_id(tags, tag);
        // Second chance: the subtype's code may be unknown while the header names the codec under
        // another one.
        if (id == AV_CODEC_ID_NONE && bmi->biCompression)
            id = av_codec_get_id(tags, bmi->biCompression);
        if (id == AV_CODEC_ID_NONE) {
            // Last resort for codes the RIFF table did not resolve. AVC1, HVC1 and THEO must stay
            // listed here, since VideoFourCC hands them out.
            switch (tag) {
            case MakeFourCC('A', 'V', 'C', '1'):
            case MakeFourCC('a', 'v', 'c', '1'):
                id = AV_CODEC_ID_H264;
                break;
            case MakeFourCC('H', 'V', 'C', '1'):
            case MakeFourCC('h', 'v', 'c', '1'):
                id = AV_CODEC_ID_HEVC;
                break;
            case MakeFourCC('T', 'H', 'E', 'O'):
                id = AV_CODEC_ID_THEORA;
                break;
            default:
                break;
            }
        }
    }
    if (id == AV_CODEC_ID_NONE)
        return false;
    out->codec_type = AVMEDIA_TYPE_VIDEO;
    out->codec_id = id;
    out->codec_tag = tag;
    out->width = bmi->biWidth;
    out->height = std::abs(bmi->biHeight);
    // Stays AV_PIX_FMT_NONE for compressed video, where the type does not tell the pixel format.
    out->format = pixel;
    out->bits_per_coded_sample = bmi->biBitCount;
    // FFmpeg marks bottom-up raw video with this text in the extradata. The length 9 includes the
    // terminating zero, which VideoMediaType compares as well.
    if (bottomUp)
        SetExtradata(out, reinterpret_cast<const BYTE*>("BottomUp"), 9);
    else
        SetExtradata(out, extra, extraSize);
    return true;
}

// The MPEG subtypes don't say which layer is meant, so the layer bits of the format block decide.
// Layer 3 is tested first in case several bits are set. Layer 2 is the answer when the block is
// absent, too short or of another tag.
AVCodecID MpegAudioCodec(const AM_MEDIA_TYPE& mt)
{
    if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat && mt.cbFormat >= sizeof(MPEG1WAVEFORMAT)) {
        const auto* wf = reinterpret_cast<const MPEG1WAVEFORMAT*>(mt.pbFormat);
        if (wf->wfx.wFormatTag == WAVE_FORMAT_MPEG) {
            if (wf->fwHeadLayer & ACM_MPEG_LAYER3)
                return AV_CODEC_ID_MP3;
            if (wf->fwHeadLayer & ACM_MPEG_LAYER1)
                return AV_CODEC_ID_MP1;
        }
    }
    return AV_CODEC_ID_MP2;
}

// Reads the numbers from a wave or Vorbis format block, then picks the codec by subtype and,
// failing that, by wave tag. Like its video counterpart it leaves out untouched until everything
// is accepted.
bool AudioParametersFromType(const AM_MEDIA_TYPE& mt, AVCodecParameters* out)
{
    const BYTE* fmt = mt.pbFormat;
    const size_t size = fmt ? mt.cbFormat : 0;
    int channels = 0, rate = 0, bits = 0, blockAlign = 0;
    int64_t bitRate = 0;
    WORD tag = 0;
    const BYTE* extra = nullptr;
    size_t extraSize = 0;
    if (mt.formattype == FORMAT_WaveFormatEx && size >= sizeof(WAVEFORMATEX)) {
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(fmt);
        tag = wf->wFormatTag;
        channels = wf->nChannels;
        rate = static_cast<int>(wf->nSamplesPerSec);
        bits = wf->wBitsPerSample;
        blockAlign = wf->nBlockAlign;
        // Widened before the multiplication, since bytes per second times 8 can exceed 32 bits.
        bitRate = int64_t(wf->nAvgBytesPerSec) * 8;
        extra = fmt + sizeof(WAVEFORMATEX);
        // cbSize is limited to the bytes really present after the structure.
        extraSize = std::min<size_t>(wf->cbSize, size - sizeof(WAVEFORMATEX));
    } else if (mt.formattype == FORMAT_VorbisFormat && size >= 24) {
        // Reads the layout AudioMediaType writes: channels at 0, rate at 4, average bit rate at
        // 12, codec data from 24 on.
        channels = AV_RL16(fmt);
        rate = static_cast<int>(AV_RL32(fmt + 4));
        bitRate = AV_RL32(fmt + 12);
        extra = fmt + 24;
        extraSize = size - 24;
    } else {
        return false;
    }
    // A sample rate too large for int turns negative in the casts above and is refused here.
    if (channels <= 0 || channels > 64 || rate <= 0 || rate > 1000000)
        return false;

    AVCodecID id = AV_CODEC_ID_NONE;
    if (mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload ||
        mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload || mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO) {
        id = MpegAudioCodec(mt);
        // The bytes behind the basic structure are the rest of the MPEG wave header, already used
        // for the layer. Passed on as extradata they would be mistaken for codec data.
        extraSize = 0;
    } else if (mt.subtype == MEDIASUBTYPE_MP3) {
        id = AV_CODEC_ID_MP3;
        extraSize = 0;
    } else if (mt.subtype == MEDIASUBTYPE_DOLBY_AC3) {
        id = AV_CODEC_ID_AC3;
    } else if (mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
        id = AV_CODEC_ID_PCM_DVD;
    } else if (mt.subtype == MEDIASUBTYPE_Vorbis) {
        id = AV_CODEC_ID_VORBIS;
    } else if (IsPrivateCodecSubtype(mt.subtype)) {
        id = static_cast<AVCodecID>(mt.subtype.Data1);
    } else if (tag == WAVE_FORMAT_PCM || mt.subtype == MEDIASUBTYPE_PCM) {
        // Eight-bit PCM is unsigned, wider samples are signed and little-endian. Any other width,
        // 20 bits for instance, gives no codec and the type is refused.
        id = bits == 8 ? AV_CODEC_ID_PCM_U8 : bits == 16 ? AV_CODEC_ID_PCM_S16LE
           : bits == 24 ? AV_CODEC_ID_PCM_S24LE : bits == 32 ? AV_CODEC_ID_PCM_S32LE : AV_CODEC_ID_NONE;
        extraSize = 0;
    } else if (tag == WAVE_FORMAT_IEEE_FLOAT || mt.subtype == MEDIASUBTYPE_IEEE_FLOAT) {
        id = bits == 32 ? AV_CODEC_ID_PCM_F32LE : bits == 64 ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_NONE;
        extraSize = 0;
    } else {
        const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
        // Takes the code from the subtype when it belongs to the tag-based family, otherwise the
        // wave tag of the format block.
        const unsigned code = IsFourCCSubtype(mt.subtype) ? mt.subtype.Data1 : tag;
        id = av_codec_get_id(tags, code);
    }
    if (id == AV_CODEC_ID_NONE)
        return false;
    out->codec_type = AVMEDIA_TYPE_AUDIO;
    out->codec_id = id;
    out->codec_tag = tag;
    out->sample_rate = rate;
    // A layout may own memory, so the old one is released before it is replaced. The type gives
    // only a channel count, so FFmpeg's usual layout for that count is assumed, 5.1 for six
    // channels.
    av_channel_layout_uninit(&out->ch_layout);
    av_channel_layout_default(&out->ch_layout, channels);
    out->bits_per_coded_sample = bits;
    out->block_align = blockAlign;
    out->bit_rate = bitRate;
    SetExtradata(out, extra, extraSize);
    return true;
}

} // namespace

// Fills mt from a stream and returns true only when both the format and the attached parameters
// are in place. Data, attachment and other stream kinds are refused.
bool MediaTypeFromStream(const AVStream& stream, bool mpegContainer, CMediaType* mt)
{
    if (!mt || !stream.codecpar || stream.codecpar->codec_id == AV_CODEC_ID_NONE)
        return false;
    mt->InitMediaType();
    bool ok = false;
    switch (stream.codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        ok = VideoMediaType(stream, mt);
        break;
    case AVMEDIA_TYPE_AUDIO:
        ok = AudioMediaType(stream, mpegContainer, mt);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        ok = SubtitleMediaType(stream, mt);
        break;
    default:
        break;
    }
    if (!ok) {
        // A builder can fail after it has set some fields; resetting keeps a half-described type
        // from reaching the caller.
        mt->InitMediaType();
        return false;
    }
    // Attached last, because it must not be lost to the reset above. It lets the reading side
    // recover details that the format block has no fields for.
    mt->pUnk = CreateCodecParametersHolder(stream.codecpar);
    return mt->pUnk != nullptr;
}

// The reverse of MediaTypeFromStream. Types from other sources carry no parameters and are rebuilt
// from their format block, which is possible for video and audio only; a subtitle type without
// carried parameters gives false.
bool CodecParametersFromMediaType(const AM_MEDIA_TYPE& mt, AVCodecParameters* out)
{
    if (!out)
        return false;
    // Goes first because the copy is complete, while a rebuild from the format block loses
    // details. A failed copy is reported as failure and does not fall back to the rebuild.
    if (const AVCodecParameters* carried = CarriedCodecParameters(mt))
        return avcodec_parameters_copy(out, carried) >= 0;
    if (mt.majortype == MEDIATYPE_Video)
        return VideoParametersFromType(mt, out);
    if (mt.majortype == MEDIATYPE_Audio)
        return AudioParametersFromType(mt, out);
    return false;
}

// swapUV may be null. When given it is always written, and it is false for an unknown subtype.
AVPixelFormat PixelFormatOfSubtype(const GUID& subtype, bool* swapUV)
{
    const RawFormat* raw = RawFormatOf(subtype);
    if (swapUV)
        *swapUV = raw && raw->swapUV;
    return raw ? raw->format : AV_PIX_FMT_NONE;
}

// Holds only for layouts in the table (and I420); other uncompressed subtypes count as compressed
// here.
bool IsUncompressedVideo(const GUID& subtype)
{
    return RawFormatOf(subtype) != nullptr;
}

// Returns 0 for a subtype that is not in the table.
WORD BitCountOfSubtype(const GUID& subtype)
{
    const RawFormat* raw = RawFormatOf(subtype);
    return raw ? raw->bitCount : 0;
}

// The time of one frame in 100 ns units: 25 frames per second give 400000, and 30000/1001 gives
// 333667 after rounding to the nearest unit. An unknown rate gives 0 and so avoids a division by
// zero.
REFERENCE_TIME FrameDuration(AVRational frameRate)
{
    if (frameRate.num <= 0 || frameRate.den <= 0)
        return 0;
    return av_rescale(UNITS, frameRate.den, frameRate.num);
}

// Reads from the lowest byte up, the order MakeFourCC writes: 0x31435641 gives "AVC1". Unprintable
// bytes keep the dot the string was filled with, so the text always has four characters.
std::string FourCCText(DWORD fourcc)
{
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c <= 0x7E)
            text[static_cast<size_t>(i)] = c;
    }
    return text;
}

} // namespace platform::dshow::ffmpeg
