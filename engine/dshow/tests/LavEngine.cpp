/*
 * Demuxes a media file with libavformat, decodes its video and audio with libavcodec and hands out
 * timed samples through the engine's reader interface. Opening sets up one decoder per usable
 * stream; after that, packets are pulled on demand until a queue of decoded items can serve the
 * read. All streams share one demuxer, so reading for one stream also fills the queues of the
 * others. A sample is either lent from the stream's current slot or copied into the caller's
 * buffers. Seeking empties the queues and sets a target that decoding trims against. Sample times
 * are microseconds counted from the container's start.
 */
#include "engine/dshow/tests/LavEngine.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace bnx::lavtest {

using namespace platform::com;

namespace {

// The input format every file this engine claims is described by.
constexpr int32_t kFormatId = FORMAT_ID_MOV;
// A stream this far ahead of one that has nothing decoded yet is served anyway, so a stream
// that ended early (or is sparse) cannot make the reader decode the whole file into memory.
constexpr size_t kMaxQueued = 48;

// One decoded unit waiting in a queue. A non-null picture marks it as video; the readers branch on
// that. There is no destructor, and moving the struct merely copies the raw frame pointer, so
// exactly one holder must end up calling FreeDecoded.
struct Decoded {
    AVFrame* picture = nullptr;        // video, planar 4:2:0
    std::vector<uint8_t> audio;        // audio, interleaved signed 16-bit
    int64_t pts = 0;                   // microseconds from the file's start
    int64_t stop = 0;
    bool key = false;
};

// May be repeated on the same item: av_frame_free nulls the pointer and ignores a null one. The
// times and the key flag are left as they were.
void FreeDecoded(Decoded& d)
{
    av_frame_free(&d.picture);
    d.audio.clear();
}

class CLavStream : public CAVInputStream {
public:
    CLavStream() : CAVInputStream(nullptr) {}
    ~CLavStream() override
    {
        // Queued frames must be released by hand, because destroying the deque would drop their
        // raw pointers without freeing them.
        for (Decoded& d : queue)
            FreeDecoded(d);
        FreeDecoded(current);
        // The converters are created on first use and a stream can be abandoned half-built in
        // Open, so any of these three may still be null; the library calls accept that.
        avcodec_free_context(&codec);
        sws_freeContext(scaler);
        swr_free(&resampler);
    }

    std::unique_ptr<CSrcStream> source;
    int index = -1;                    // the stream's index in the container
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    AVRational timeBase{1, 1};
    int64_t frameUs = 40000;           // video: one picture's duration
    int64_t nextAudioPts = -1;         // audio: where the next frame without a time starts
    std::deque<Decoded> queue;
    Decoded current;
    bool drained = false;              // the decoder gave its last frame
};

// Converts a time in units of tb to microseconds, rounded to the nearest: 45000 in units of
// 1/90000 gives 500000.
int64_t ToUs(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 1000000}); }

class CLavReader : public CAVReader {
public:
    CLavReader(CAVEngine* engine, int64_t failAfter, int32_t failCode)
        : CAVReader(engine), m_llFailAfter(failAfter), m_iFailCode(failCode)
    {
    }
    ~CLavReader() override
    {
        // Open released these streams from their unique_ptr, so this list is what deletes them
        // and, with them, their decoders.
        for (CLavStream* s : m_Owned)
            delete s;
        avformat_close_input(&m_pContext);
    }

    // Succeeds when at least one stream could be given a working decoder. A stream that cannot be
    // set up is skipped without failing the file. The format pointer is only stored.
    int32_t Open(const std::string& path, CAVFormat* format)
    {
        m_szPath = path;
        m_pFormat = format;
        if (avformat_open_input(&m_pContext, path.c_str(), nullptr, nullptr) < 0)
            return RC_FAIL;
        if (avformat_find_stream_info(m_pContext, nullptr) < 0)
            return RC_FAIL;
        // libavformat gives this start in microseconds already. If it is 1400000, a frame stamped
        // 1.4 s is reported at time 0; Seek adds the same offset back.
        m_llStart = m_pContext->start_time == AV_NOPTS_VALUE ? 0 : m_pContext->start_time;
        for (unsigned i = 0; i < m_pContext->nb_streams; ++i) {
            AVStream* st = m_pContext->streams[i];
            // Each stream starts out discarded and is enabled again only once its setup has fully
            // succeeded, so the demuxer need not deliver packets nobody decodes.
            st->discard = AVDISCARD_ALL;
            const AVCodecParameters* par = st->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
            if (!decoder)
                continue;
            // Held by a unique_ptr so that each continue below destroys the half-built stream
            // together with its decoder context.
            auto stream = std::make_unique<CLavStream>();
            stream->index = static_cast<int>(i);
            stream->timeBase = st->time_base;
            stream->codec = avcodec_alloc_context3(decoder);
            if (!stream->codec || avcodec_parameters_to_context(stream->codec, par) < 0)
                continue;
            // Packets are passed on with unscaled times, so the decoder has to be told their unit.
            stream->codec->pkt_timebase = st->time_base;
            stream->codec->thread_count = 1;
            if (avcodec_open2(stream->codec, decoder, nullptr) < 0)
                continue;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                if (par->width <= 0 || par->height <= 0)
                    continue;
                auto src = std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO);
                CBasicVideoInfo* info = src->GetVideoInfo();
                info->m_iWidth = par->width;
                info->m_iHeight = par->height;
                // The average rate is preferred, then the container's base rate, then 25/1. The
                // last fallback also keeps the divisor of the frameUs computation above zero.
                AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
                if (rate.num <= 0 || rate.den <= 0)
                    rate = AVRational{25, 1};
                info->m_iRate = rate.num;
                info->m_iScale = rate.den;
                info->m_PixelFormat = PixelFormat::YUV420P;
                if (st->nb_frames > 0)
                    info->m_llFrameCount = st->nb_frames;
                // Duration of one picture, rounded to the nearest: 30000/1001 gives 33367
                // microseconds, 25/1 gives 40000.
                stream->frameUs = av_rescale(1000000, rate.den, rate.num);
                stream->source = std::move(src);
            } else {
                if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
                    continue;
                auto src = std::make_unique<CSrcStream>(STREAM_TYPE_AUDIO);
                CBasicAudioInfo* info = src->GetAudioInfo();
                info->iSampleRate = par->sample_rate;
                info->nChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
                // Describes what ToS16 will produce, not how the file stores its audio. Stereo at
                // 48000 Hz gives blocks of 4 bytes and 192000 bytes per second.
                info->nBitsPerSample = 16;
                info->nBlockAlign = static_cast<uint16_t>(2 * par->ch_layout.nb_channels);
                info->iAvgBytesPerSec = info->nBlockAlign * par->sample_rate;
                stream->source = std::move(src);
            }
            stream->source->m_iID = static_cast<int32_t>(i);
            stream->source->m_bSkip = 0;
            // A borrowed pointer: the description stays owned by the stream's own source member.
            stream->m_pSrcStream = stream->source.get();
            st->discard = AVDISCARD_DEFAULT;
            // The list entry has to be taken before release() empties the unique_ptr.
            m_Owned.push_back(stream.get());
            AddStream(stream.release());
        }
        return m_Owned.empty() ? RC_FAIL : RC_OK;
    }

    // The container's duration is already in microseconds, so it needs no rescaling. A reader
    // without an open container answers DURATION_NOT_SET.
    int64_t GetDuration() const override
    {
        return m_pContext && m_pContext->duration != AV_NOPTS_VALUE ? m_pContext->duration : DURATION_NOT_SET;
    }

    // Serves all streams interleaved by time: it picks the queue whose front item starts earliest
    // and demuxes more while a stream that might hold something earlier is still empty. The sample
    // borrows its buffers from that stream's current slot, so they last until the stream's next
    // lent sample or ReleaseSample.
    int32_t ReadNextSample(CAVInputStream*& out, MediaSample* /*extra*/, MediaSample* sample) override
    {
        out = nullptr;
        if (!sample)
            return E_POINTER;
        for (;;) {
            CLavStream* waiting = nullptr;   // an unfinished stream with nothing decoded
            CLavStream* earliest = nullptr;
            size_t longest = 0;
            for (CLavStream* s : m_Owned) {
                if (s->queue.empty()) {
                    if (!s->drained && !waiting)
                        waiting = s;
                    continue;
                }
                longest = std::max(longest, s->queue.size());
                if (!earliest || s->queue.front().pts < earliest->queue.front().pts)
                    earliest = s;
            }
            // Reached once each stream is both drained and empty.
            if (!earliest && !waiting)
                return RC_END_OF_FILE;
            // With video empty and 47 audio items queued, another packet is read; at 48 the
            // earliest audio item goes out without waiting for video.
            if (waiting && (!earliest || longest < kMaxQueued)) {
                const int32_t r = Demux();
                if (r < 0)
                    return r;
                continue;
            }
            Decoded& front = earliest->queue.front();
            // Checked before anything is taken from the queue, so repeated reads keep giving the
            // same code. With a limit of 500000 at 25 pictures a second, the picture at 480000 is
            // served and the one at 500000 fails.
            if (m_llFailAfter >= 0 && front.pts >= m_llFailAfter)
                return m_iFailCode;
            // Frees the buffers lent with this stream's previous sample; pointers the caller kept
            // from it end here.
            FreeDecoded(earliest->current);
            // The move leaves the raw picture pointer in the queue entry too. pop_front does not
            // free it, so current becomes the single owner.
            earliest->current = std::move(front);
            earliest->queue.pop_front();
            Fill(*earliest, sample);
            out = earliest;
            return RC_OK;
        }
    }

    // The next sample of one stream. A record with buffers of its caller (data[0] set) gets a
    // copy: a picture plane by plane at the caller's line sizes, audio up to the capacity in
    // iByteCount (what does not fit stays queued for the next read, its time moved on).
    int32_t ReadStreamSample(CAVInputStream* in, MediaSample* sample) override
    {
        if (!sample)
            return E_POINTER;
        CLavStream* s = nullptr;
        // Finds the stream by comparing pointers, so a null stream or one of another reader ends
        // in RC_FAIL and is never cast.
        for (CLavStream* owned : m_Owned)
            if (owned == in)
                s = owned;
        if (!s)
            return RC_FAIL;
        // Packets of other streams met on the way are decoded into their queues and wait there for
        // a later read or a seek.
        while (s->queue.empty()) {
            if (s->drained)
                return RC_END_OF_FILE;
            const int32_t r = Demux();
            if (r < 0)
                return r;
        }
        Decoded& front = s->queue.front();
        if (m_llFailAfter >= 0 && front.pts >= m_llFailAfter)
            return m_iFailCode;
        // Without a caller's buffer the item is lent from the current slot, as in ReadNextSample.
        if (!sample->data[0]) {
            FreeDecoded(s->current);
            s->current = std::move(front);
            s->queue.pop_front();
            Fill(*s, sample);
            return RC_OK;
        }
        sample->iStreamType = s->source->GetStreamType();
        sample->llPts = front.pts;
        sample->bKeyFrame = front.key ? 1 : 0;
        if (front.picture) {
            const AVFrame* pic = front.picture;
            for (int plane = 0; plane < 3; ++plane) {
                // The chroma planes are half size, rounded up: a width of 353 needs 177 bytes per
                // chroma row.
                const int w = plane ? (pic->width + 1) / 2 : pic->width;
                const int h = plane ? (pic->height + 1) / 2 : pic->height;
                // A missing or too narrow plane fails the read but leaves the picture queued, so
                // it can be read again with larger buffers. Planes before the failing one have
                // already been written.
                if (!sample->data[plane] || sample->linesize[plane] < w)
                    return RC_FAIL;
                // Copied row by row because source and destination may pad their rows differently.
                for (int y = 0; y < h; ++y)
                    std::memcpy(sample->data[plane] + static_cast<ptrdiff_t>(y) * sample->linesize[plane],
                                pic->data[plane] + static_cast<ptrdiff_t>(y) * pic->linesize[plane], static_cast<size_t>(w));
            }
            // The size of the tightly packed picture, without the caller's row padding: 720 by 576
            // gives 622080.
            sample->iByteCount = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, pic->width, pic->height, 1);
            sample->llStop = front.stop;
            FreeDecoded(front);
            s->queue.pop_front();
        } else {
            const size_t align = 2u * static_cast<size_t>(s->codec->ch_layout.nb_channels);
            // Rounded down to whole sample frames so that no frame is split between two reads: for
            // stereo, 4099 bytes become 4096. A buffer smaller than one frame is refused.
            const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) / align * align : 0;
            if (capacity == 0)
                return RC_FAIL;
            const size_t n = std::min(capacity, front.audio.size());
            std::memcpy(sample->data[0], front.audio.data(), n);
            sample->iByteCount = static_cast<int32_t>(n);
            const int rate = s->codec->sample_rate;
            // The end follows from what was copied, not from the whole item: 1024 frames at 48000
            // Hz last 21333 microseconds.
            sample->llStop = front.pts + av_rescale(static_cast<int64_t>(n / align), 1000000, rate);
            if (n < front.audio.size()) {
                // The item's stop is left alone, since cutting the front does not move its end.
                front.audio.erase(front.audio.begin(), front.audio.begin() + static_cast<ptrdiff_t>(n));
                front.pts = sample->llStop;
            } else {
                FreeDecoded(front);
                s->queue.pop_front();
            }
        }
        // Keeps the stream's position up to date for copied samples, as Fill does for lent ones.
        s->m_llCurSampleTime = sample->llPts;
        s->m_llNextSampleTime = sample->llStop;
        return RC_OK;
    }

    // Moves the demuxer to a point at or before the position and leaves the exact trimming to
    // Receive, which drops or cuts what lies before m_llTarget. Negative positions count as 0.
    // Lent samples in the current slots are not freed here.
    int32_t Seek(int64_t position) override
    {
        if (!m_pContext)
            return RC_CANNOT_SEEK;
        if (position < 0)
            position = 0;
        // Stream index -1 means the time is given in microseconds of the container's clock, hence
        // the added start offset.
        if (av_seek_frame(m_pContext, -1, position + m_llStart, AVSEEK_FLAG_BACKWARD) < 0)
            return RC_CANNOT_SEEK;
        for (CLavStream* s : m_Owned) {
            // Drops frames from before the seek. It is also needed after the end of the file,
            // because a decoder that was drained accepts no packets until it is flushed.
            avcodec_flush_buffers(s->codec);
            for (Decoded& d : s->queue)
                FreeDecoded(d);
            s->queue.clear();
            s->drained = false;
            // Forgets the old position, so an untimed audio frame after the seek does not continue
            // from it.
            s->nextAudioPts = -1;
            s->ResetReadingState();
        }
        m_bDemuxEnded = false;
        m_llTarget = position;
        return RC_OK;
    }

    // Frees the buffers lent with the stream's last sample. Streams this reader does not own are
    // ignored, and queued items are untouched.
    void ReleaseSample(CAVInputStream* stream) override
    {
        for (CLavStream* s : m_Owned)
            if (s == stream)
                FreeDecoded(s->current);
    }

private:
    // Reads one packet (or, at the end, drains every decoder) into the queues.
    int32_t Demux()
    {
        if (m_bDemuxEnded) {
            for (CLavStream* s : m_Owned)
                s->drained = true;
            return RC_OK;
        }
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return RC_OUT_OF_MEMORY;
        const int r = av_read_frame(m_pContext, packet);
        if (r < 0) {
            av_packet_free(&packet);
            if (r != AVERROR_EOF)
                return RC_END_OF_FILE;
            m_bDemuxEnded = true;
            // Decoders can hold frames back for reordering. The null packet makes them give these
            // up, and Receive queues them before the stream counts as drained.
            for (CLavStream* s : m_Owned) {
                avcodec_send_packet(s->codec, nullptr);
                Receive(*s);
                s->drained = true;
            }
            return RC_OK;
        }
        for (CLavStream* s : m_Owned) {
            if (s->index != packet->stream_index)
                continue;
            // A packet the decoder rejects is dropped and reading goes on with the next one.
            if (avcodec_send_packet(s->codec, packet) >= 0)
                Receive(*s);
        }
        av_packet_free(&packet);
        return RC_OK;
    }

    // Takes the frames the decoder has ready, converts them to the output format and file-relative
    // times, and queues them. What lies before the seek target is removed here. One AVFrame is
    // reused for the whole loop, so it is unreferenced after each use.
    void Receive(CLavStream& s)
    {
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return;
        while (avcodec_receive_frame(s.codec, frame) >= 0) {
            Decoded d;
            const int64_t ts = frame->best_effort_timestamp;
            if (s.codec->codec_type == AVMEDIA_TYPE_VIDEO) {
                d.pts = ts == AV_NOPTS_VALUE ? 0 : ToUs(ts, s.timeBase) - m_llStart;
                // With a target of 1000000 and pictures of 40000, the one ending at exactly
                // 1000000 is dropped, while one running from 980000 to 1020000 is kept whole.
                d.stop = d.pts + s.frameUs;
                d.key = frame->key_frame != 0;
                // The picture under the seek target ends at or before it: dropped.
                if (d.stop <= m_llTarget) {
                    av_frame_unref(frame);
                    continue;
                }
                // Conversion comes after the target check, so dropped pictures cost no scaling.
                d.picture = ToPlanar420(s, frame);
                if (!d.picture)
                    break;
            } else {
                const int rate = s.codec->sample_rate;
                // An audio frame without a time starts where the previous one ended, or at 0 if
                // there was none.
                d.pts = ts != AV_NOPTS_VALUE ? ToUs(ts, s.timeBase) - m_llStart
                                             : (s.nextAudioPts >= 0 ? s.nextAudioPts : 0);
                int samples = frame->nb_samples;
                int skip = 0;
                // Counts the sample frames before the target. A frame at 990000 with target
                // 1000000 and 48000 Hz skips 480; of 1024 frames 544 remain, running from 1000000
                // to 1011333.
                if (d.pts < m_llTarget)
                    skip = static_cast<int>(std::min<int64_t>(samples, av_rescale(m_llTarget - d.pts, rate, 1000000)));
                if (!ToS16(s, frame, d.audio) || skip >= samples) {
                    // The expected time advances for a dropped frame as well, so a following
                    // untimed frame still lands in the right place.
                    s.nextAudioPts = d.pts + av_rescale(samples, 1000000, rate);
                    av_frame_unref(frame);
                    continue;
                }
                const size_t align = 2u * static_cast<size_t>(s.codec->ch_layout.nb_channels);
                d.audio.erase(d.audio.begin(), d.audio.begin() + static_cast<ptrdiff_t>(align * skip));
                d.pts += av_rescale(skip, 1000000, rate);
                d.stop = d.pts + av_rescale(samples - skip, 1000000, rate);
                s.nextAudioPts = d.stop;
                d.key = true;
            }
            s.queue.push_back(std::move(d));
            av_frame_unref(frame);
        }
        av_frame_free(&frame);
    }

    // Returns a new frame that the caller must free, or null on failure. A frame already in the
    // target format is handed over without copying, which leaves the input blank; fields such as
    // the key flag must be read before this call.
    AVFrame* ToPlanar420(CLavStream& s, AVFrame* frame)
    {
        AVFrame* out = av_frame_alloc();
        if (!out)
            return nullptr;
        if (frame->format == AV_PIX_FMT_YUV420P) {
            av_frame_move_ref(out, frame);
            return out;
        }
        out->format = AV_PIX_FMT_YUV420P;
        out->width = frame->width;
        out->height = frame->height;
        // Reuses the scaler while size and pixel format stay the same and rebuilds it when they
        // change within the stream. Input and output sizes are equal, so only the format is
        // converted.
        s.scaler = sws_getCachedContext(s.scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                        frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                        nullptr, nullptr);
        if (!s.scaler || av_frame_get_buffer(out, 0) < 0 ||
            sws_scale(s.scaler, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize) < 0) {
            av_frame_free(&out);
            return nullptr;
        }
        return out;
    }

    bool ToS16(CLavStream& s, const AVFrame* frame, std::vector<uint8_t>& out)
    {
        // Built on the first frame from the decoder's current settings. Rate and channel layout
        // are the same on both sides; just the sample format changes.
        if (!s.resampler) {
            if (swr_alloc_set_opts2(&s.resampler, &s.codec->ch_layout, AV_SAMPLE_FMT_S16, s.codec->sample_rate,
                                    &s.codec->ch_layout, s.codec->sample_fmt, s.codec->sample_rate, 0, nullptr) < 0 ||
                swr_init(s.resampler) < 0)
                return false;
        }
        const int channels = s.codec->ch_layout.nb_channels;
        // Sized for as many frames as go in (1024 stereo frames take 4096 bytes), then shrunk to
        // the number actually delivered.
        out.resize(static_cast<size_t>(frame->nb_samples) * 2u * static_cast<size_t>(channels));
        uint8_t* dst[1] = {out.data()};
        // Interleaved output needs a single destination pointer. extended_data is used for the
        // input because planar audio may have more channels than the frame's fixed data array
        // holds.
        const int got = swr_convert(s.resampler, dst, frame->nb_samples,
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (got < 0)
            return false;
        out.resize(static_cast<size_t>(got) * 2u * static_cast<size_t>(channels));
        return true;
    }

    // Describes the stream's current item in the sample without copying: the pointers refer to
    // memory the stream still owns. Call it only after current has been set.
    static void Fill(CLavStream& s, MediaSample* sample)
    {
        *sample = MediaSample{};
        const Decoded& d = s.current;
        sample->iStreamType = s.source->GetStreamType();
        sample->llPts = d.pts;
        sample->llStop = d.stop;
        sample->bKeyFrame = d.key ? 1 : 0;
        if (d.picture) {
            for (int i = 0; i < 4; ++i) {
                sample->data[i] = d.picture->data[i];
                sample->linesize[i] = d.picture->linesize[i];
            }
            sample->iByteCount = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, d.picture->width, d.picture->height, 1);
            // The visible width in pixels; the padded row length is in linesize.
            sample->iRowSize = d.picture->width;
        } else {
            sample->data[0] = const_cast<uint8_t*>(d.audio.data());
            sample->iByteCount = static_cast<int32_t>(d.audio.size());
        }
        s.m_llCurSampleTime = d.pts;
        s.m_llNextSampleTime = d.stop;
    }

    AVFormatContext* m_pContext = nullptr;
    std::vector<CLavStream*> m_Owned;   // the same streams as m_Streams, with their decoders
    int64_t m_llStart = 0;              // the container's start time (microseconds)
    int64_t m_llTarget = 0;             // the last seek's position: earlier samples are dropped
    bool m_bDemuxEnded = false;
    int64_t m_llFailAfter;
    int32_t m_iFailCode;
};

// Gives the extension in lower case with its dot: "/a/Clip.AVI" becomes ".avi". A dot in a folder
// name does not count, so "/a.b/clip" gives an empty string.
std::string LowerExtension(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = path.substr(dot);
    // The cast to unsigned char matters: std::tolower is undefined for negative char values, which
    // non-ASCII names can contain.
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

} // namespace

CLavEngine::CLavEngine(std::vector<std::string> extensions) : m_Extensions(std::move(extensions))
{
    m_iEngineID = ENGINE_ID_LAVTEST;
}

// ProbeFile and CreateReader look up the format registered here, so Init has to run before them.
int32_t CLavEngine::Init()
{
    AddInputFormat(kFormatId);
    return RC_OK;
}

bool CLavEngine::Claims(const std::string& path) const
{
    const std::string ext = LowerExtension(path);
    return !ext.empty() && std::find(m_Extensions.begin(), m_Extensions.end(), ext) != m_Extensions.end();
}

// E_NOTIMPL means the path is not this engine's; RC_FAIL means it was claimed but could not be
// opened. The temporary reader gets -1, so a failure set for reads does not affect probing, and it
// closes the file on return.
int32_t CLavEngine::ProbeFile(const std::string& path, CSrcFile* file)
{
    if (!file || !Claims(path))
        return E_NOTIMPL;
    CLavReader reader(this, -1, RC_FAIL);
    if (reader.Open(path, FindInputFormat(kFormatId)) != RC_OK)
        return RC_FAIL;
    file->OpenFromReader(&reader);
    return RC_OK;
}

// On success the caller receives the new reader; on failure the output stays null and the
// half-open reader is deleted. The failure settings are copied in now, so changing them later does
// not reach this reader. The extension is not checked here.
int32_t CLavEngine::CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* /*graph*/, CAVReader*& reader,
                                 uint32_t /*flags*/)
{
    reader = nullptr;
    if (!file)
        return E_POINTER;
    auto* made = new (std::nothrow) CLavReader(this, m_llFailAfter, m_iFailCode);
    if (!made)
        return RC_OUT_OF_MEMORY;
    const int32_t r = made->Open(file->m_szSrcFile, FindInputFormat(kFormatId));
    if (r != RC_OK) {
        delete made;
        return r;
    }
    reader = made;
    return RC_OK;
}

int32_t CLavEngine::CreateWriter(CDestFile* /*file*/, platform::dshow::IGraphBuilder* /*graph*/,
                                 CAVWriter*& writer, uint32_t /*flags*/)
{
    writer = nullptr;
    return E_NOTIMPL;
}

EngineMaker LavEngineMaker(std::vector<std::string> extensions)
{
    // The lambda holds its own copy of the extensions, so the maker can outlive the argument. Each
    // call makes a new engine, or gives null if the object cannot be allocated.
    return EngineMaker{ENGINE_ID_LAVTEST, "Test engine", true, [extensions] {
                           return static_cast<CAVEngine*>(new (std::nothrow) CLavEngine(extensions));
                       }};
}

} // namespace bnx::lavtest
