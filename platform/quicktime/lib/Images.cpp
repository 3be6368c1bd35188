// libqtml.so: image decompression sessions on libavcodec (pictures come out in display order)
// with the pixel conversion of libswscale, set up as FFmpeg's own scale filter sets it up.
#include "platform/quicktime/lib/Library.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace qtml {

// Turns compressed samples into 24-bit pictures with libavcodec and libswscale.
// ICMDecompressionSessionDecodeFrame sends a sample to the codec, then Receive takes out the
// pictures that are ready, converts them through the session's PictureScaler and hands them to the
// callback given at creation. As a decoder may hold pictures back, one call can yield none or
// several, and a flush brings out the rest. A destination set by the caller serves one converted
// picture, after which the session's own buffer is used again. The session owns its codec, frame,
// packet and buffer until it is released.
struct ICMDecompressionSessionRecord {
    ~ICMDecompressionSessionRecord()
    {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    ImageDescription description;
    ICMPixelBufferAttributes attributes;
    ICMDecompressionTrackingCallback callback;
    AVCodecContext* codec = nullptr;
    lib::PictureScaler scaler;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Backing store for pictures converted without a caller's buffer. The next such picture
    // overwrites it, so a callback that wants to keep the pixels has to copy them.
    std::vector<uint8_t> picture;
    uint8_t* destination = nullptr;   // the caller's buffer for the next picture
    int32_t destinationRow = 0;
    std::set<int64_t> hidden;      // display times of frames decoded only to reach another
};

namespace lib {

PictureScaler::~PictureScaler() { sws_freeContext(m_pScaler); }

// Scales and converts one frame into the caller's memory, keeping the swscale context between
// calls because setting one up costs far more than comparing a key.
OSErr PictureScaler::Convert(const AVFrame* f, int width, int height, AVPixelFormat format, uint8_t* dst, int stride)
{
    // The stride test assumes three bytes per pixel: a picture 100 wide needs a stride of at least
    // 300.
    if (!f || !dst || width <= 0 || height <= 0 || f->width <= 0 || f->height <= 0 || stride < width * 3)
        return codecErr;
    // Size, pixel format, colour space and range are all baked into the context, so a change in
    // one of them in mid-stream forces a rebuild.
    if (!m_pScaler || m_Key != Key{f->width, f->height, f->format, f->colorspace, f->color_range, width, height, format}) {
        sws_freeContext(m_pScaler);
        // Slices on as many threads as the process may run on, as FFmpeg's scale filter does;
        // the picture is the same as one thread's.
        m_pScaler = sws_alloc_context();
        if (!m_pScaler)
            return codecErr;
        av_opt_set_int(m_pScaler, "srcw", f->width, 0);
        av_opt_set_int(m_pScaler, "srch", f->height, 0);
        av_opt_set_int(m_pScaler, "src_format", f->format, 0);
        av_opt_set_int(m_pScaler, "dstw", width, 0);
        av_opt_set_int(m_pScaler, "dsth", height, 0);
        av_opt_set_int(m_pScaler, "dst_format", format, 0);
        av_opt_set_int(m_pScaler, "sws_flags", SWS_BICUBIC, 0);
        av_opt_set_int(m_pScaler, "threads", std::clamp(av_cpu_count(), 1, 16), 0);
        if (sws_init_context(m_pScaler, nullptr, nullptr) < 0) {
            sws_freeContext(m_pScaler);
            // Left null so that the next call builds a new context instead of using a freed one;
            // the key is stored only once setup has succeeded.
            m_pScaler = nullptr;
            return codecErr;
        }
        // As FFmpeg's scale filter does: the matrix of the frame's colour space, its range
        // where the frame states one.
        int* inv = nullptr;
        int* table = nullptr;
        int inFull = 0, outFull = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(m_pScaler, &inv, &inFull, &table, &outFull, &brightness, &contrast, &saturation) >=
            0) {
            const int* matrix = sws_getCoefficients(f->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : f->colorspace);
            // A frame that states no range keeps the value swscale has just reported for the
            // source.
            if (f->color_range != AVCOL_RANGE_UNSPECIFIED)
                inFull = f->color_range == AVCOL_RANGE_JPEG;
            sws_setColorspaceDetails(m_pScaler, matrix, inFull, table, outFull, brightness, contrast, saturation);
        }
        m_Key = Key{f->width, f->height, f->format, f->colorspace, f->color_range, width, height, format};
    }
    // The frame form of the call, the one that runs the slices on their threads, writing into
    // the caller's memory (a buffer reference that frees nothing).
    AVFrame* out = av_frame_alloc();
    if (!out)
        return memFullErr;
    // sws_scale_frame allocates its own output when the frame has no buffer reference, so without
    // this one the pixels would not land in dst.
    out->buf[0] = av_buffer_create(dst, static_cast<size_t>(stride) * static_cast<size_t>(height),
                                   [](void*, uint8_t*) {}, nullptr, 0);
    if (!out->buf[0]) {
        av_frame_free(&out);
        return memFullErr;
    }
    out->data[0] = dst;
    out->linesize[0] = stride;
    out->width = width;
    out->height = height;
    out->format = format;
    const int r = sws_scale_frame(m_pScaler, out, f);
    av_frame_free(&out);
    return r >= 0 ? noErr : codecErr;
}

namespace {

constexpr int64_t kMaxFrameBytes = 256ll << 20;

// Both results take three bytes per pixel, which the row arithmetic in Convert depends on. A type
// other than 24BG gives RGB order.
AVPixelFormat OutputFormat(OSType type) { return type == FourCC("24BG") ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24; }

OSErr Convert(ICMDecompressionSessionRecord& s, const AVFrame* f, PixelBuffer& out)
{
    // An attribute of 0 means the frame's own size, settled for each picture, so the output
    // follows a stream that changes size.
    const int w = s.attributes.width > 0 ? s.attributes.width : f->width;
    const int h = s.attributes.height > 0 ? s.attributes.height : f->height;
    if (w <= 0 || h <= 0)
        return codecErr;
    const size_t row = static_cast<size_t>(w) * 3;
    uint8_t* base = nullptr;
    int stride = 0;
    // Straight into the caller's buffer when it gave one: no copy of the picture on the way.
    if (s.destination && s.destinationRow >= static_cast<int32_t>(row)) {
        base = s.destination;
        stride = s.destinationRow;
    } else {
        s.picture.resize(row * static_cast<size_t>(h));
        base = s.picture.data();
        stride = static_cast<int>(row);
    }
    // Cleared before the conversion, so a failed picture uses the destination up too and a later
    // one cannot write into memory the caller has taken back.
    s.destination = nullptr;
    if (const OSErr err = s.scaler.Convert(f, w, h, OutputFormat(s.attributes.pixelFormatType), base, stride);
        err != noErr)
        return err;
    out.base = base;
    out.bytesPerRow = stride;
    out.width = w;
    out.height = h;
    return noErr;
}

// Empties the decoder of finished pictures. Needing more input and reaching the end both count as
// success; a failed conversion goes to the callback with a null picture and the loop carries on.
OSErr Receive(ICMDecompressionSessionRecord& s)
{
    for (;;) {
        const int r = avcodec_receive_frame(s.codec, s.frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return noErr;
        if (r < 0)
            return codecErr;
        // The packet's display time travels with its picture through the reordering.
        const int64_t display = s.frame->pts != AV_NOPTS_VALUE ? s.frame->pts : s.frame->best_effort_timestamp;
        const int64_t duration = s.frame->pkt_duration;
        // erase returns 1 when the time was marked, and removes the mark in the same step. Such a
        // frame is reported as dropped and skips the conversion.
        if (s.hidden.erase(display)) {
            s.callback(noErr, kICMTrackingFlag_FrameDropped, nullptr, display, duration, nullptr);
        } else {
            PixelBuffer picture;
            const OSErr err = Convert(s, s.frame, picture);
            s.callback(err, kICMTrackingFlag_EmittingFrame, err == noErr ? &picture : nullptr, display, duration, nullptr);
        }
        av_frame_unref(s.frame);
    }
}

OSErr ICMDecompressionSessionCreate(const ImageDescription& description, const ICMPixelBufferAttributes& attributes,
                                    ICMDecompressionTrackingCallback callback, ICMDecompressionSession* session)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!session || !callback)
        return paramErr;
    *session = nullptr;
    const AVCodecID id = CodecForFourCC(description.cType, true);
    const AVCodec* decoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!decoder)
        return cantFindHandler;
    // The product is taken in 64 bits so that it cannot overflow: 10000x10000 gives 300000000
    // bytes, above the limit of 268435456, and is refused.
    if (description.width <= 0 || description.height <= 0 || attributes.width < 0 || attributes.height < 0 ||
        int64_t{attributes.width} * attributes.height * 3 > kMaxFrameBytes)
        return paramErr;
    // Held by a unique_ptr so that each early return below frees whatever has been allocated so
    // far.
    auto s = std::make_unique<ICMDecompressionSessionRecord>();
    s->description = description;
    s->attributes = attributes;
    s->callback = std::move(callback);
    s->codec = avcodec_alloc_context3(decoder);
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (!s->codec || !s->frame || !s->packet)
        return memFullErr;
    s->codec->width = description.width;
    s->codec->height = description.height;
    s->codec->codec_tag = ToTag(description.cType);
    s->codec->bits_per_coded_sample = description.depth;
    s->codec->pkt_timebase = AVRational{1, 1};
    if (!description.extension.empty()) {
        // libavcodec requires zeroed padding after the extradata, since its bit readers may run
        // past the end. The codec context owns the block and frees it.
        s->codec->extradata =
            static_cast<uint8_t*>(av_mallocz(description.extension.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!s->codec->extradata)
            return memFullErr;
        std::memcpy(s->codec->extradata, description.extension.data(), description.extension.size());
        s->codec->extradata_size = static_cast<int>(description.extension.size());
    }
    // Frame threads as FFmpeg's own tools use them; pictures still come out in display order.
    s->codec->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    if (avcodec_open2(s->codec, decoder, nullptr) < 0)
        return codecErr;
    *session = s.release();
    return noErr;
}

OSErr ICMDecompressionSessionDecodeFrame(ICMDecompressionSession s, const uint8_t* data, int64_t size,
                                         const ICMFrameTime& time, void* refCon)
{
    if (!s || (!data && size > 0) || size < 0 || size > kMaxFrameBytes)
        return paramErr;
    if (av_new_packet(s->packet, static_cast<int>(size)) < 0)
        return memFullErr;
    if (size)
        std::memcpy(s->packet->data, data, static_cast<size_t>(size));
    s->packet->dts = AV_NOPTS_VALUE;
    s->packet->pts = time.value;
    s->packet->duration = time.duration;
    // Marked before the packet is sent, because its picture may already come out within this call.
    if (time.flags & kICMFrameTimeFlag_DontDisplay)
        s->hidden.insert(time.value);
    // The caller's bytes were copied: it may free them now.
    s->callback(noErr, kICMTrackingFlag_ReleaseSourceData, nullptr, 0, 0, refCon);
    int sent = avcodec_send_packet(s->codec, s->packet);
    // The decoder takes no input until its pictures are collected, so they are drained and the
    // same packet is sent again.
    while (sent == AVERROR(EAGAIN)) {
        if (const OSErr err = Receive(*s); err != noErr) {
            av_packet_unref(s->packet);
            return err;
        }
        sent = avcodec_send_packet(s->codec, s->packet);
    }
    av_packet_unref(s->packet);
    // Runs even when the sample was refused, so pictures from earlier samples still reach the
    // callback. The send error then takes precedence over this one.
    const OSErr err = Receive(*s);
    // A damaged frame is skipped as a decoder skips it; the next one decodes.
    return sent < 0 ? codecErr : err;
}

// Ends a run of samples: the null packet makes the decoder give out the pictures it still holds.
OSErr ICMDecompressionSessionFlush(ICMDecompressionSession s)
{
    if (!s)
        return paramErr;
    OSErr err = noErr;
    if (avcodec_send_packet(s->codec, nullptr) >= 0)
        err = Receive(*s);
    // After a null packet the decoder accepts no more input until it is reset, so this is what
    // lets the session decode again.
    avcodec_flush_buffers(s->codec);
    s->hidden.clear();
    return err;
}

// Applies to the next picture converted, which with reordering need not belong to the next sample
// sent. The buffer must hold rowBytes times the output height; a null base withdraws an earlier
// one.
OSErr ICMDecompressionSessionSetDestination(ICMDecompressionSession s, uint8_t* base, int32_t rowBytes)
{
    if (!s || (base && rowBytes <= 0))
        return paramErr;
    s->destination = base;
    s->destinationRow = base ? rowBytes : 0;
    return noErr;
}

// Pictures still inside the decoder are discarded without a callback, so flush first if they are
// wanted.
void ICMDecompressionSessionRelease(ICMDecompressionSession s) { delete s; }

} // namespace

void FillImages(glue::Table& t)
{
    t.ICMDecompressionSessionCreate = ICMDecompressionSessionCreate;
    t.ICMDecompressionSessionDecodeFrame = ICMDecompressionSessionDecodeFrame;
    t.ICMDecompressionSessionFlush = ICMDecompressionSessionFlush;
    t.ICMDecompressionSessionSetDestination = ICMDecompressionSessionSetDestination;
    t.ICMDecompressionSessionRelease = ICMDecompressionSessionRelease;
}

} // namespace lib
} // namespace qtml
