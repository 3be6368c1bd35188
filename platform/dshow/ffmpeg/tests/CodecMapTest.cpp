// Media types built from codec parameters and read back, and the file source's sniffing.
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/FileSniffer.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform::dshow;
using namespace platform::dshow::ffmpeg;

// Checks the mapping between FFmpeg codec parameters and DirectShow media types in both
// directions, and the guess of a container from a file's leading bytes. A table row is written
// into a real AVStream, turned into a media type and compared with the expected GUIDs and format
// block. The type is then copied without its carried parameters and turned back into codec
// parameters, so the second half rests on the format block alone. Further tests cover streams that
// must give no type, format blocks that are too short, and byte patterns for the sniffer.
struct StreamSpec {
    const char* what;
    AVMediaType type;
    AVCodecID codec;
    uint32_t tag;
    int width, height;      // video
    AVRational sar;         // video
    AVFieldOrder field;     // video
    int format;             // raw video pixel format
    int channels, rate;     // audio
    std::vector<uint8_t> extradata;
    // Handed to MediaTypeFromStream by the round-trip test; the test of undescribable streams
    // passes false itself and ignores this field.
    bool mpegContainer;
};

// The trailing members may be left out of a row. A zero waveTag also switches off the WAVEFORMATEX
// checks, which the Vorbis row needs because its format block is a different structure.
struct Expected {
    GUID major;
    GUID subtype;
    GUID format;
    DWORD aspectX = 0, aspectY = 0; // VIDEOINFOHEADER2 part; 0: not present/checked
    bool interlaced = false;
    WORD waveTag = 0;
    // Non-zero means that the format block is an MPEG1WAVEFORMAT, so fwHeadLayer is compared in
    // place of cbSize.
    WORD layer = 0;
};

struct Case {
    StreamSpec stream;
    Expected expected;
};

const std::vector<uint8_t> kAvcC = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
const std::vector<uint8_t> kAacConfig = {0x12, 0x10};

// The aspect ratios are picture ratios, worked out from size times pixel aspect: 720x576 at 16:15
// gives 11520:8640, which is 4:3, and at 64:45 gives 46080:25920, which is 16:9. The two MPEG-4
// rows differ in more than the tag: square pixels fit a plain VIDEOINFOHEADER, while the
// anamorphic row expects the MPEG2VIDEOINFO block, which has room for the aspect.
const Case kCases[] = {
    {{"interlaced PAL MPEG-2", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO, 0, 720, 576, {16, 15}, AV_FIELD_TT, -1, 0, 0, {}, true},
     {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 4, 3, true}},
    {{"MPEG-1", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG1VIDEO, 0, 352, 288, {1, 1}, AV_FIELD_PROGRESSIVE, -1, 0, 0, {0, 0, 1, 0xB3}, true},
     {MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo}},
    {{"H.264 with avcC", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0, 640, 360, {1, 1}, AV_FIELD_PROGRESSIVE, -1, 0, 0, kAvcC, false},
     {MEDIATYPE_Video, FourCCMap(0x31435641), FORMAT_MPEG2Video, 16, 9}},
    {{"MPEG-4 tagged XVID", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, 0x44495658, 320, 240, {1, 1}, AV_FIELD_UNKNOWN, -1, 0, 0, {0, 0, 1, 0xB0}, false},
     {MEDIATYPE_Video, FourCCMap(0x44495658), FORMAT_VideoInfo}},
    {{"anamorphic MPEG-4", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, 0, 720, 576, {64, 45}, AV_FIELD_UNKNOWN, -1, 0, 0, {}, false},
     {MEDIATYPE_Video, FourCCMap(0x34504D46), FORMAT_MPEG2Video, 16, 9}},
    {{"raw BGR24", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RAWVIDEO, 0, 64, 48, {1, 1}, AV_FIELD_UNKNOWN, AV_PIX_FMT_BGR24, 0, 0, {}, false},
     {MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo}},
    {{"MPEG layer II in a program stream", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2, 0, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 2, 48000, {}, true},
     {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx, 0, 0, false, WAVE_FORMAT_MPEG, ACM_MPEG_LAYER2}},
    {{"MP3 in AVI", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3, 0x55, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 2, 44100, {}, false},
     {MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, 0, 0, false, WAVE_FORMAT_MPEGLAYER3}},
    {{"AAC", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 2, 44100, kAacConfig, false},
     {MEDIATYPE_Audio, FourCCMap(0x00FF), FORMAT_WaveFormatEx, 0, 0, false, 0x00FF}},
    {{"16-bit PCM", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, 1, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 2, 44100, {}, false},
     {MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 0, 0, false, WAVE_FORMAT_PCM}},
    {{"Vorbis", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_VORBIS, 0, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 2, 44100, {2, 1, 1, 'v'}, false},
     {MEDIATYPE_Audio, MEDIASUBTYPE_Vorbis, FORMAT_VorbisFormat}},
    {{"AC-3", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3, 0, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 6, 48000, {}, true},
     {MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 0, 0, false, 0x2000}},
};

// Owns the format context, and through it the stream, its codec parameters and their extradata, so
// one call in the destructor frees them together. Don't copy it, as two owners would free the same
// context.
struct Stream {
    AVFormatContext* ctx = avformat_alloc_context();
    // Members are initialised in declaration order, so ctx has to stay above st.
    AVStream* st = avformat_new_stream(ctx, nullptr);
    ~Stream() { avformat_free_context(ctx); }
};

// Copies a row into a newly made stream. Fields that don't apply to the row's kind are copied too,
// as the zeros or -1 that the row holds.
void Fill(const StreamSpec& s, AVStream* st)
{
    AVCodecParameters* p = st->codecpar;
    p->codec_type = s.type;
    p->codec_id = s.codec;
    p->codec_tag = s.tag;
    p->width = s.width;
    p->height = s.height;
    p->sample_aspect_ratio = s.sar;
    p->field_order = s.field;
    p->format = s.format;
    p->sample_rate = s.rate;
    // Zero channels leaves the layout unset, which is right for video and is the very condition
    // that the "audio without channels" row tests.
    if (s.channels)
        av_channel_layout_default(&p->ch_layout, s.channels);
    // PCM has no codec header to give its sample size, so it is set here: 16 bits, and for two
    // channels a block of 2 * 2 = 4 bytes.
    if (s.codec == AV_CODEC_ID_PCM_S16LE) {
        p->bits_per_coded_sample = 16;
        p->block_align = s.channels * 2;
    }
    if (!s.extradata.empty()) {
        // The buffer must come from FFmpeg's allocator because the context frees it, and the
        // zeroed padding is what FFmpeg's readers require behind extradata. extradata_size leaves
        // the padding out.
        p->extradata = static_cast<uint8_t*>(av_mallocz(s.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(p->extradata, s.extradata.data(), s.extradata.size());
        p->extradata_size = static_cast<int>(s.extradata.size());
    }
    // 25 frames a second gives the 400000 that the test expects for AvgTimePerFrame: 10,000,000
    // units of 100 ns divided by 25.
    st->avg_frame_rate = {25, 1};
    st->time_base = {1, 90000};
}

TEST(CodecMap, StreamsBecomeMediaTypesThatReadBackToTheSameCodec)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stream.what);
        Stream s;
        Fill(c.stream, s.st);
        CMediaType mt;
        ASSERT_TRUE(MediaTypeFromStream(*s.st, c.stream.mpegContainer, &mt));
        EXPECT_EQ(mt.majortype, c.expected.major);
        EXPECT_EQ(mt.subtype, c.expected.subtype) << platform::com::GuidToString(mt.subtype);
        EXPECT_EQ(mt.formattype, c.expected.format);
        EXPECT_NE(mt.pUnk, nullptr) << "the exact parameters travel with the type";
        if (c.expected.major == MEDIATYPE_Video) {
            if (c.expected.format == FORMAT_MPEG2Video) {
                const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
                // The block must end right after the extradata, so its length is counted from the
                // offset of dwSequenceHeader and not from sizeof, which already includes one DWORD
                // of header. The 19 bytes of kAvcC must add exactly 19, and a row without
                // extradata adds nothing.
                EXPECT_EQ(mt.cbFormat, offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + c.stream.extradata.size());
                EXPECT_EQ(info->cbSequenceHeader, c.stream.extradata.size());
                EXPECT_EQ(info->hdr.dwPictAspectRatioX, c.expected.aspectX);
                EXPECT_EQ(info->hdr.dwPictAspectRatioY, c.expected.aspectY);
                EXPECT_EQ((info->hdr.dwInterlaceFlags & AMINTERLACE_IsInterlaced) != 0, c.expected.interlaced);
                EXPECT_EQ(info->hdr.AvgTimePerFrame, 400000);
                if (c.stream.codec == AV_CODEC_ID_H264) {
                    EXPECT_EQ(info->dwFlags, 4u); // four-byte NAL lengths
                }
            } else {
                const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
                EXPECT_EQ(vih->bmiHeader.biWidth, c.stream.width);
                // The sign of biHeight only tells the row order (positive is bottom-up for RGB),
                // so the size is compared without it.
                EXPECT_EQ(std::abs(vih->bmiHeader.biHeight), c.stream.height);
                EXPECT_EQ(vih->AvgTimePerFrame, 400000);
            }
        } else if (c.expected.waveTag) {
            const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
            EXPECT_EQ(wf->wFormatTag, c.expected.waveTag);
            EXPECT_EQ(wf->nChannels, c.stream.channels);
            EXPECT_EQ(wf->nSamplesPerSec, static_cast<DWORD>(c.stream.rate));
            // In an MPEG1WAVEFORMAT cbSize counts the structure's own extra fields, so it can't be
            // compared with the extradata. For the other tagged rows it must equal the extradata
            // length: 2 for AAC, 0 for MP3, PCM and AC-3.
            if (c.expected.layer)
                EXPECT_EQ(reinterpret_cast<const MPEG1WAVEFORMAT*>(mt.pbFormat)->fwHeadLayer, c.expected.layer);
            else
                EXPECT_EQ(wf->cbSize, c.stream.extradata.size());
        }

        // Read back without the carried parameters: what another source would send.
        CMediaType plain(mt);
        // The copy holds its own reference to the carried object. It is released by hand and the
        // pointer cleared, or the destructor would release it a second time; mt keeps its own
        // reference.
        plain.pUnk->Release();
        plain.pUnk = nullptr;
        AVCodecParameters* back = avcodec_parameters_alloc();
        ASSERT_TRUE(CodecParametersFromMediaType(plain, back));
        EXPECT_EQ(back->codec_id, c.stream.codec);
        if (c.expected.major == MEDIATYPE_Video) {
            EXPECT_EQ(back->width, c.stream.width);
            EXPECT_EQ(back->height, c.stream.height);
        } else {
            EXPECT_EQ(back->ch_layout.nb_channels, c.stream.channels);
            EXPECT_EQ(back->sample_rate, c.stream.rate);
        }
        // This compares the bytes of the MPEG-1, H.264, XVID, AAC and Vorbis rows. For Vorbis it
        // is the one check on what the format block contains, since the checks above stop at its
        // GUIDs.
        if (c.stream.codec != AV_CODEC_ID_RAWVIDEO && !c.stream.extradata.empty() && !c.expected.layer) {
            ASSERT_EQ(back->extradata_size, static_cast<int>(c.stream.extradata.size()));
            EXPECT_EQ(std::memcmp(back->extradata, c.stream.extradata.data(), c.stream.extradata.size()), 0);
        }
        avcodec_parameters_free(&back);
    }
}

TEST(CodecMap, StreamsThatCannotBeDescribedGiveNoType)
{
    // The first three rows lack one thing that a media type needs: a size, channels or a known
    // codec. The last is neither audio nor video.
    const StreamSpec kBad[] = {
        {"video without a size", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, 0, 0, 0, {1, 1}, AV_FIELD_UNKNOWN, -1, 0, 0, {}, false},
        {"audio without channels", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3, 0, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 0, 44100, {}, false},
        {"unknown codec", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE, 0, 320, 240, {1, 1}, AV_FIELD_UNKNOWN, -1, 0, 0, {}, false},
        {"data stream", AVMEDIA_TYPE_DATA, AV_CODEC_ID_BIN_DATA, 0, 0, 0, {0, 1}, AV_FIELD_UNKNOWN, -1, 0, 0, {}, false},
    };
    for (const auto& spec : kBad) {
        SCOPED_TRACE(spec.what);
        Stream s;
        Fill(spec, s.st);
        CMediaType mt;
        EXPECT_FALSE(MediaTypeFromStream(*s.st, false, &mt));
        // A refused stream must not leave a parameters object attached to the caller's type.
        EXPECT_EQ(mt.pUnk, nullptr);
    }
}

TEST(CodecMap, FormatBlocksShorterThanTheirRecordAreRefused)
{
    // A format block that claims more sequence header or extra bytes than it holds must not be
    // read past its end.
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    MPEG2VIDEOINFO info{};
    info.hdr.bmiHeader.biWidth = 720;
    info.hdr.bmiHeader.biHeight = 576;
    // Claims far more than the block holds. sizeof info includes the single DWORD of
    // dwSequenceHeader, so 4 bytes are really there and the conversion must succeed with just
    // those.
    info.cbSequenceHeader = 100000;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof info);
    AVCodecParameters* p = avcodec_parameters_alloc();
    ASSERT_TRUE(CodecParametersFromMediaType(mt, p));
    EXPECT_EQ(p->extradata_size, 4); // only what the block holds
    // 40 bytes end before bmiHeader, so not even the picture size can be read and the type must be
    // refused, not trimmed as above.
    mt.SetFormat(reinterpret_cast<const BYTE*>(&info), 40);
    EXPECT_FALSE(CodecParametersFromMediaType(mt, p));

    CMediaType audio;
    audio.SetType(&MEDIATYPE_Audio);
    audio.SetSubtype(&MEDIASUBTYPE_PCM);
    audio.SetFormatType(&FORMAT_WaveFormatEx);
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    // The rest of the header is filled in plausibly, so the refusal can be put down to the channel
    // count.
    wf.nChannels = 0;
    wf.nSamplesPerSec = 44100;
    wf.wBitsPerSample = 16;
    audio.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
    EXPECT_FALSE(CodecParametersFromMediaType(audio, p)) << "no channels";
    avcodec_parameters_free(&p);
}

// A subtype of GUID_NULL means that the sniffer must not recognise the bytes.
struct SniffCase {
    const char* what;
    std::vector<uint8_t> bytes;
    GUID subtype;
};

// The bytes of a literal, embedded zeros included.
template <size_t N> std::vector<uint8_t> Bytes(const char (&text)[N])
{
    // N counts the literal's closing zero, which is dropped: "FLV\x01\x05" has N = 6 and gives 5
    // bytes.
    return std::vector<uint8_t>(text, text + N - 1);
}

// Two MPEG-1 layer III frames of 128 kbit/s at 44.1 kHz (417 bytes each).
std::vector<uint8_t> Mp3Frames(size_t offset)
{
    // Room for two whole frames and the four header bytes of a third. With offset 0 that is 838
    // bytes, with headers at 0, 417 and 834, so a reader that hops by frame length finds a header
    // after both frames.
    std::vector<uint8_t> b(offset + 2 * 417 + 4, 0);
    for (size_t at : {offset, offset + 417, offset + 834}) {
        b[at] = 0xFF;
        b[at + 1] = 0xFB;
        b[at + 2] = 0x90;
        b[at + 3] = 0x00;
    }
    return b;
}

TEST(FileSniffer, LeadingBytesNameTheContainer)
{
    // The first frame starts at 30 because the tag written next takes a 10-byte header plus the
    // 0x14 = 20 bytes of body that its size field states.
    std::vector<uint8_t> id3 = Mp3Frames(30);
    std::memcpy(id3.data(), "ID3\x03\x00\x00\x00\x00\x00\x14", 10);
    std::vector<uint8_t> broken = Mp3Frames(0);
    // Spoils the header at 417 but leaves those at 0 and 834 intact; a single match at the start
    // must not be enough to call the data MPEG audio.
    broken[417 + 1] = 0x00; // no second frame where the first says it is
    // Some literals are split after their hex escapes because an escape takes in as many hex
    // digits as follow: joined up, "\x00" and "AVI " would read the A as part of the number.
    const SniffCase kCases[] = {
        {"MPEG-1 pack", {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1}, MEDIASUBTYPE_MPEG1System},
        {"MPEG-2 pack", {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1}, MEDIASUBTYPE_MPEG2_PROGRAM},
        {"MPEG video sequence", {0, 0, 1, 0xB3, 0x16, 0x01, 0x20}, MEDIASUBTYPE_MPEG1Video},
        {"AVI", Bytes("RIFF\x10\x00\x00\x00" "AVI LIST"), MEDIASUBTYPE_Avi},
        {"WAV", Bytes("RIFF\x10\x00\x00\x00" "WAVEfmt "), MEDIASUBTYPE_WAVE},
        {"Video CD", Bytes("RIFF\x10\x00\x00\x00" "CDXAfmt "), MEDIASUBTYPE_MPEG1VideoCD},
        {"other RIFF", Bytes("RIFF\x10\x00\x00\x00" "RMIDdata"), GUID_NULL},
        {"ASF", {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}, MEDIASUBTYPE_Asf},
        {"Matroska", {0x1A, 0x45, 0xDF, 0xA3, 0x9F}, MEDIASUBTYPE_Matroska},
        {"Ogg", Bytes("OggS\x00\x02"), MEDIASUBTYPE_Ogg},
        {"FLV", Bytes("FLV\x01\x05"), MEDIASUBTYPE_FLV},
        {"DV", {0x1F, 0x07, 0x00, 0x3F, 0x00}, MEDIASUBTYPE_DVStream},
        {"MP3 after ID3", id3, MEDIASUBTYPE_MPEG1Audio},
        {"bare MP3 frames", Mp3Frames(0), MEDIASUBTYPE_MPEG1Audio},
        {"one frame header and garbage", broken, GUID_NULL},
        {"ADTS AAC", {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, GUID_NULL},
        {"QuickTime", Bytes("\x00\x00\x00\x20" "ftypqt  "), MEDIASUBTYPE_QuickTimeStream},
        {"RealMedia", Bytes(".RMF\x00\x00\x00\x12"), MEDIASUBTYPE_RealMediaStream},
        {"text", Bytes("hello world"), GUID_NULL},
        {"too short", {0, 0}, GUID_NULL},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SniffSubtype(c.bytes.data(), c.bytes.size()), c.subtype);
    }
    // Recognising a container and having the splitter open it are separate questions: ASF and
    // QuickTime are named by the sniffer above yet must be turned down here.
    EXPECT_TRUE(IsSplitterSubtype(MEDIASUBTYPE_Avi));
    EXPECT_FALSE(IsSplitterSubtype(MEDIASUBTYPE_Asf)); // the ASF reader opens those
    EXPECT_FALSE(IsSplitterSubtype(MEDIASUBTYPE_QuickTimeStream));
    EXPECT_FALSE(IsSplitterSubtype(GUID_NULL));
}

} // namespace
