/*
 * Implements a conversion engine for tests on FFmpeg's libraries. Its readers demux and decode a
 * file into queues per stream, planar 4:2:0 pictures and 16-bit audio, and serve them by time; its
 * writers encode such samples and mux them. A push writer works on its caller's thread, a pull
 * writer on a thread of its own that asks a pull source for samples. Both record what they are
 * given under a lock, so a test can read the log or wait for a count or the end while writing goes
 * on.
 */
#include "graphs/tests/LavEngine.h"

#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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

// One decoded sample. There is no destructor, and a move copies the picture pointer without
// clearing it: a moved-from entry must simply be dropped, while a discarded one must go through
// FreeDecoded or its picture leaks.
struct Decoded {
    AVFrame* picture = nullptr;        // video, planar 4:2:0
    std::vector<uint8_t> audio;        // audio, interleaved signed 16-bit
    int64_t pts = 0;                   // microseconds from the file's start
    int64_t stop = 0;
    // Taken from the decoder for pictures; audio is marked as key throughout, since reading can
    // start at any of it.
    bool key = false;
};

// av_frame_free accepts null and clears the pointer, so a second call on the same entry does
// nothing. The times are left as they were.
void FreeDecoded(Decoded& d)
{
    av_frame_free(&d.picture);
    d.audio.clear();
}

// A stream of the reader with its decoder, converters and decoded samples. The base is built
// without a source stream, because Open creates that later and then sets m_pSrcStream.
class CLavStream : public CAVInputStream {
public:
    CLavStream() : CAVInputStream(nullptr) {}
    // The free functions accept null, so this also cleans up a stream that Open gave up on
    // halfway.
    ~CLavStream() override
    {
        for (Decoded& d : queue)
            FreeDecoded(d);
        FreeDecoded(current);
        avcodec_free_context(&codec);
        sws_freeContext(scaler);
        swr_free(&resampler);
    }

    // Owned here; the base's m_pSrcStream only points at it.
    std::unique_ptr<CSrcStream> source;
    int index = -1;                    // the stream's index in the container
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    AVRational timeBase{1, 1};
    int64_t frameUs = 40000;           // video: one picture's duration
    int64_t nextAudioPts = -1;         // audio: where the next frame without a time starts
    std::deque<Decoded> queue;
    // The sample last handed out. A MediaSample filled from it points into this memory, so it has
    // to live until the stream's next such read or ReleaseSample.
    Decoded current;
    bool drained = false;              // the decoder gave its last frame
};

// Turns a stream time into microseconds: 3600 in a time base of 1/90000 gives 40000.
// AV_NOPTS_VALUE is no time and must be sorted out before the call, as Receive does.
int64_t ToUs(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 1000000}); }

// Demux is the one place where packets are read: it feeds the queues of every stream whichever
// stream asked. ReadNextSample merges the queues by time, ReadStreamSample empties one of them,
// and both honour the set failure point and pace.
class CLavReader : public CAVReader {
public:
    // A negative failAfter means no set failure, and a pace of 0 or less means no waiting; a pace
    // of 2 serves samples at twice their natural speed.
    CLavReader(CAVEngine* engine, int64_t failAfter, int32_t failCode, double pace)
        : CAVReader(engine), m_llFailAfter(failAfter), m_iFailCode(failCode), m_dPace(pace)
    {
    }
    // AddStream was given the same pointers, but m_Owned is the list that owns them. The context
    // may be null here, which avformat_close_input accepts.
    ~CLavReader() override
    {
        for (CLavStream* s : m_Owned)
            delete s;
        avformat_close_input(&m_pContext);
    }

    // Succeeds when at least one audio or video stream can be decoded; a stream that fails on the
    // way is left out. After a failure the object is good only for destruction, which releases
    // what was opened.
    int32_t Open(const std::string& path, CAVFormat* format)
    {
        m_szPath = path;
        m_pFormat = format;
        if (avformat_open_input(&m_pContext, path.c_str(), nullptr, nullptr) < 0)
            return RC_FAIL;
        if (avformat_find_stream_info(m_pContext, nullptr) < 0)
            return RC_FAIL;
        // start_time is already in microseconds. It is taken off the decoded times and added back
        // in Seek: in a file that starts at 1400000, a picture stamped 1440000 is served as 40000.
        m_llStart = m_pContext->start_time == AV_NOPTS_VALUE ? 0 : m_pContext->start_time;
        for (unsigned i = 0; i < m_pContext->nb_streams; ++i) {
            AVStream* st = m_pContext->streams[i];
            // Each stream starts out discarded and is switched on again only once its setup is
            // complete, so the early exits below need no undoing and the demuxer does not deliver
            // packets nobody decodes.
            st->discard = AVDISCARD_ALL;
            const AVCodecParameters* par = st->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
            if (!decoder)
                continue;
            auto stream = std::make_unique<CLavStream>();
            stream->index = static_cast<int>(i);
            stream->timeBase = st->time_base;
            stream->codec = avcodec_alloc_context3(decoder);
            if (!stream->codec || avcodec_parameters_to_context(stream->codec, par) < 0)
                continue;
            // Lets the decoder read the packets' times in the right unit.
            stream->codec->pkt_timebase = st->time_base;
            // A single thread avoids the extra frames of delay that frame threading adds.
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
                // The average rate comes first, then the guessed base rate, then 25 pictures a
                // second, so the division for frameUs below has a positive divisor.
                AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
                if (rate.num <= 0 || rate.den <= 0)
                    rate = AVRational{25, 1};
                info->m_iRate = rate.num;
                info->m_iScale = rate.den;
                // Fixed whatever the file holds, because ToPlanar420 converts pictures that are in
                // another format.
                info->m_PixelFormat = PixelFormat::YUV420P;
                // Zero means that the container does not state a count; the field then keeps its
                // default.
                if (st->nb_frames > 0)
                    info->m_llFrameCount = st->nb_frames;
                // One picture's length, rounded: 1000000 x 1001 / 30000 = 33367.
                stream->frameUs = av_rescale(1000000, rate.den, rate.num);
                stream->source = std::move(src);
            } else {
                if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
                    continue;
                auto src = std::make_unique<CSrcStream>(STREAM_TYPE_AUDIO);
                CBasicAudioInfo* info = src->GetAudioInfo();
                info->iSampleRate = par->sample_rate;
                info->nChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
                info->nBitsPerSample = 16;
                // Describes what ToS16 delivers and not what the file stores: stereo gives 4 bytes
                // a block, and at 48000 Hz 192000 bytes a second.
                info->nBlockAlign = static_cast<uint16_t>(2 * par->ch_layout.nb_channels);
                info->iAvgBytesPerSec = info->nBlockAlign * par->sample_rate;
                stream->source = std::move(src);
            }
            // The container's index, so the numbers have gaps where streams were left out.
            stream->source->m_iID = static_cast<int32_t>(i);
            stream->source->m_bSkip = 0;
            stream->m_pSrcStream = stream->source.get();
            st->discard = AVDISCARD_DEFAULT;
            // The pointer is stored before release gives it up, so the stream still has an owner
            // if push_back throws.
            m_Owned.push_back(stream.get());
            AddStream(stream.release());
        }
        return m_Owned.empty() ? RC_FAIL : RC_OK;
    }

    // The context's duration counts in microseconds like the engine's times, so it is passed on
    // without conversion.
    int64_t GetDuration() const override
    {
        return m_pContext && m_pContext->duration != AV_NOPTS_VALUE ? m_pContext->duration : DURATION_NOT_SET;
    }

    // Serves the earliest decoded sample over the streams. For that it needs something from every
    // unfinished stream, so it demuxes as long as one of them has an empty queue, within the limit
    // of kMaxQueued. The sample points into the stream's own memory and stays valid until that
    // stream's next such read or ReleaseSample.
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
                // The strict comparison lets the stream that comes first in the file win when two
                // samples start at the same time.
                if (!earliest || s->queue.front().pts < earliest->queue.front().pts)
                    earliest = s;
            }
            // Nothing is queued and nothing can still come: each stream is drained.
            if (!earliest && !waiting)
                return RC_END_OF_FILE;
            // With 10 pictures queued and no audio yet, this reads on; once 48 are queued the
            // first picture is served, though audio could still turn up with an earlier time.
            if (waiting && (!earliest || longest < kMaxQueued)) {
                const int32_t r = Demux();
                if (r < 0)
                    return r;
                // One packet may give no sample at all, so the queues are looked at afresh.
                continue;
            }
            Decoded& front = earliest->queue.front();
            // The sample stays queued, so a repeated read fails in the same way.
            if (m_llFailAfter >= 0 && front.pts >= m_llFailAfter)
                return m_iFailCode;
            Pace(front.pts);
            // Frees what the previous read handed out for this stream. The entry is then moved and
            // popped, which passes on its picture without freeing it.
            FreeDecoded(earliest->current);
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
        // Looks the pointer up in the reader's own list instead of casting it, so a foreign or
        // null stream ends in RC_FAIL.
        for (CLavStream* owned : m_Owned)
            if (owned == in)
                s = owned;
        if (!s)
            return RC_FAIL;
        // Samples of other streams met on the way are decoded into their queues and wait there for
        // their own reads.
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
        Pace(front.pts);
        // Without a buffer from the caller the sample is lent out of the stream's memory, as in
        // ReadNextSample.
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
                // Chroma planes have half the size rounded up: a picture 321 wide has chroma rows
                // of 161 bytes.
                const int w = plane ? (pic->width + 1) / 2 : pic->width;
                const int h = plane ? (pic->height + 1) / 2 : pic->height;
                // A missing plane or a line too short for the row is refused before that plane is
                // written; the picture stays queued.
                if (!sample->data[plane] || sample->linesize[plane] < w)
                    return RC_FAIL;
                // Row by row, because the decoder's line size and the caller's may both be wider
                // than the picture, each by its own amount.
                for (int y = 0; y < h; ++y)
                    std::memcpy(sample->data[plane] + static_cast<ptrdiff_t>(y) * sample->linesize[plane],
                                pic->data[plane] + static_cast<ptrdiff_t>(y) * pic->linesize[plane], static_cast<size_t>(w));
            }
            // The size of the picture packed without padding, 115200 bytes for 320x240, whatever
            // line sizes the caller uses.
            sample->iByteCount = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, pic->width, pic->height, 1);
            sample->llStop = front.stop;
            FreeDecoded(front);
            s->queue.pop_front();
        } else {
            const size_t align = 2u * static_cast<size_t>(s->codec->ch_layout.nb_channels);
            // Rounds the room down to whole sample frames so that no channel is cut off: 1023
            // bytes of 16-bit stereo become 1020. Room for less than one frame counts as none and
            // fails.
            const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) / align * align : 0;
            if (capacity == 0)
                return RC_FAIL;
            const size_t n = std::min(capacity, front.audio.size());
            std::memcpy(sample->data[0], front.audio.data(), n);
            sample->iByteCount = static_cast<int32_t>(n);
            const int rate = s->codec->sample_rate;
            // Computed from what was really copied: 4410 frames at 44100 Hz end 100000
            // microseconds after the start.
            sample->llStop = front.pts + av_rescale(static_cast<int64_t>(n / align), 1000000, rate);
            // The rest keeps its place at the front of the queue and takes over the end just
            // computed, so consecutive partial reads join without a gap.
            if (n < front.audio.size()) {
                front.audio.erase(front.audio.begin(), front.audio.begin() + static_cast<ptrdiff_t>(n));
                front.pts = sample->llStop;
            } else {
                FreeDecoded(front);
                s->queue.pop_front();
            }
        }
        // Fill does this on the other path; here the sample was filled by hand.
        s->m_llCurSampleTime = sample->llPts;
        s->m_llNextSampleTime = sample->llStop;
        return RC_OK;
    }

    // Goes to a point at or before the position where decoding can start; Receive then drops or
    // trims what lies before m_llTarget, so the next samples begin at the position itself. A
    // negative position counts as 0.
    int32_t Seek(int64_t position) override
    {
        if (!m_pContext)
            return RC_CANNOT_SEEK;
        if (position < 0)
            position = 0;
        // Stream -1 makes libav take the time in microseconds. It expects the container's own
        // times, hence the start added back.
        if (av_seek_frame(m_pContext, -1, position + m_llStart, AVSEEK_FLAG_BACKWARD) < 0)
            return RC_CANNOT_SEEK;
        // Forgets all that was decoded for the old place. The flush is also what lets a decoder
        // that was drained at the end of the file accept packets again. The sample last handed out
        // is not freed here.
        for (CLavStream* s : m_Owned) {
            avcodec_flush_buffers(s->codec);
            for (Decoded& d : s->queue)
                FreeDecoded(d);
            s->queue.clear();
            s->drained = false;
            // Otherwise audio without a time of its own would carry on from the old position.
            s->nextAudioPts = -1;
            s->ResetReadingState();
        }
        m_bDemuxEnded = false;
        m_llTarget = position;
        return RC_OK;
    }

    // Gives back the memory of the last sample handed out, if the stream is one of this reader's;
    // samples still queued are not touched.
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
            for (CLavStream* s : m_Owned) {
                // An empty packet tells the decoder that no more input comes, which makes it give
                // up the frames it held back. They must be received before drained is set, since
                // drained together with an empty queue means the end.
                avcodec_send_packet(s->codec, nullptr);
                Receive(*s);
                s->drained = true;
            }
            return RC_OK;
        }
        for (CLavStream* s : m_Owned) {
            if (s->index != packet->stream_index)
                continue;
            // A packet the decoder refuses is passed over, so a damaged one does not end the
            // reading.
            if (avcodec_send_packet(s->codec, packet) >= 0)
                Receive(*s);
        }
        av_packet_free(&packet);
        return RC_OK;
    }

    // Takes every frame the decoder has ready, since one packet can give none, one or several, and
    // queues them with their times. Whatever ends before the last seek's target is dropped, so the
    // readers see only wanted samples.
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
                d.stop = d.pts + s.frameUs;
                d.key = frame->key_frame != 0;
                // The picture under the seek target ends at or before it: dropped.
                if (d.stop <= m_llTarget) {
                    av_frame_unref(frame);
                    continue;
                }
                d.picture = ToPlanar420(s, frame);
                if (!d.picture)
                    break;
            } else {
                const int rate = s.codec->sample_rate;
                // Audio without a time continues where the previous frame ended, or starts at 0
                // when there was none.
                d.pts = ts != AV_NOPTS_VALUE ? ToUs(ts, s.timeBase) - m_llStart
                                             : (s.nextAudioPts >= 0 ? s.nextAudioPts : 0);
                int samples = frame->nb_samples;
                int skip = 0;
                // Counts the sample frames that lie before the seek target: with the target at
                // 1000000, a frame at 990000 and 48000 Hz, that is 10000 microseconds or 480. The
                // limit keeps it within the frame.
                if (d.pts < m_llTarget)
                    skip = static_cast<int>(std::min<int64_t>(samples, av_rescale(m_llTarget - d.pts, rate, 1000000)));
                if (!ToS16(s, frame, d.audio) || skip >= samples) {
                    // The running time moves on for a dropped frame too, or the next one without a
                    // time would start too early.
                    s.nextAudioPts = d.pts + av_rescale(samples, 1000000, rate);
                    av_frame_unref(frame);
                    continue;
                }
                const size_t align = 2u * static_cast<size_t>(s.codec->ch_layout.nb_channels);
                // Cuts the skipped frames off the front, 480 x 4 = 1920 bytes for stereo, and
                // moves the start by the same amount, to exactly 1000000 in the example above.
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

    // Returns a frame of its own, which the caller must free, or null on failure. A picture
    // already in the right format is moved over without copying, which leaves the caller's frame
    // blank; any other is converted at its own size.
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
        // The scaler is reused while size and format stay the same and replaced when they change,
        // so a change in mid-stream is handled.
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

    // Converts a decoded frame to interleaved 16-bit samples. Rate and channel layout stay as they
    // are, so the output has as many sample frames as the input, and 1024 stereo frames need 1024
    // x 2 x 2 = 4096 bytes.
    bool ToS16(CLavStream& s, const AVFrame* frame, std::vector<uint8_t>& out)
    {
        // Made at the first frame, when the decoder has settled its sample format.
        if (!s.resampler) {
            if (swr_alloc_set_opts2(&s.resampler, &s.codec->ch_layout, AV_SAMPLE_FMT_S16, s.codec->sample_rate,
                                    &s.codec->ch_layout, s.codec->sample_fmt, s.codec->sample_rate, 0, nullptr) < 0 ||
                swr_init(s.resampler) < 0)
                return false;
        }
        const int channels = s.codec->ch_layout.nb_channels;
        out.resize(static_cast<size_t>(frame->nb_samples) * 2u * static_cast<size_t>(channels));
        uint8_t* dst[1] = {out.data()};
        const int got = swr_convert(s.resampler, dst, frame->nb_samples,
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (got < 0)
            return false;
        // Shrinks the buffer to what was delivered, because its size is taken as the sample's
        // length later.
        out.resize(static_cast<size_t>(got) * 2u * static_cast<size_t>(channels));
        return true;
    }

    // Describes s.current without copying it, so the sample must already have been moved there.
    // The record is reset first, and nothing from its previous use remains.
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
            // The size without padding; the lines themselves may be longer, so a consumer has to
            // step by linesize and not by iRowSize.
            sample->iByteCount = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, d.picture->width, d.picture->height, 1);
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
    // Holds a sample back until its media time, at the reader's pace, has passed since the first.
    void Pace(int64_t pts)
    {
        if (m_dPace <= 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        // The first sample sets the zero point for both clocks and goes out at once.
        if (!m_bPaced) {
            m_bPaced = true;
            m_PaceStart = now;
            m_llPaceFirst = pts;
        }
        // At pace 2, a sample 1000000 microseconds after the first is due after 500000. The due
        // time is counted from the start and not from the previous sample, so delays do not add
        // up; a late sample is not held back.
        const auto due = m_PaceStart + std::chrono::microseconds(int64_t(double(pts - m_llPaceFirst) / m_dPace));
        if (due > now)
            std::this_thread::sleep_until(due);
    }

    int64_t m_llFailAfter;
    int32_t m_iFailCode;
    double m_dPace;
    bool m_bPaced = false;
    std::chrono::steady_clock::time_point m_PaceStart;
    int64_t m_llPaceFirst = 0;
};

// Gives the extension with its dot in lower case, or an empty string: "/m/T.MP4" becomes ".mp4",
// while "/a.b/file" has its last dot before the last slash and gives nothing.
std::string LowerExtension(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = path.substr(dot);
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// ---------------------------------------------------------------------------------------
// Writers

// libav's error for a write as an engine result: a full disk or a file size limit is
// RC_DISK_FULL, anything else RC_FAIL.
int32_t WriteResult(int err)
{
    // Positive values count as success too, since avformat_write_header may return one.
    if (err >= 0)
        return RC_OK;
    return err == AVERROR(ENOSPC) || err == AVERROR(EFBIG) ? RC_DISK_FULL : RC_FAIL;
}

// One output stream's encoder.
struct OutStream {
    // Borrowed, like st: this one belongs to the writer's stream list and st to the format
    // context. The pointers freed in the destructor are owned.
    CAVOutputStream* stream = nullptr;
    AVStream* st = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;   // audio: interleaved 16-bit to the encoder's format
    AVAudioFifo* fifo = nullptr;       // audio: converted samples waiting for a whole frame
    AVFrame* frame = nullptr;
    // Unset until the first sample. For video it is the lowest time the next picture may take, for
    // audio the exact start of the next frame.
    int64_t nextPts = AV_NOPTS_VALUE;  // in the codec's time base
    int channels = 0;
    int rate = 0;

    ~OutStream()
    {
        avcodec_free_context(&codec);
        swr_free(&resampler);
        if (fifo)
            av_audio_fifo_free(fifo);
        av_frame_free(&frame);
    }
};

// What every writer of the engine shares: the file, its streams' encoders and the log of what
// it was given.
class CLavWriterBase : public CLegacyAVWriter {
public:
    explicit CLavWriterBase(CAVEngine* engine) : CLegacyAVWriter(engine) {}
    // Drops a file that was not finished: it is closed, but gets no trailer.
    ~CLavWriterBase() override { Close(); }

    void SetPath(std::string path) { m_szPath = std::move(path); }

    int32_t Reserved5(intptr_t, intptr_t) override { return RC_OK; }
    // Positions are kept in microseconds and reported in seconds.
    double GetStreamTime(CAVOutputStream* stream) override { return stream ? stream->m_llPosition / 1e6 : 0; }
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return RC_OK;
    }

    // Returns a copy made under the lock, so a test can look at it while a pull writer's thread
    // goes on adding entries.
    std::vector<WriteEntry> Log() const
    {
        std::lock_guard lock(m_LogLock);
        return m_Log;
    }
    // Returns false after 60 seconds, so a writer that hangs fails a test instead of blocking it.
    // An end reached before the call counts as well.
    bool WaitForEnd()
    {
        std::unique_lock lock(m_LogLock);
        return m_LogChanged.wait_for(lock, std::chrono::seconds(60), [&] { return m_bEnded; });
    }
    // The end also stops the wait, because no more samples will come; the size is then checked
    // again. A writer that ended after 3 samples gives false for a count of 5 without using up the
    // minute.
    bool WaitForWrites(size_t count)
    {
        std::unique_lock lock(m_LogLock);
        return m_LogChanged.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return m_Log.size() >= count || m_bEnded; }) &&
               m_Log.size() >= count;
    }

protected:
    // Sets up the muxer and one encoder for each present stream, then opens the file and writes
    // its header. It may be called again: Close drops the previous run first, while the log keeps
    // its entries. A failure returns at once and leaves what was built for Close to release.
    int32_t Open()
    {
        Close();
        {
            std::lock_guard lock(m_LogLock);
            m_bEnded = false;
        }
        const int32_t formatId = m_pFormat ? m_pFormat->GetFormatID() : 0;
        // The MPEG-2 family gets the "dvd" muxer with MPEG-2 video and MP2 audio. For the other
        // formats libav picks the container from the file name, and the codecs are MPEG-4 and AAC.
        const bool mpeg2 = formatId == FORMAT_ID_MPEG2 || formatId == FORMAT_ID_DVD_PAL || formatId == FORMAT_ID_DVD_NTSC ||
                           formatId == FORMAT_ID_SVCD_PAL || formatId == FORMAT_ID_SVCD_NTSC;
        if (avformat_alloc_output_context2(&m_pContext, nullptr, mpeg2 ? "dvd" : nullptr, m_szPath.c_str()) < 0 ||
            !m_pContext)
            return RC_FAIL;
        for (const auto& stream : m_OutputStreams) {
            // CreateWriter leaves an empty slot for a stream that is not written.
            if (!stream)
                continue;
            auto out = std::make_unique<OutStream>();
            out->stream = stream.get();
            const int32_t type = stream->GetStreamType();
            const CParamSet* set = stream->GetStreamDef()->GetEncoderParamSet();
            if (type == STREAM_TYPE_VIDEO) {
                const auto* info = dynamic_cast<const CBasicVideoInfo*>(set);
                // The cast gives null for a missing parameter set and for one of the wrong kind,
                // so both end here.
                if (!info || info->m_iWidth <= 0 || info->m_iHeight <= 0)
                    return RC_FAIL;
                const AVCodec* encoder = avcodec_find_encoder(mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_MPEG4);
                out->codec = encoder ? avcodec_alloc_context3(encoder) : nullptr;
                if (!out->codec)
                    return RC_NOT_AVAILABLE;
                out->codec->width = info->m_iWidth;
                out->codec->height = info->m_iHeight;
                out->codec->pix_fmt = AV_PIX_FMT_YUV420P;
                const int rate = info->m_iRate > 0 ? info->m_iRate : 25;
                // The scale counts only together with a valid rate; otherwise 25/1 is used as a
                // pair.
                const int scale = info->m_iRate > 0 && info->m_iScale > 0 ? info->m_iScale : 1;
                // One tick is one picture, so the times given to the encoder are picture numbers:
                // 30000/1001 gives ticks of 1001/30000 seconds.
                out->codec->time_base = AVRational{scale, rate};
                out->codec->framerate = AVRational{rate, scale};
                out->codec->bit_rate = info->m_iBitrate > 0 ? info->m_iBitrate : 1000000;
                out->codec->gop_size = mpeg2 ? 15 : 12;
                if (mpeg2) {
                    out->codec->rc_max_rate = 9000000;
                    out->codec->rc_buffer_size = 224 * 1024 * 8;
                }
            } else {
                const auto* info = dynamic_cast<const CBasicAudioInfo*>(set);
                if (!info || info->iSampleRate <= 0 || info->nChannels == 0)
                    return RC_FAIL;
                const AVCodec* encoder = avcodec_find_encoder(mpeg2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_AAC);
                out->codec = encoder ? avcodec_alloc_context3(encoder) : nullptr;
                if (!out->codec)
                    return RC_NOT_AVAILABLE;
                out->rate = info->iSampleRate;
                out->channels = info->nChannels;
                out->codec->sample_rate = info->iSampleRate;
                av_channel_layout_default(&out->codec->ch_layout, info->nChannels);
                // The encoder's first choice of sample format; the resampler made below converts
                // the 16-bit input to it.
                out->codec->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
                out->codec->bit_rate = info->iBitRate > 0 ? info->iBitRate : 128000;
                out->codec->time_base = AVRational{1, info->iSampleRate};
            }
            // Has to be set before the encoder is opened: such containers keep the codec headers
            // in one place, and the encoder must put them there instead of into the stream.
            if (m_pContext->oformat->flags & AVFMT_GLOBALHEADER)
                out->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            out->codec->thread_count = 1;
            if (avcodec_open2(out->codec, out->codec->codec, nullptr) < 0)
                return RC_FAIL;
            out->st = avformat_new_stream(m_pContext, nullptr);
            if (!out->st || avcodec_parameters_from_context(out->st->codecpar, out->codec) < 0)
                return RC_FAIL;
            // Only a wish: writing the header may change it, which is why Encode converts each
            // packet's times.
            out->st->time_base = out->codec->time_base;
            out->frame = av_frame_alloc();
            if (!out->frame)
                return RC_OUT_OF_MEMORY;
            if (type == STREAM_TYPE_AUDIO) {
                AVChannelLayout in;
                av_channel_layout_default(&in, out->channels);
                // The output side comes before the input side in this call. Only the sample format
                // changes; rate and channel count stay the same.
                if (swr_alloc_set_opts2(&out->resampler, &out->codec->ch_layout, out->codec->sample_fmt, out->rate, &in,
                                        AV_SAMPLE_FMT_S16, out->rate, 0, nullptr) < 0 ||
                    swr_init(out->resampler) < 0)
                    return RC_FAIL;
                // 4096 is only the starting size, as the fifo grows when more is written.
                out->fifo = av_audio_fifo_alloc(out->codec->sample_fmt, out->channels, 4096);
                if (!out->fifo)
                    return RC_OUT_OF_MEMORY;
            }
            m_Streams.push_back(std::move(out));
        }
        // Some formats do without a file of their own, and opening one for them would be wrong.
        if (!(m_pContext->oformat->flags & AVFMT_NOFILE)) {
            const int err = avio_open(&m_pContext->pb, m_szPath.c_str(), AVIO_FLAG_WRITE);
            if (err < 0)
                return WriteResult(err);
        }
        return WriteResult(avformat_write_header(m_pContext, nullptr));
    }

    // Logs the sample, converts it to the encoder's form and writes whatever packets come out.
    // Sample data is copied before the call returns, so the caller may release it at once. An
    // unknown stream, a null sample or a writer that is not open fails without a log entry.
    int32_t WriteSample(CAVOutputStream* stream, const MediaSample* sample)
    {
        OutStream* out = nullptr;
        for (auto& s : m_Streams)
            if (s->stream == stream)
                out = s.get();
        if (!out || !sample || !m_pContext)
            return RC_FAIL;
        {
            // Logged before the encoding, so a sample that fails below is in the log too. The lock
            // is released before waiters are woken.
            std::lock_guard lock(m_LogLock);
            m_Log.push_back(WriteEntry{stream->GetStreamType(), sample->llPts, sample->llStop});
        }
        m_LogChanged.notify_all();
        int32_t r = RC_OK;
        if (stream->GetStreamType() == STREAM_TYPE_VIDEO) {
            AVFrame* f = out->frame;
            // A new buffer for each picture, because the encoder may still hold a reference to the
            // one before.
            av_frame_unref(f);
            f->format = AV_PIX_FMT_YUV420P;
            f->width = out->codec->width;
            f->height = out->codec->height;
            if (av_frame_get_buffer(f, 0) < 0)
                return RC_OUT_OF_MEMORY;
            const uint8_t* planes[4] = {sample->data[0], sample->data[1], sample->data[2], nullptr};
            const int lines[4] = {sample->linesize[0], sample->linesize[1], sample->linesize[2], 0};
            if (!planes[0] || !planes[1] || !planes[2])
                return RC_FAIL;
            // Copies at the encoder's size without scaling, so the sample must already have the
            // output's width and height.
            av_image_copy(f->data, f->linesize, planes, lines, AV_PIX_FMT_YUV420P, f->width, f->height);
            int64_t pts = av_rescale_q(sample->llPts, AVRational{1, 1000000}, out->codec->time_base);
            // Encoders want rising times. At 25 pictures a second both 40000 and 45000 round to
            // picture 1, so the second one is moved to 2.
            if (out->nextPts != AV_NOPTS_VALUE && pts < out->nextPts)
                pts = out->nextPts;
            f->pts = pts;
            out->nextPts = pts + 1;
            r = Encode(out, f);
        } else {
            // 16-bit input: 4096 bytes of stereo are 1024 sample frames.
            const int frames = sample->iByteCount / (2 * out->channels);
            // Only the first sample's time is used; from there on the time follows from the number
            // of samples written.
            if (out->nextPts == AV_NOPTS_VALUE)
                out->nextPts = av_rescale_q(sample->llPts, AVRational{1, 1000000}, out->codec->time_base);
            if (frames > 0) {
                uint8_t** converted = nullptr;
                if (av_samples_alloc_array_and_samples(&converted, nullptr, out->channels, frames,
                                                       out->codec->sample_fmt, 0) < 0)
                    return RC_OUT_OF_MEMORY;
                const uint8_t* in[1] = {sample->data[0]};
                const int n = swr_convert(out->resampler, converted, frames, in, frames);
                if (n > 0)
                    av_audio_fifo_write(out->fifo, reinterpret_cast<void**>(converted), n);
                // First the sample block, then the array that points to it; the other way round
                // the block's address would be gone.
                av_freep(&converted[0]);
                av_freep(&converted);
            }
            r = DrainAudio(out, false);
        }
        // Moves on even after a failed write. The pull writer compares these positions to choose
        // its next stream.
        stream->m_llPosition = sample->llStop;
        return r;
    }

    // Flushes the encoders and finishes the file.
    int32_t Finish()
    {
        if (!m_pContext)
            return RC_FAIL;
        int32_t r = RC_OK;
        // For each stream the remaining audio has to reach the encoder before the null frame,
        // after which it takes no more. The trailer comes last, when the packets of every stream
        // are written.
        for (auto& out : m_Streams) {
            if (out->fifo && r == RC_OK)
                r = DrainAudio(out.get(), true);
            if (r == RC_OK)
                r = Encode(out.get(), nullptr);
        }
        if (r == RC_OK)
            r = WriteResult(av_write_trailer(m_pContext));
        // A failed write may show only in the I/O context and not in a return value. Closing
        // flushes the last buffer and can fail as well, so its result is looked at too, but the
        // first error is the one returned.
        if (r == RC_OK && m_pContext->pb && m_pContext->pb->error < 0)
            r = WriteResult(m_pContext->pb->error);
        const int closed = m_pContext->pb ? avio_closep(&m_pContext->pb) : 0;
        if (r == RC_OK)
            r = WriteResult(closed);
        // Releases everything, so a second Finish finds no context and returns RC_FAIL.
        Close();
        return r;
    }

    // Can be called at any time and repeatedly. The streams go first because their st pointers
    // lead into the context freed after them.
    void Close()
    {
        m_Streams.clear();
        if (m_pContext) {
            // Freeing the context does not close the file, so that is done before.
            if (m_pContext->pb)
                avio_closep(&m_pContext->pb);
            avformat_free_context(m_pContext);
            m_pContext = nullptr;
        }
    }

    // Wakes the waiters for good: the flag stays set until the next Open. Each way a run can end
    // has to come through here, or a waiting test sits out its 60 seconds.
    void MarkEnded()
    {
        {
            std::lock_guard lock(m_LogLock);
            m_bEnded = true;
        }
        m_LogChanged.notify_all();
    }

private:
    // Cuts the waiting audio into frames of the encoder's size; with last set it also takes the
    // remainder. With 3000 samples and a frame size of 1152, two frames go out and 696 samples
    // wait. If nothing was written nextPts is still unset, but then the fifo is empty and the loop
    // does not run.
    int32_t DrainAudio(OutStream* out, bool last)
    {
        // Encoders that take any length report 0 here, and 1024 is used for them.
        const int size = out->codec->frame_size > 0 ? out->codec->frame_size : 1024;
        while (av_audio_fifo_size(out->fifo) >= size || (last && av_audio_fifo_size(out->fifo) > 0)) {
            const int have = std::min(size, av_audio_fifo_size(out->fifo));
            AVFrame* f = out->frame;
            av_frame_unref(f);
            f->format = out->codec->sample_fmt;
            f->sample_rate = out->rate;
            av_channel_layout_copy(&f->ch_layout, &out->codec->ch_layout);
            // A short last frame is padded with silence for encoders that take whole frames only.
            const bool small = (out->codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0 ||
                               (out->codec->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
            f->nb_samples = have < size && !small ? size : have;
            if (av_frame_get_buffer(f, 0) < 0)
                return RC_OUT_OF_MEMORY;
            // Silence goes in before the samples, so the part behind a short last frame is silent
            // and not leftover memory.
            av_samples_set_silence(f->data, 0, f->nb_samples, out->channels, out->codec->sample_fmt);
            av_audio_fifo_read(out->fifo, reinterpret_cast<void**>(f->data), have);
            f->pts = out->nextPts;
            // The time base is one sample, so the count is also the step in time.
            out->nextPts += f->nb_samples;
            const int32_t r = Encode(out, f);
            if (r != RC_OK)
                return r;
        }
        return RC_OK;
    }

    // Hands one frame to the encoder, or null to make it give up its last packets, and writes all
    // packets that are ready. The loop ends when the encoder has none left for now, which is no
    // error, so r changes only through a failed write.
    int32_t Encode(OutStream* out, AVFrame* frame)
    {
        int err = avcodec_send_frame(out->codec, frame);
        if (err < 0)
            return RC_FAIL;
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return RC_OUT_OF_MEMORY;
        int32_t r = RC_OK;
        while ((err = avcodec_receive_packet(out->codec, packet)) >= 0) {
            // One picture per packet, so that the container's last picture lasts a frame too.
            if (packet->duration <= 0 && out->codec->codec_type == AVMEDIA_TYPE_VIDEO)
                packet->duration = 1;
            av_packet_rescale_ts(packet, out->codec->time_base, out->st->time_base);
            packet->stream_index = out->st->index;
            // Takes over the packet's data and leaves it blank, so the same packet can be filled
            // again. The I/O context is checked as well, because a failure may show up only there.
            err = av_interleaved_write_frame(m_pContext, packet);
            if (err >= 0 && m_pContext->pb && m_pContext->pb->error < 0)
                err = m_pContext->pb->error;
            if (err < 0) {
                r = WriteResult(err);
                break;
            }
        }
        av_packet_free(&packet);
        return r;
    }

    std::string m_szPath;
    AVFormatContext* m_pContext = nullptr;
    std::vector<std::unique_ptr<OutStream>> m_Streams;
    // Guards m_Log and m_bEnded, which the writing thread and a waiting test share. It is mutable
    // because Log is const.
    mutable std::mutex m_LogLock;
    std::condition_variable m_LogChanged;
    std::vector<WriteEntry> m_Log;
    bool m_bEnded = false;
};

// Pushed to by the push muxer: one sample per Write, the file finished by WriteDone.
class CLavPushWriter final : public CLavWriterBase {
public:
    using CLavWriterBase::CLavWriterBase;

    int32_t BeginWriting() override
    {
        CAVWriter::BeginWriting();
        return Open();
    }
    // After a failure no WriteDone may follow, so the end is marked here and waiting tests go on.
    int32_t Write(CAVOutputStream* stream, MediaSample* sample) override
    {
        const int32_t r = WriteSample(stream, sample);
        if (r != RC_OK)
            MarkEnded();
        return r;
    }
    // The end is marked whether the file could be finished or not; the result tells which.
    int32_t WriteDone() override
    {
        const int32_t r = Finish();
        MarkEnded();
        return r;
    }
    // After WriteDone the context is gone already and this closes nothing more. Without it, the
    // file is dropped unfinished.
    int32_t EndWriting() override
    {
        Close();
        MarkEnded();
        return RC_OK;
    }
};

// Pulls its samples through the pull muxer's IPullSource on a thread of its own, started by
// BeginWriting: always the stream written least far, until every stream ended.
class CLavPullWriter final : public CLavWriterBase, public IPullClient {
public:
    explicit CLavPullWriter(CAVEngine* engine) : CLavWriterBase(engine) { m_bPull = 1; }
    // The thread uses this object and its base, so it has to end before any member is destroyed;
    // destroying a thread that is still joinable would also terminate the program.
    ~CLavPullWriter() override { Join(); }

    IPullClient* Reserved9() override { return this; }
    void SetPullSource(IPullSource* source) override { m_pSource = source; }
    int32_t GetPullState() const override { return m_iState; }
    int32_t GetPullError() const override { return m_iError; }

    int32_t BeginWriting() override
    {
        // A second start waits for the previous run to end before Open replaces the encoders under
        // it.
        CAVWriter::BeginWriting();
        Join();
        if (!m_pSource)
            return RC_FAIL;
        const int32_t r = Open();
        if (r != RC_OK)
            return r;
        // Stands for the time of the run as well: the state reads as aborted until Pull stores its
        // outcome. It is set before the thread starts, so it cannot overwrite that outcome.
        m_iState = PULL_STATE_ABORTED;
        m_Thread = std::thread([this] { Pull(); });
        return RC_OK;
    }
    int32_t Write(CAVOutputStream*, MediaSample*) override { return RC_NOT_SUPPORTED; }
    // Blocks until the pull loop has ended by itself; nothing here asks it to stop early.
    int32_t EndWriting() override
    {
        Join();
        Close();
        return RC_OK;
    }

private:
    void Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }

    void Pull()
    {
        std::vector<CAVOutputStream*> open;
        for (const auto& s : m_OutputStreams)
            if (s)
                open.push_back(s.get());
        int32_t state = PULL_STATE_COMPLETED;
        while (!open.empty()) {
            // Picking the stream that lags most keeps the file interleaved: with video at 80000
            // and audio at 46440, audio is next.
            auto least = std::min_element(open.begin(), open.end(), [](CAVOutputStream* a, CAVOutputStream* b) {
                return a->m_llPosition < b->m_llPosition;
            });
            int32_t type = -1;
            MediaSample* sample = nullptr;
            const int32_t r = m_pSource->PullSample(*least, type, sample);
            // 1 says that this stream has ended, and the others go on. A negative result or a
            // missing sample ends the whole run.
            if (r == 1) {
                open.erase(least);
                continue;
            }
            if (r < 0 || !sample) {
                state = PULL_STATE_FAILED;
                m_iError = RC_FAIL;
                break;
            }
            const int32_t w = WriteSample(*least, sample);
            // The sample is released before the result is looked at, so it goes back after a
            // failed write as well.
            m_pSource->ReleaseSample(sample);
            if (w != RC_OK) {
                state = PULL_STATE_FAILED;
                m_iError = w;
                break;
            }
        }
        // The file gets its trailer only when every stream ran to its end, and an error while
        // finishing still turns the run into a failed one.
        if (state == PULL_STATE_COMPLETED) {
            const int32_t f = Finish();
            if (f != RC_OK) {
                state = PULL_STATE_FAILED;
                m_iError = f;
            }
        }
        // The order matters: the state is in place before the source is told and before waiters
        // wake, so whoever is woken by the end reads the final state.
        m_iState = state;
        m_pSource->EndPulling(state);
        MarkEnded();
    }

    IPullSource* m_pSource = nullptr;
    std::atomic<int32_t> m_iState{PULL_STATE_ABORTED};
    std::atomic<int32_t> m_iError{RC_OK};
    std::thread m_Thread;
};

} // namespace

// The extensions are compared as they stand with LowerExtension's result, so they must be in lower
// case and begin with a dot, as in ".mp4".
CLavEngine::CLavEngine(std::vector<std::string> extensions) : m_Extensions(std::move(extensions))
{
    m_iEngineID = ENGINE_ID_LAVTEST;
}

// ProbeFile and CreateReader look up the format registered here.
int32_t CLavEngine::Init()
{
    AddInputFormat(kFormatId);
    return RC_OK;
}

// A path without an extension is not claimed, even if the list contains an empty string.
bool CLavEngine::Claims(const std::string& path) const
{
    const std::string ext = LowerExtension(path);
    return !ext.empty() && std::find(m_Extensions.begin(), m_Extensions.end(), ext) != m_Extensions.end();
}

// E_NOTIMPL says that the file is not this engine's, RC_FAIL that it was claimed but could not be
// opened.
int32_t CLavEngine::ProbeFile(const std::string& path, CSrcFile* file)
{
    if (!file || !Claims(path))
        return E_NOTIMPL;
    // The engine's failure point and pace are left out on purpose, so probing is neither slowed
    // nor made to fail by them. The reader is gone when the call returns.
    CLavReader reader(this, -1, RC_FAIL, 0);
    if (reader.Open(path, FindInputFormat(kFormatId)) != RC_OK)
        return RC_FAIL;
    file->OpenFromReader(&reader);
    return RC_OK;
}

// On success the caller gets the reader; on failure the output stays null and the half-open reader
// is deleted here.
int32_t CLavEngine::CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* /*graph*/, CAVReader*& reader,
                                 uint32_t /*flags*/)
{
    reader = nullptr;
    if (!file)
        return E_POINTER;
    // The test settings are copied into the reader, so changing them on the engine affects only
    // readers made afterwards.
    auto* made = new (std::nothrow) CLavReader(this, m_llFailAfter, m_iFailCode, m_dPace);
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

// Only prepares the writer; the output file is opened by BeginWriting. m_bPullWriters selects the
// kind for each call.
int32_t CLavEngine::CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* /*graph*/, CAVWriter*& writer,
                                 uint32_t /*flags*/)
{
    writer = nullptr;
    if (!file || !file->GetFormat())
        return E_POINTER;
    std::unique_ptr<CLavWriterBase> made;
    if (m_bPullWriters)
        made.reset(new (std::nothrow) CLavPullWriter(this));
    else
        made.reset(new (std::nothrow) CLavPushWriter(this));
    if (!made)
        return RC_OUT_OF_MEMORY;
    made->m_pFormat = file->GetFormat();
    made->SetPath(file->GetDestFileName());
    int32_t index = 0;
    for (const auto& def : file->GetStreamDefs()) {
        std::unique_ptr<CAVOutputStream> stream;
        if (!def->m_bSkip && def->GetStreamType() == STREAM_TYPE_VIDEO)
            stream = std::make_unique<CVideoOutputStream>(def.get());
        else if (!def->m_bSkip && def->GetStreamType() == STREAM_TYPE_AUDIO)
            stream = std::make_unique<CAudioOutputStream>(def.get());
        if (stream)
            stream->m_iIndex = index;
        // A skipped definition adds an empty stream, so a stream's position and index match those
        // of its definition: with the second of three skipped, the others have 0 and 2.
        made->AddOutputStream(std::move(stream));
        ++index;
    }
    writer = made.release();
    return RC_OK;
}

// A writer of another kind, or a null one, gives an empty log.
std::vector<WriteEntry> WriteLogOf(CAVWriter* writer)
{
    auto* ours = dynamic_cast<CLavWriterBase*>(writer);
    return ours ? ours->Log() : std::vector<WriteEntry>{};
}

// False both when the wait timed out and when the writer is null or not one of this engine's.
bool WaitForEnd(CAVWriter* writer)
{
    auto* ours = dynamic_cast<CLavWriterBase*>(writer);
    return ours && ours->WaitForEnd();
}

bool WaitForWrites(CAVWriter* writer, size_t count)
{
    auto* ours = dynamic_cast<CLavWriterBase*>(writer);
    return ours && ours->WaitForWrites(count);
}

// The lambda keeps its own copy of the extensions, so it can be called long after this function
// returned. Each call makes a new engine, or gives null when memory is short.
EngineMaker LavEngineMaker(std::vector<std::string> extensions)
{
    return EngineMaker{ENGINE_ID_LAVTEST, "Test engine", true, [extensions] {
                           return static_cast<CAVEngine*>(new (std::nothrow) CLavEngine(extensions));
                       }};
}

} // namespace bnx::lavtest
