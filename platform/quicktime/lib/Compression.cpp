// libqtml.so: image compression sessions on libavcodec, pictures converted by libswscale; sound
// compressors on libavcodec (samples converted by libswresample) and AMR narrowband on
// libopencore-amrnb, which libavcodec cannot encode.
#include "platform/quicktime/lib/Library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace qtml {

// The image codecs a session encodes, with the picture format each gets. H.264 goes through
// libx264 (libavcodec's own encoder list has no other).
struct ImageCodec {
    char fourcc[5];
    AVCodecID id;
    const char* encoder;   // by name, or null: libavcodec's encoder of the codec
    AVPixelFormat format;
    bool globalHeader;     // the configuration goes into the description, not the frames
    int quantizers;        // the finest quantizer's scale: 31 (MPEG family), 51 (H.264), 0 none
    bool lossless;         // can keep a picture whole
    // Takes a picture of its own format into pictures of its own while it is handed over, so the
    // caller's planes can go to it as they are: the MPEG family keeps a reference only to rows of
    // its own padded stride, which packed rows never have, and x264 copies every picture in.
    bool copiesInput;
};

struct ICMCompressionSessionRecord {
    ~ICMCompressionSessionRecord()
    {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_frame_free(&borrowed);
        av_packet_free(&packet);
        sws_freeContext(scaler);
    }
    ICMCompressionSessionOptions options;
    ICMEncodedFrameOutputCallback callback;
    const ImageCodec* kind = nullptr;
    TimeValue64 openedFor = 0;   // the picture duration the codec was opened for (0: none)
    bool started = false;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* borrowed = nullptr;   // the caller's planes, for a codec that copies its input
    bool copyInput = false;        // the codec was seen keeping a borrowed picture: copied since
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    AVPixelFormat scaledFrom = AV_PIX_FMT_NONE;   // the pictures the scaler takes
    // The display times and durations of the pictures handed in and not yet out (frames come
    // out in their order).
    std::deque<std::pair<TimeValue64, TimeValue64>> pending;
    int64_t lastPts = INT64_MIN;   // in the codec's time base
    bool failed = false;
};

struct SoundCompressorRecord {
    ~SoundCompressorRecord()
    {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        if (amr)
            Encoder_Interface_exit(amr);
    }
    SoundCompressorOptions options;
    SoundPacketOutputProc output;
    AVCodecContext* codec = nullptr;   // none for AMR
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwrContext* resampler = nullptr;
    void* amr = nullptr;
    Mode amrMode = MR122;
    int32_t bitRate = 0;               // what the codec was set to (0: unknown)
    int frameSize = 0;                 // sample frames handed to the codec at a time
    bool padLastFrame = false;         // the codec takes whole frames only
    std::vector<int16_t> held;   // interleaved samples not yet a whole codec frame
    int64_t nextPts = 0;
    bool failed = false;
    bool ended = false;
};

namespace lib {

namespace {

constexpr int64_t kMaxPictureBytes = int64_t{1} << 28;

constexpr ImageCodec kImageCodecs[] = {
    {"mp4v", AV_CODEC_ID_MPEG4, nullptr, AV_PIX_FMT_YUV420P, true, 31, false, true},
    {"avc1", AV_CODEC_ID_H264, "libx264", AV_PIX_FMT_YUV420P, true, 51, true, true},
    {"h263", AV_CODEC_ID_H263, nullptr, AV_PIX_FMT_YUV420P, false, 31, false, true},
    {"jpeg", AV_CODEC_ID_MJPEG, nullptr, AV_PIX_FMT_YUVJ420P, false, 31, false, false},
    {"png ", AV_CODEC_ID_PNG, nullptr, AV_PIX_FMT_RGB24, false, 0, true, false},
    {"raw ", AV_CODEC_ID_RAWVIDEO, nullptr, AV_PIX_FMT_RGB24, false, 0, true, false},
    {"SVQ1", AV_CODEC_ID_SVQ1, nullptr, AV_PIX_FMT_YUV410P, false, 0, false, false},
    {"rle ", AV_CODEC_ID_QTRLE, nullptr, AV_PIX_FMT_RGB24, false, 0, true, false},
    {"cvid", AV_CODEC_ID_CINEPAK, nullptr, AV_PIX_FMT_RGB24, false, 0, false, false},
};

const ImageCodec* ImageCodecEntry(OSType fourcc)
{
    for (const ImageCodec& c : kImageCodecs)
        if (FourCC(c.fourcc) == fourcc)
            return &c;
    return nullptr;
}

// The finest quantizer a quality lets the codec use (on its scale of `quantizers`): the lower
// the quality, the coarser the pictures may not get finer than. The high quality leaves the
// MPEG family its own finest default (2): a floor above it left an asked data rate unspent on
// pictures that are easy to code.
int QuantizerFloor(int32_t quality, int quantizers)
{
    struct Step {
        int32_t below;
        int mpeg, h264;
    };
    constexpr Step steps[] = {{codecLowQuality, 20, 36},
                              {codecNormalQuality, 10, 28},
                              {codecHighQuality, 5, 20},
                              {codecLosslessQuality, 2, 12}};
    for (const Step& s : steps)
        if (quality < s.below)
            return quantizers == 51 ? s.h264 : s.mpeg;
    return quantizers == 51 ? 0 : 1;
}

const ImageCodec* FindImageCodec(OSType fourcc, const AVCodec** encoder)
{
    for (const ImageCodec& c : kImageCodecs) {
        if (FourCC(c.fourcc) != fourcc)
            continue;
        const AVCodec* e = c.encoder ? avcodec_find_encoder_by_name(c.encoder) : avcodec_find_encoder(c.id);
        if (!e || e->id != c.id)
            return nullptr;
        if (encoder)
            *encoder = e;
        return &c;
    }
    return nullptr;
}

// Hands each packet `codec` has ready to `take`, which answers noErr to go on.
template <typename Take>
OSErr ReceivePackets(AVCodecContext* codec, AVPacket* packet, Take take)
{
    for (;;) {
        const int r = avcodec_receive_packet(codec, packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return noErr;
        if (r < 0)
            return codecErr;
        const OSErr err = take(*packet);
        av_packet_unref(packet);
        if (err != noErr)
            return err;
    }
}

// Hands every frame the codec has ready to the callback.
OSErr Drain(ICMCompressionSessionRecord& s)
{
    return ReceivePackets(s.codec, s.packet, [&s](const AVPacket& p) {
        TimeValue64 display = 0, duration = 0;
        if (!s.pending.empty()) {
            std::tie(display, duration) = s.pending.front();
            s.pending.pop_front();
        }
        const uint32_t flags = (p.flags & AV_PKT_FLAG_KEY) ? 0 : mediaSampleNotSync;
        return s.callback(p.data, p.size, display, duration, flags);
    });
}

// Opens (or opens again) the session's codec for pictures of `frameDuration` (0: not known).
OSErr OpenSessionCodec(ICMCompressionSessionRecord& s, TimeValue64 frameDuration)
{
    const AVCodec* encoder = nullptr;
    if (!FindImageCodec(s.options.codecType, &encoder))
        return cantFindHandler;
    avcodec_free_context(&s.codec);
    av_frame_free(&s.frame);
    if (!s.packet)
        s.packet = av_packet_alloc();
    s.codec = avcodec_alloc_context3(encoder);
    s.frame = av_frame_alloc();
    if (!s.codec || !s.frame || !s.packet)
        return memFullErr;
    const ICMCompressionSessionOptions& options = s.options;
    AVCodecContext* c = s.codec;
    c->width = options.width;
    c->height = options.height;
    c->pix_fmt = s.kind->format;
    c->time_base = AVRational{1, options.timeScale};
    // Rate control budgets the data rate per picture: without the pictures' rate it would take
    // each unit of the time scale for one.
    if (frameDuration > 0 && frameDuration <= INT32_MAX) {
        c->framerate = av_make_q(options.timeScale, static_cast<int>(frameDuration));
        // The MPEG family's rate control takes the pictures' rate from the time base alone: it
        // counts in pictures.
        if (s.kind->quantizers == 31)
            av_reduce(&c->time_base.num, &c->time_base.den, frameDuration, options.timeScale, INT32_MAX);
    }
    c->max_b_frames = 0;   // frames are never reordered
    // Slices on as many threads as the machine has: frame threads would hold pictures back,
    // and each picture's packet must come out as it goes in.
    c->thread_count = 0;
    c->thread_type = FF_THREAD_SLICE;
    if (s.kind->globalHeader)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->codec_tag = ToTag(options.codecType);
    if (s.kind->id == AV_CODEC_ID_RAWVIDEO)
        c->bits_per_coded_sample = 24;
    if (options.averageDataRate > 0)
        c->bit_rate = int64_t{options.averageDataRate} * 8;
    if (options.maxKeyFrameInterval > 0)
        c->gop_size = options.maxKeyFrameInterval;
    AVDictionary* settings = nullptr;
    if (s.kind->quantizers > 0) {
        const int floor = QuantizerFloor(options.quality, s.kind->quantizers);
        c->qmin = floor;
        // The MPEG family's rate control keeps to its own lowest lambda, which follows.
        if (s.kind->quantizers == 31)
            av_dict_set_int(&settings, "lmin", int64_t{floor} * FF_QP2LAMBDA, 0);
    }
    const int opened = avcodec_open2(c, encoder, &settings);
    av_dict_free(&settings);
    if (opened < 0)
        return codecErr;
    s.frame->format = c->pix_fmt;
    s.frame->width = c->width;
    s.frame->height = c->height;
    if (av_frame_get_buffer(s.frame, 0) < 0)
        return memFullErr;
    s.openedFor = frameDuration;
    return noErr;
}

// The scaler that converts pictures of `from` into the codec's, made for the first picture of
// that format.
OSErr ReadyScaler(ICMCompressionSessionRecord& s, AVPixelFormat from)
{
    if (s.scaler && s.scaledFrom == from)
        return noErr;
    sws_freeContext(s.scaler);
    s.scaledFrom = AV_PIX_FMT_NONE;
    // Slices on as many threads as the process may run on, as the read side converts.
    s.scaler = sws_alloc_context();
    if (!s.scaler)
        return memFullErr;
    const AVCodecContext* c = s.codec;
    av_opt_set_int(s.scaler, "srcw", c->width, 0);
    av_opt_set_int(s.scaler, "srch", c->height, 0);
    av_opt_set_int(s.scaler, "src_format", from, 0);
    av_opt_set_int(s.scaler, "dstw", c->width, 0);
    av_opt_set_int(s.scaler, "dsth", c->height, 0);
    av_opt_set_int(s.scaler, "dst_format", c->pix_fmt, 0);
    av_opt_set_int(s.scaler, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(s.scaler, "threads", std::clamp(av_cpu_count(), 1, 16), 0);
    if (sws_init_context(s.scaler, nullptr, nullptr) < 0) {
        sws_freeContext(s.scaler);
        s.scaler = nullptr;
        return memFullErr;
    }
    s.scaledFrom = from;
    return noErr;
}

// The libavcodec format of `picture` if its planes cover a picture of the session's size, else
// AV_PIX_FMT_NONE.
AVPixelFormat SourceFormat(const ICMCompressionSessionRecord& s, const ICMSourcePicture& picture)
{
    const int32_t width = s.options.width;
    if (picture.pixelFormat == k24RGBPixelFormat)
        return picture.planes[0] && picture.rowBytes[0] >= width * 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_NONE;
    if (picture.pixelFormat != kYUV420PixelFormat)
        return AV_PIX_FMT_NONE;
    const int32_t chroma = (width + 1) / 2;
    for (int i = 0; i < 3; ++i)
        if (!picture.planes[i] || picture.rowBytes[i] < (i == 0 ? width : chroma))
            return AV_PIX_FMT_NONE;
    return AV_PIX_FMT_YUV420P;
}

// Sends `frame` stamped with the picture's time (in the codec's base, rising) and hands on what
// the codec has ready.
OSErr SendPicture(ICMCompressionSessionRecord& s, AVFrame* frame, TimeValue64 displayTime, TimeValue64 duration)
{
    int64_t pts = av_rescale_q(displayTime, AVRational{1, s.options.timeScale}, s.codec->time_base);
    if (s.lastPts != INT64_MIN && pts <= s.lastPts)
        pts = s.lastPts + 1;
    s.lastPts = pts;
    frame->pts = pts;
    s.pending.emplace_back(displayTime, duration);
    if (avcodec_send_frame(s.codec, frame) < 0) {
        s.failed = true;
        return codecErr;
    }
    const OSErr err = Drain(s);
    if (err != noErr)
        s.failed = true;
    return err;
}

// The caller's planes straight to a codec that copies its input: no copy of ours. The frame's
// buffer reference frees nothing (the planes stay the caller's); one still held by the codec
// after the call would be read later, so a codec seen holding one gets copies from then on.
OSErr EncodeBorrowed(ICMCompressionSessionRecord& s, const ICMSourcePicture& picture, TimeValue64 displayTime,
                     TimeValue64 duration)
{
    if (!s.borrowed && !(s.borrowed = av_frame_alloc()))
        return memFullErr;
    AVFrame* f = s.borrowed;
    f->format = s.codec->pix_fmt;
    f->width = s.options.width;
    f->height = s.options.height;
    const int rows[3] = {s.options.height, (s.options.height + 1) / 2, (s.options.height + 1) / 2};
    for (int i = 0; i < 3; ++i) {
        f->data[i] = const_cast<uint8_t*>(picture.planes[i]);
        f->linesize[i] = picture.rowBytes[i];
    }
    f->buf[0] = av_buffer_create(f->data[0], static_cast<size_t>(picture.rowBytes[0]) * static_cast<size_t>(rows[0]),
                                 [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!f->buf[0]) {
        av_frame_unref(f);
        return memFullErr;
    }
    const OSErr err = SendPicture(s, f, displayTime, duration);
    if (av_buffer_get_ref_count(f->buf[0]) > 1)
        s.copyInput = true;
    av_frame_unref(f);
    return err;
}

OSErr ICMCompressionSessionCreate(const ICMCompressionSessionOptions& options, ICMEncodedFrameOutputCallback callback,
                                  ICMCompressionSession* session)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!session || !callback)
        return paramErr;
    *session = nullptr;
    if (options.width <= 0 || options.height <= 0 || options.timeScale <= 0 || options.averageDataRate < 0 ||
        options.maxKeyFrameInterval < 0 || int64_t{options.width} * options.height * 3 > kMaxPictureBytes ||
        options.quality < codecMinQuality || options.quality > codecLosslessQuality)
        return paramErr;
    const ImageCodec* kind = FindImageCodec(options.codecType, nullptr);
    if (!kind)
        return cantFindHandler;
    std::unique_ptr<ICMCompressionSessionRecord> s(new (std::nothrow) ICMCompressionSessionRecord);
    if (!s)
        return memFullErr;
    s->options = options;
    s->callback = std::move(callback);
    s->kind = kind;
    if (const OSErr err = OpenSessionCodec(*s, options.frameDuration); err != noErr)
        return err;
    *session = s.release();
    return noErr;
}

OSErr ICMCompressionSessionGetImageDescription(ICMCompressionSession s, ImageDescription* description)
{
    if (!s || !description)
        return paramErr;
    *description = ImageDescription{};
    description->cType = s->options.codecType;
    description->width = static_cast<int16_t>(s->options.width);
    description->height = static_cast<int16_t>(s->options.height);
    description->depth = 24;
    if (s->codec->extradata && s->codec->extradata_size > 0)
        description->extension.assign(s->codec->extradata, s->codec->extradata + s->codec->extradata_size);
    return noErr;
}

OSErr ICMCompressionSessionEncodeFrame(ICMCompressionSession s, const ICMSourcePicture& picture,
                                       TimeValue64 displayTime, TimeValue64 duration)
{
    if (!s || duration < 0)
        return paramErr;
    const AVPixelFormat from = SourceFormat(*s, picture);
    if (from == AV_PIX_FMT_NONE)
        return paramErr;
    if (s->failed)
        return codecErr;
    // The first picture tells the pictures' rate when the options did not.
    if (!s->started && s->openedFor <= 0 && duration > 0) {
        if (const OSErr err = OpenSessionCodec(*s, duration); err != noErr) {
            s->failed = true;
            return err;
        }
    }
    s->started = true;
    // Packed rows of the codec's own format go to a codec that copies its input as they are.
    const bool packed = picture.rowBytes[0] == s->options.width &&
                        (from != AV_PIX_FMT_YUV420P || (picture.rowBytes[1] == (s->options.width + 1) / 2 &&
                                                        picture.rowBytes[2] == picture.rowBytes[1]));
    if (from == s->codec->pix_fmt && s->kind->copiesInput && !s->copyInput && packed)
        return EncodeBorrowed(*s, picture, displayTime, duration);
    if (av_frame_make_writable(s->frame) < 0)
        return memFullErr;
    if (from == s->codec->pix_fmt) {
        // The codec's own pictures: copied into the frame the codec may keep, nothing converted.
        const uint8_t* planes[4] = {picture.planes[0], picture.planes[1], picture.planes[2], nullptr};
        const int rowBytes[4] = {picture.rowBytes[0], picture.rowBytes[1], picture.rowBytes[2], 0};
        av_image_copy(s->frame->data, s->frame->linesize, planes, rowBytes, from, s->options.width, s->options.height);
    } else {
        if (const OSErr err = ReadyScaler(*s, from); err != noErr) {
            s->failed = true;
            return err;
        }
        // The frame form of the call runs the slices on their threads. The picture stays the
        // caller's: buffer references that free nothing (a frame without them would be copied).
        AVFrame* source = av_frame_alloc();
        if (!source)
            return memFullErr;
        source->width = s->options.width;
        source->height = s->options.height;
        source->format = from;
        const int planes = from == AV_PIX_FMT_BGR24 ? 1 : 3;
        for (int i = 0; i < planes; ++i) {
            const int rows = i == 0 ? s->options.height : (s->options.height + 1) / 2;
            source->data[i] = const_cast<uint8_t*>(picture.planes[i]);
            source->linesize[i] = picture.rowBytes[i];
            source->buf[i] = av_buffer_create(source->data[i],
                                              static_cast<size_t>(picture.rowBytes[i]) * static_cast<size_t>(rows),
                                              [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
            if (!source->buf[i]) {
                av_frame_free(&source);
                return memFullErr;
            }
        }
        const int scaled = sws_scale_frame(s->scaler, s->frame, source);
        av_frame_free(&source);
        if (scaled < 0) {
            s->failed = true;
            return codecErr;
        }
    }
    return SendPicture(*s, s->frame, displayTime, duration);
}

OSErr ICMCompressionSessionCompleteFrames(ICMCompressionSession s)
{
    if (!s)
        return paramErr;
    if (s->failed)
        return codecErr;
    const int r = avcodec_send_frame(s->codec, nullptr);
    if (r < 0 && r != AVERROR_EOF)
        return codecErr;
    return Drain(*s);
}

void ICMCompressionSessionRelease(ICMCompressionSession s) { delete s; }

OSErr ICMCompressionSessionOptionsSetQuality(ICMCompressionSessionOptions* options, int32_t quality)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!options || quality < codecMinQuality || quality > codecLosslessQuality)
        return paramErr;
    if (quality == codecLosslessQuality) {
        const ImageCodec* kind = ImageCodecEntry(options->codecType);
        if (!kind || !kind->lossless)
            return paramErr;
    }
    options->quality = quality;
    return noErr;
}

// The sound codecs a compressor encodes (besides AMR narrowband).
struct SoundCodec {
    char fourcc[5];
    AVCodecID id;
    int16_t compressionID;   // 0: uncompressed, -1: fixed compression, -2: variable packets
};
constexpr SoundCodec kSoundCodecs[] = {
    {"mp4a", AV_CODEC_ID_AAC, -2},        {"twos", AV_CODEC_ID_PCM_S16BE, 0},     {"sowt", AV_CODEC_ID_PCM_S16LE, 0},
    {"in24", AV_CODEC_ID_PCM_S24BE, 0},   {"in32", AV_CODEC_ID_PCM_S32BE, 0},     {"fl32", AV_CODEC_ID_PCM_F32BE, 0},
    {"fl64", AV_CODEC_ID_PCM_F64BE, 0},   {"raw ", AV_CODEC_ID_PCM_U8, 0},        {"ulaw", AV_CODEC_ID_PCM_MULAW, -1},
    {"alaw", AV_CODEC_ID_PCM_ALAW, -1},   {"ima4", AV_CODEC_ID_ADPCM_IMA_QT, -1}, {"alac", AV_CODEC_ID_ALAC, -2},
};

const SoundCodec* FindSoundCodec(OSType fourcc)
{
    for (const SoundCodec& c : kSoundCodecs)
        if (FourCC(c.fourcc) == fourcc)
            return avcodec_find_encoder(c.id) ? &c : nullptr;
    return nullptr;
}

// AMR narrowband: 160 sample frames (20 ms at 8000 Hz) per frame, one frame per packet.
constexpr int kAmrFrame = 160;
constexpr std::array<int32_t, 8> kAmrRates = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};

// The mode of the nearest AMR rate (the highest when no rate is asked for).
Mode AmrModeFor(int32_t bitRate)
{
    if (bitRate <= 0)
        return MR122;
    size_t i = 0;
    while (i + 1 < kAmrRates.size() && bitRate >= (kAmrRates[i] + kAmrRates[i + 1]) / 2)
        ++i;
    return static_cast<Mode>(i);
}

void PutBig32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutType(std::vector<uint8_t>& out, const char* type) { out.insert(out.end(), type, type + 4); }

void PatchBig32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A descriptor's tag and its length in four bytes (the form that keeps every later offset fixed).
void PutDescriptor(std::vector<uint8_t>& out, uint8_t tag, size_t length)
{
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(0x80 | ((length >> 21) & 0x7F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((length >> 14) & 0x7F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((length >> 7) & 0x7F)));
    out.push_back(static_cast<uint8_t>(length & 0x7F));
}

// The 'wave' contents of AAC: frma, mp4a, esds (the decoder configuration with the maximum and
// average bit rate at bytes 54 and 58), and the terminator.
std::vector<uint8_t> AacWave(const uint8_t* config, size_t configSize, uint32_t bitRate)
{
    std::vector<uint8_t> w;
    PutBig32(w, 12);
    PutType(w, "frma");
    PutType(w, "mp4a");
    PutBig32(w, 12);
    PutType(w, "mp4a");
    PutBig32(w, 0);
    const size_t esds = w.size();
    PutBig32(w, 0);   // its size, below
    PutType(w, "esds");
    PutBig32(w, 0);   // version and flags
    const size_t decoderConfig = 13 + 5 + configSize;
    PutDescriptor(w, 0x03, 3 + 5 + decoderConfig + 5 + 1);
    w.push_back(0);   // ES id
    w.push_back(0);
    w.push_back(0);   // flags
    PutDescriptor(w, 0x04, decoderConfig);
    w.push_back(0x40);   // MPEG-4 audio
    w.push_back(0x15);   // audio stream
    w.push_back(0);      // decoding buffer size (24 bits)
    w.push_back(0);
    w.push_back(0);
    PutBig32(w, bitRate);   // maximum
    PutBig32(w, bitRate);   // average
    PutDescriptor(w, 0x05, configSize);
    w.insert(w.end(), config, config + configSize);
    PutDescriptor(w, 0x06, 1);
    w.push_back(0x02);
    PatchBig32(w, esds, static_cast<uint32_t>(w.size() - esds));
    PutBig32(w, 8);
    PutBig32(w, 0);
    return w;
}

// The 'wave' contents of AMR narrowband: frma, enda, damr (the mode set's low byte at 36), and
// the terminator.
std::vector<uint8_t> AmrWave(Mode mode)
{
    std::vector<uint8_t> w;
    PutBig32(w, 12);
    PutType(w, "frma");
    PutType(w, "samr");
    PutBig32(w, 10);
    PutType(w, "enda");
    w.push_back(0);
    w.push_back(0);
    PutBig32(w, 17);
    PutType(w, "damr");
    PutType(w, "zorv");   // vendor
    w.push_back(0);       // decoder version
    const unsigned modeSet = 1u << static_cast<unsigned>(mode);
    w.push_back(static_cast<uint8_t>(modeSet >> 8));
    w.push_back(static_cast<uint8_t>(modeSet));
    w.push_back(0);   // mode change period
    w.push_back(1);   // frames per sample
    PutBig32(w, 8);
    PutBig32(w, 0);
    return w;
}

OSErr DrainSound(SoundCompressorRecord& s)
{
    return ReceivePackets(s.codec, s.packet,
                          [&s](const AVPacket& p) { return s.output(p.data, p.size, p.duration); });
}

// Compresses `frames` sample frames of `samples` (interleaved) as one codec frame.
OSErr SendSoundFrame(SoundCompressorRecord& s, const int16_t* samples, int frames)
{
    if (s.amr) {
        std::array<int16_t, kAmrFrame> speech{};   // a short last frame is filled with silence
        std::copy(samples, samples + frames, speech.begin());
        std::array<uint8_t, 64> out{};
        const int size = Encoder_Interface_Encode(s.amr, s.amrMode, speech.data(), out.data(), 0);
        if (size <= 0 || size > static_cast<int>(out.size()))
            return codecErr;
        return s.output(out.data(), size, kAmrFrame);
    }
    if (av_frame_make_writable(s.frame) < 0)
        return memFullErr;
    const int sent = s.padLastFrame ? s.frameSize : frames;
    s.frame->nb_samples = sent;
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples)};
    if (swr_convert(s.resampler, s.frame->data, sent, in, frames) != frames)
        return codecErr;
    if (sent > frames &&
        av_samples_set_silence(s.frame->data, frames, sent - frames, s.codec->ch_layout.nb_channels,
                               s.codec->sample_fmt) < 0)
        return codecErr;
    s.frame->pts = s.nextPts;
    s.nextPts += sent;
    if (avcodec_send_frame(s.codec, s.frame) < 0)
        return codecErr;
    return DrainSound(s);
}

OSErr OpenAmr(SoundCompressorRecord& s, int rate)
{
    // The codec knows one rate and one channel; the caller converts.
    if (rate != 8000 || s.options.numChannels != 1)
        return paramErr;
    s.amr = Encoder_Interface_init(0);
    if (!s.amr)
        return memFullErr;
    s.amrMode = AmrModeFor(s.options.bitRate);
    s.bitRate = kAmrRates[static_cast<size_t>(s.amrMode)];
    s.frameSize = kAmrFrame;
    s.padLastFrame = true;
    return noErr;
}

OSErr OpenCodec(SoundCompressorRecord& s, const SoundCodec& kind, int rate)
{
    const AVCodec* encoder = avcodec_find_encoder(kind.id);
    if (!encoder || !encoder->sample_fmts)
        return cantFindHandler;
    s.codec = avcodec_alloc_context3(encoder);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.codec || !s.frame || !s.packet)
        return memFullErr;
    AVCodecContext* c = s.codec;
    c->sample_fmt = encoder->sample_fmts[0];
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, s.options.numChannels);
    c->time_base = AVRational{1, rate};
    if (kind.id == AV_CODEC_ID_AAC)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (s.options.bitRate > 0)
        c->bit_rate = s.options.bitRate;
    if (avcodec_open2(c, encoder, nullptr) < 0)
        return codecErr;
    s.bitRate = static_cast<int32_t>(std::min<int64_t>(c->bit_rate, INT32_MAX));
    // PCM takes pieces of any length: a packet every 1024 sample frames.
    const bool variable = (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || c->frame_size <= 0;
    s.frameSize = variable ? 1024 : c->frame_size;
    s.padLastFrame = !variable && !(encoder->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    s.frame->format = c->sample_fmt;
    s.frame->sample_rate = rate;
    s.frame->nb_samples = s.frameSize;
    if (av_channel_layout_copy(&s.frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(s.frame, 0) < 0)
        return memFullErr;
    if (swr_alloc_set_opts2(&s.resampler, &c->ch_layout, c->sample_fmt, rate, &c->ch_layout, AV_SAMPLE_FMT_S16, rate,
                            0, nullptr) < 0 ||
        swr_init(s.resampler) < 0)
        return memFullErr;
    return noErr;
}

OSErr SoundCompressorOpen(const SoundCompressorOptions& options, SoundPacketOutputProc output,
                          SoundCompressor* compressor)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!compressor || !output)
        return paramErr;
    *compressor = nullptr;
    const int rate = static_cast<int>(options.sampleRate >> 16);
    if (options.numChannels <= 0 || options.numChannels > 8 || rate <= 0 || options.bitRate < 0)
        return paramErr;
    const bool amr = options.format == FourCC("samr");
    const SoundCodec* kind = amr ? nullptr : FindSoundCodec(options.format);
    if (!amr && !kind)
        return cantFindHandler;
    std::unique_ptr<SoundCompressorRecord> s(new (std::nothrow) SoundCompressorRecord);
    if (!s)
        return memFullErr;
    s->options = options;
    s->output = std::move(output);
    if (const OSErr err = amr ? OpenAmr(*s, rate) : OpenCodec(*s, *kind, rate); err != noErr)
        return err;
    *compressor = s.release();
    return noErr;
}

OSErr SoundCompressorGetDescription(SoundCompressor s, SoundDescription* description)
{
    if (!s || !description)
        return paramErr;
    *description = SoundDescription{};
    description->dataFormat = s->options.format;
    description->numChannels = s->options.numChannels;
    description->sampleRate = s->options.sampleRate & 0xFFFF0000u;
    if (s->amr) {
        description->sampleSize = 16;
        description->compressionID = -2;
        description->samplesPerPacket = kAmrFrame;
        description->waveExtension = AmrWave(s->amrMode);
        return noErr;
    }
    description->primingFrames = std::max(s->codec->initial_padding, 0);
    const SoundCodec* kind = FindSoundCodec(s->options.format);
    const int bits = av_get_bits_per_sample(s->codec->codec_id);
    description->compressionID = kind ? kind->compressionID : -2;
    description->sampleSize = static_cast<int16_t>(description->compressionID == 0 && bits > 0 ? bits : 16);
    if (description->compressionID == 0) {
        description->samplesPerPacket = 1;
        description->bytesPerPacket = bits / 8;
    } else if (s->codec->codec_id == AV_CODEC_ID_ADPCM_IMA_QT) {
        description->samplesPerPacket = s->codec->frame_size;   // 64 samples in 34 bytes per channel
        description->bytesPerPacket = s->codec->block_align / s->options.numChannels;
    } else if (s->codec->codec_id == AV_CODEC_ID_PCM_MULAW || s->codec->codec_id == AV_CODEC_ID_PCM_ALAW) {
        description->samplesPerPacket = 1;
        description->bytesPerPacket = 1;
    } else {
        description->samplesPerPacket = s->codec->frame_size;
    }
    const uint8_t* config = s->codec->extradata;
    const size_t configSize = config ? static_cast<size_t>(std::max(s->codec->extradata_size, 0)) : 0;
    if (s->codec->codec_id == AV_CODEC_ID_AAC)
        description->waveExtension = AacWave(config, configSize, static_cast<uint32_t>(std::max(s->bitRate, 0)));
    else if (configSize > 0)
        description->waveExtension.assign(config, config + configSize);
    return noErr;
}

OSErr SoundCompressorConvert(SoundCompressor s, const uint8_t* pcm, uint32_t bytes)
{
    if (!s || (bytes && !pcm) || s->ended)
        return paramErr;
    const size_t frameBytes = 2u * static_cast<size_t>(s->options.numChannels);
    if (bytes % frameBytes != 0)
        return paramErr;
    if (s->failed)
        return codecErr;
    const size_t at = s->held.size();
    s->held.resize(at + bytes / 2);
    std::memcpy(s->held.data() + at, pcm, bytes);
    const size_t perFrame = static_cast<size_t>(s->frameSize) * static_cast<size_t>(s->options.numChannels);
    size_t used = 0;
    OSErr err = noErr;
    while (err == noErr && s->held.size() - used >= perFrame) {
        err = SendSoundFrame(*s, s->held.data() + used, s->frameSize);
        used += perFrame;
    }
    s->held.erase(s->held.begin(), s->held.begin() + static_cast<std::ptrdiff_t>(used));
    if (err != noErr)
        s->failed = true;
    return err;
}

OSErr SoundCompressorEnd(SoundCompressor s)
{
    if (!s)
        return paramErr;
    if (s->failed)
        return codecErr;
    if (s->ended)
        return noErr;
    s->ended = true;
    OSErr err = noErr;
    if (!s->held.empty())
        err = SendSoundFrame(*s, s->held.data(),
                             static_cast<int>(s->held.size() / static_cast<size_t>(s->options.numChannels)));
    s->held.clear();
    if (err == noErr && s->codec) {
        if (avcodec_send_frame(s->codec, nullptr) < 0)
            err = codecErr;
        else
            err = DrainSound(*s);
    }
    if (err != noErr)
        s->failed = true;
    return err;
}

void SoundCompressorClose(SoundCompressor s) { delete s; }

} // namespace

bool CanCompressImages(OSType fourcc) { return FindImageCodec(fourcc, nullptr) != nullptr; }

bool CanCompressSound(OSType fourcc) { return fourcc == FourCC("samr") || FindSoundCodec(fourcc) != nullptr; }

void FillCompression(glue::Table& t)
{
    t.SoundCompressorOpen = SoundCompressorOpen;
    t.SoundCompressorGetDescription = SoundCompressorGetDescription;
    t.SoundCompressorConvert = SoundCompressorConvert;
    t.SoundCompressorEnd = SoundCompressorEnd;
    t.SoundCompressorClose = SoundCompressorClose;
    t.ICMCompressionSessionCreate = ICMCompressionSessionCreate;
    t.ICMCompressionSessionGetImageDescription = ICMCompressionSessionGetImageDescription;
    t.ICMCompressionSessionEncodeFrame = ICMCompressionSessionEncodeFrame;
    t.ICMCompressionSessionCompleteFrames = ICMCompressionSessionCompleteFrames;
    t.ICMCompressionSessionRelease = ICMCompressionSessionRelease;
    t.ICMCompressionSessionOptionsSetQuality = ICMCompressionSessionOptionsSetQuality;
}

} // namespace lib
} // namespace qtml
