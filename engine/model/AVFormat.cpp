/*
 * Answers what a container format can carry, which encoder settings it starts from, which audio
 * settings it allows and how much overhead it adds, mainly through switches on the format id. The
 * constructor settles the support words and the option flag once; the other answers are worked out
 * at each call, and the two overhead figures also depend on the engine id. A default codec, once
 * set or selected, supplies the codec id in the default video and audio descriptions. An id that a
 * switch does not name gets that switch's default branch, so a new format id needs a look at each
 * of them.
 */
#include "engine/model/AVFormat.h"

#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"

namespace bnx {

namespace {

// Both bits together, 1 | 2 = 3; testing for the carried bit alone still succeeds.
constexpr int32_t MAIN_AND_CARRIED = STREAM_SUPPORT_MAIN | STREAM_SUPPORT_CARRIED;

// Each table needs this row last, since a walk over the rows has only the sample rate of -1 to
// stop at.
constexpr AudioConstraint kEndOfTable = {-1, ANY_U16, -1, ANY_U16, -1, ANY_U16, ANY_U16};

const AudioConstraint kVcdAudio[] = {
    {44100, ANY_U16, 224000, ANY_U16, -1, ANY_U16, 0},
    kEndOfTable,
};
const AudioConstraint kSvcdAudio[] = {
    {44100, ANY_U16, -1, ANY_U16, -1, ANY_U16, 0},
    kEndOfTable,
};
// The default DVD audio further down uses 44100 and 2 channels, which the second row covers.
const AudioConstraint kDvdAudio[] = {
    {48000, 2, -1, ANY_U16, -1, ANY_U16, 0},
    {44100, 2, -1, ANY_U16, -1, ANY_U16, 0},
    kEndOfTable,
};
const AudioConstraint kPlayYanAsfAudio[] = {
    {8000, 1, 32000, 16, -1, ANY_U16, 0},
    kEndOfTable,
};

// The MPEG rows of the default video table share everything but these.
struct MpegVideoDefaults {
    int32_t width, height, bitRate, optionValue, interlaceMode;   // interlace -1: unchanged
};

void ApplyMpegVideoDefaults(CExtVideoInfo& info, const MpegVideoDefaults& d)
{
    info.m_iWidth = d.width;
    info.m_iHeight = d.height;
    // 30000 / 1001 is about 29.97 frames per second; rate and scale are kept as a fraction so that
    // no rounding creeps in.
    info.m_iRate = 30000;
    info.m_iScale = 1001;
    info.m_iBitrate = d.bitRate;
    info.iTargetBitRate = d.bitRate;
    // At 29.97 frames per second, 15 frames last about half a second.
    info.gop_size = 15;
    info.iOptionValue = d.optionValue;
    info.iBFrames = 3;
    info.iMotionSearchRange = 0;
    info.iSceneDetection = 0;
    // With -1 the caller's interlace mode survives, as for MPEG-1 and VCD; 0 is a real value and
    // is written.
    if (d.interlaceMode >= 0)
        info.m_iInterlaceMode = d.interlaceMode;
}

void ApplyPlainVideoDefaults(CExtVideoInfo& info, int32_t width, int32_t height, int32_t rate, int32_t scale,
                             int32_t bitRate)
{
    info.m_iWidth = width;
    info.m_iHeight = height;
    info.m_iRate = rate;
    info.m_iScale = scale;
    info.m_iBitrate = bitRate;
    info.iTargetBitRate = bitRate;
    // 60 frames last 4 seconds at 15 frames per second and about 2 seconds at 30000 / 1001.
    info.gop_size = 60;
    info.m_iQuality = 100;
}

// Touches four fields only, so the codec id, maximum bit rate and rate mode keep what they had
// unless the caller sets them too.
void ApplyAudioDefaults(CExtAudioInfo& info, int32_t sampleRate, uint16_t channels, int32_t bitRate, uint16_t bits)
{
    info.iSampleRate = sampleRate;
    info.nChannels = channels;
    info.iBitRate = bitRate;
    info.nBitsPerSample = bits;
}

} // namespace

CAVFormat::CAVFormat(int32_t engineId, int32_t formatId, bool input)
    : m_iEngineID(engineId), m_bInput(input ? 1 : 0), m_iFormatID(formatId)
{
    // These start values describe a container with video as its main stream and audio alongside;
    // the cases below change only what differs.
    int32_t video = MAIN_AND_CARRIED;
    int32_t audio = STREAM_SUPPORT_CARRIED;
    int32_t text = 0;
    switch (formatId) {
    case FORMAT_ID_MP2:
    case FORMAT_ID_MP3:
    case FORMAT_ID_WMA:
    case FORMAT_ID_OGG_AUDIO:
    case FORMAT_ID_AAC:
    case FORMAT_ID_MPEG2_AUDIO:
        // Audio-only formats: audio becomes the main type, and a video stream counts as not
        // carried.
        video = 0;
        audio = MAIN_AND_CARRIED;
        break;
    case FORMAT_ID_MPEG2_VIDEO:
        // Video keeps its start value of 3, so this format carries video alone.
        audio = 0;
        break;
    case FORMAT_ID_MP4:
    case FORMAT_ID_AVI:
    case FORMAT_ID_OGM:
    case FORMAT_ID_FLV:
        // Video is carried but loses the main bit, so for these ids neither video nor audio is
        // marked as the main type.
        video = STREAM_SUPPORT_CARRIED;
        break;
    case FORMAT_ID_MATROSKA:
        video = STREAM_SUPPORT_CARRIED;
        m_bOptionFlag = 1;
        break;
    case FORMAT_ID_3GPP:
    case FORMAT_ID_3GPP2:
    case FORMAT_ID_3GPP_MOBILE:
    case FORMAT_ID_3GPP2_EZMOVIE:
    case FORMAT_ID_AMC:
    case FORMAT_ID_MOV:
        text = STREAM_SUPPORT_CARRIED;
        m_bOptionFlag = 1;
        break;
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
    case FORMAT_ID_DVD:
        m_bOptionFlag = 1;
        break;
    default:
        break;
    }
    // Stream types not set here keep the 0 of the member's initialiser and so read as not carried.
    m_aiStreamSupport[STREAM_TYPE_VIDEO] = video;
    m_aiStreamSupport[STREAM_TYPE_AUDIO] = audio;
    m_aiStreamSupport[STREAM_TYPE_3GPPTEXT] = text;
}

void CAVFormat::GetFormatName(std::string& name) const
{
    name = GetFormatIdName(m_iFormatID);
}

void CAVFormat::GetFileExtension(std::string& extension, int32_t /*videoCodecId*/) const
{
    extension = GetFileExtensionOfFormatId(m_iFormatID);
}

int32_t CAVFormat::GetStreamSupport(int32_t streamType) const
{
    // The type indexes a fixed array, so a value outside it must be turned away first; 0 means
    // neither carried nor main.
    if (streamType < 0 || streamType >= STREAM_TYPE_COUNT)
        return 0;
    return m_aiStreamSupport[streamType];
}

bool CAVFormat::SupportsStreamType(int32_t streamType) const
{
    return (GetStreamSupport(streamType) & STREAM_SUPPORT_CARRIED) != 0;
}

CVideoCodec* CAVFormat::FindVideoCodec(int32_t codecId) const
{
    for (CVideoCodec* codec : m_VideoCodecs)
        if (codec->GetCodecID() == codecId)
            return codec;
    return nullptr;
}

CAudioCodec* CAVFormat::FindAudioCodec(int32_t codecId) const
{
    for (CAudioCodec* codec : m_AudioCodecs)
        if (codec->GetCodecID() == codecId)
            return codec;
    return nullptr;
}

// Does not check that the codec is in this format's list, unlike the select calls, which search
// it; null removes the default.
int32_t CAVFormat::SetDefaultVideoCodec(CVideoCodec* codec)
{
    m_pDefaultVideoCodec = codec;
    return RC_OK;
}

int32_t CAVFormat::SetDefaultAudioCodec(CAudioCodec* codec)
{
    m_pDefaultAudioCodec = codec;
    return RC_OK;
}

int32_t CAVFormat::SelectDefaultVideoCodec(int32_t codecId)
{
    // Assigned before the test, so a failed selection also drops the default that was set earlier.
    m_pDefaultVideoCodec = FindVideoCodec(codecId);
    return m_pDefaultVideoCodec ? RC_OK : RC_NOT_AVAILABLE;
}

int32_t CAVFormat::SelectDefaultAudioCodec(int32_t codecId)
{
    m_pDefaultAudioCodec = FindAudioCodec(codecId);
    return m_pDefaultAudioCodec ? RC_OK : RC_NOT_AVAILABLE;
}

// Writes in layers: the codec id if a default codec exists, then the aspect ratio, then the values
// of the format. Start from a filled-in description, because fields without a default are left
// untouched.
void CAVFormat::GetDefaultVideoInfo(CExtVideoInfo& info) const
{
    if (m_pDefaultVideoCodec)
        info.m_iCodecID = m_pDefaultVideoCodec->GetCodecID();
    // Set ahead of the switch, so even a format without defaults of its own gets 4:3.
    info.m_dAspectRatio = 4.0 / 3.0;
    info.iAspectRatioCode = 1;

    switch (m_iFormatID) {
    case FORMAT_ID_MPEG1:
        ApplyMpegVideoDefaults(info, {352, 240, 1016000, 15, -1});
        break;
    case FORMAT_ID_MPEG2:
        ApplyMpegVideoDefaults(info, {720, 480, 6500000, 31, 0});
        break;
    case FORMAT_ID_VCD_NTSC:
    case FORMAT_ID_VCD_PAL:
        ApplyMpegVideoDefaults(info, {352, 240, 1150000, 15, -1});
        break;
    case FORMAT_ID_SVCD_NTSC:
    case FORMAT_ID_SVCD_PAL:
        ApplyMpegVideoDefaults(info, {480, 480, 2520000, 31, 2});
        break;
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
        ApplyMpegVideoDefaults(info, {720, 480, 4500000, 31, 2});
        break;
    case FORMAT_ID_SDVIDEO:
    case FORMAT_ID_PLAYYAN_ASF:
        ApplyPlainVideoDefaults(info, 176, 144, 15, 1, 352000);
        break;
    case FORMAT_ID_REALMEDIA:
        ApplyPlainVideoDefaults(info, 320, 240, 30000, 1001, 350000);
        break;
    case FORMAT_ID_AVI:
    case FORMAT_ID_MATROSKA:
    case FORMAT_ID_OGM:
    case FORMAT_ID_DIVX:
    case FORMAT_ID_FLV:
    case FORMAT_ID_DMF:
        ApplyPlainVideoDefaults(info, 640, 480, 30000, 1001, 700000);
        break;
    case FORMAT_ID_WMV:
        // Written out instead of using the plain helper, because the group length differs (3, not
        // 60), iEncoderQuality is set and iTargetBitRate is left alone.
        info.m_iWidth = 640;
        info.m_iHeight = 480;
        info.m_iRate = 30000;
        info.m_iScale = 1001;
        info.m_iBitrate = 2000000;
        info.gop_size = 3;
        info.iEncoderQuality = 100;
        info.m_iQuality = 100;
        break;
    default:
        return;   // no format defaults: the flags stay as they are
    }
    // Reached only from a case that filled in values, so the two flags tell that format defaults
    // were applied.
    info.iFormatDefault1 = 1;
    info.iFormatDefault2 = 1;
}

void CAVFormat::GetDefaultAudioInfo(CExtAudioInfo& info) const
{
    if (m_pDefaultAudioCodec)
        info.m_iCodecID = m_pDefaultAudioCodec->GetCodecID();

    switch (m_iFormatID) {
    case FORMAT_ID_MPEG1:
    case FORMAT_ID_VCD_NTSC:
    case FORMAT_ID_VCD_PAL:
    case FORMAT_ID_SVCD_NTSC:
    case FORMAT_ID_SVCD_PAL:
        ApplyAudioDefaults(info, 44100, 2, 224000, 16);
        break;
    case FORMAT_ID_MPEG2:
        ApplyAudioDefaults(info, 44100, 2, 128000, 16);
        break;
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
        ApplyAudioDefaults(info, 44100, 2, 192000, 16);
        break;
    case FORMAT_ID_MP3:
        ApplyAudioDefaults(info, 44100, 2, 128000, ANY_BITS_PER_SAMPLE);
        break;
    case FORMAT_ID_WMA:
    case FORMAT_ID_WMV:
        // The shared helper knows nothing of the maximum rate, mode and sample size, so these
        // follow it; the maximum lies 10000 above the 192000 bit rate.
        ApplyAudioDefaults(info, 48000, 2, 192000, 16);
        info.iMaxBitRate = 202000;
        info.iBitRateMode = 0;     // constant rate
        info.iSampleSize = 0;
        break;
    case FORMAT_ID_SDVIDEO:
    case FORMAT_ID_PLAYYAN_ASF:
        ApplyAudioDefaults(info, 8000, 1, 32000, ANY_BITS_PER_SAMPLE);
        break;
    case FORMAT_ID_REALMEDIA:
        ApplyAudioDefaults(info, 44100, 2, 44100, 16);
        break;
    case FORMAT_ID_AVI:
    case FORMAT_ID_MATROSKA:
    case FORMAT_ID_OGM:
    case FORMAT_ID_OGG_AUDIO:
    case FORMAT_ID_DIVX:
    case FORMAT_ID_FLV:
    case FORMAT_ID_DMF:
        ApplyAudioDefaults(info, 48000, 2, 128000, 16);
        break;
    default:
        break;
    }
}

std::unique_ptr<CParamSet> CAVFormat::CreateParamSet() const
{
    switch (m_iFormatID) {
    case FORMAT_ID_MP3:
        return std::make_unique<CMP3ParamSet>();
    case FORMAT_ID_SDVIDEO:
    case FORMAT_ID_PLAYYAN_ASF:
        // Two format ids share this class, so the id is passed on to tell them apart.
        return std::make_unique<CSDVideoParamSet>(m_iFormatID);
    case FORMAT_ID_AVI:
    case FORMAT_ID_DIVX:
    case FORMAT_ID_FLV:
    case FORMAT_ID_DMF:
        return std::make_unique<CAVIParamSet>();
    case FORMAT_ID_PSP:
        return std::make_unique<CPSPParamSet>();
    default:
        return nullptr;
    }
}

const AudioConstraint* CAVFormat::GetAudioConstraints(int32_t /*videoCodecId*/) const
{
    switch (m_iFormatID) {
    case FORMAT_ID_VCD_NTSC:
    case FORMAT_ID_VCD_PAL:
        // The returned row pointer refers to a constant table at file scope, so callers may keep
        // it but must not free it.
        return kVcdAudio;
    case FORMAT_ID_SVCD_NTSC:
    case FORMAT_ID_SVCD_PAL:
        return kSvcdAudio;
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
        return kDvdAudio;
    case FORMAT_ID_PLAYYAN_ASF:
        return kPlayYanAsfAudio;
    default:
        return nullptr;
    }
}

double CAVFormat::GetOverheadRatio() const
{
    switch (m_iFormatID) {
    case FORMAT_ID_MPEG1:
    case FORMAT_ID_MPEG2:
    case FORMAT_ID_VCD_NTSC:
    case FORMAT_ID_VCD_PAL:
    case FORMAT_ID_SVCD_NTSC:
    case FORMAT_ID_SVCD_PAL:
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
        // With 100,000,000 bytes of streams, 0.043 means 4,300,000 bytes of overhead; other
        // engines answer 0.0 for these ids.
        return m_iEngineID == ENGINE_ID_NECMPEG2 ? 0.043 : 0.0;
    case FORMAT_ID_MP4:
    case FORMAT_ID_3GPP:
    case FORMAT_ID_3GPP2:
    case FORMAT_ID_3GPP_MOBILE:
    case FORMAT_ID_3GPP2_EZMOVIE:
    case FORMAT_ID_AMC:
    case FORMAT_ID_PSP:
    case FORMAT_ID_IPOD:
    case FORMAT_ID_AAC:
        return m_iEngineID == ENGINE_ID_QUICKTIME ? 0.025 : 0.1;
    case FORMAT_ID_AVI:
    case FORMAT_ID_DIVX:
    case FORMAT_ID_FLV:
    case FORMAT_ID_DMF:
        return 0.045;
    default:
        return 0.0;
    }
}

int32_t CAVFormat::GetFixedOverhead() const
{
    // The byte counts below apply to the DirectShow engine alone; for the same MPEG ids the ratio
    // above is non-zero only for the NEC engine, so one format object never reports both.
    if (m_iEngineID != ENGINE_ID_DSHOW)
        return 0;
    switch (m_iFormatID) {
    case FORMAT_ID_MPEG1:
    case FORMAT_ID_VCD_NTSC:
    case FORMAT_ID_VCD_PAL:
        return 31600;
    case FORMAT_ID_MPEG2:
    case FORMAT_ID_SVCD_NTSC:
    case FORMAT_ID_SVCD_PAL:
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
        return 67600;
    default:
        return 0;
    }
}

} // namespace bnx
