/*
 * Wraps a libavcodec decoder in a send-and-drain loop and turns media samples into the packets it
 * takes. Open must succeed before Decode; Decode then sends one packet and passes the frames that
 * come out to the caller's function through Drain. Errors in the data do not stop decoding: they
 * set a flag, which NewDamage reports a single time until the next Open.
 */
#include "platform/dshow/ffmpeg/Decoding.h"

#include "platform/dshow/ffmpeg/PacketSample.h"

#include <cstring>

namespace platform::dshow::ffmpeg {

namespace {
// FFmpeg's own decoding threads hand frames over through atomics of an uninstrumented library,
// which the thread sanitizer reports as races inside FFmpeg. Under it, decoding stays on the
// streaming thread so the checks are about the graph's threads.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDecoderThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kDecoderThreads = false;
#else
constexpr bool kDecoderThreads = true;
#endif
#else
constexpr bool kDecoderThreads = true;
#endif
} // namespace

HRESULT DecoderCore::Open(const AVCodecParameters& params, bool threads)
{
    Close();
    const AVCodec* codec = avcodec_find_decoder(params.codec_id);
    if (!codec)
        return VFW_E_UNSUPPORTED_STREAM;
    m_ctx.reset(avcodec_alloc_context3(codec));
    m_frame = MakeFrame();
    if (!m_ctx || !m_frame || avcodec_parameters_to_context(m_ctx.get(), &params) < 0) {
        Close();
        return E_OUTOFMEMORY;
    }
    // Packets arrive with their times in 100 ns units, and the decoder has to know that unit to
    // interpret them.
    m_ctx->pkt_timebase = kRefTimeBase;
    if (threads && kDecoderThreads) {
        m_ctx->thread_count = 0; // as many as the machine has
        m_ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (avcodec_open2(m_ctx.get(), codec, nullptr) < 0) {
        Close();
        return VFW_E_UNSUPPORTED_STREAM;
    }
    m_watch = std::make_unique<DamageWatch>(m_ctx.get());
    m_damaged = false;
    m_reported = false;
    return S_OK;
}

void DecoderCore::Close()
{
    // The watch was made from the context, so it goes before the context does.
    m_watch.reset();
    m_ctx.reset();
    m_frame.reset();
}

void DecoderCore::Flush()
{
    if (m_ctx)
        avcodec_flush_buffers(m_ctx.get());
}

HRESULT DecoderCore::Drain(const std::function<HRESULT(AVFrame*)>& take)
{
    for (;;) {
        const int got = avcodec_receive_frame(m_ctx.get(), m_frame.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return S_OK;
        // A frame that fails to decode is noted and ends this drain with S_OK, so the caller goes
        // on with the next packet.
        if (got < 0) {
            m_damaged = true;
            return S_OK;
        }
        if (m_frame->decode_error_flags || (m_frame->flags & AV_FRAME_FLAG_CORRUPT))
            m_damaged = true;
        const HRESULT hr = take(m_frame.get());
        // The same frame object is filled again on the next turn, so a taker that keeps the
        // picture or sound needs its own reference.
        av_frame_unref(m_frame.get());
        if (hr != S_OK)
            return hr;
    }
}

HRESULT DecoderCore::Decode(const AVPacket* packet, const std::function<HRESULT(AVFrame*)>& take)
{
    if (!m_ctx)
        return VFW_E_WRONG_STATE;
    for (;;) {
        const int sent = avcodec_send_packet(m_ctx.get(), packet);
        if (sent == AVERROR(EAGAIN)) {
            // Its output first, then the packet again.
            const HRESULT hr = Drain(take);
            if (hr != S_OK)
                return hr;
            continue;
        }
        // AVERROR_EOF means the decoder was already told that the stream ended, which is no
        // damage.
        if (sent < 0 && sent != AVERROR_EOF)
            m_damaged = true;
        break;
    }
    return Drain(take);
}

bool DecoderCore::NewDamage()
{
    if (m_reported || !(m_damaged || (m_watch && m_watch->Seen())))
        return false;
    m_reported = true;
    return true;
}

HRESULT PacketFromSample(IMediaSample* sample, bool dtsFromMediaTime, AVPacket* packet)
{
    av_packet_unref(packet);
    if (const AVPacket* carried = PacketOfSample(sample)) {
        if (av_packet_ref(packet, carried) < 0)
            return E_OUTOFMEMORY;
    } else {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const LONG length = sample->GetActualDataLength();
        if (length > 0 && data) {
            if (av_new_packet(packet, length) < 0)
                return E_OUTOFMEMORY;
            std::memcpy(packet->data, data, static_cast<size_t>(length));
        }
    }
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT timed = sample->GetTime(&start, &stop);
    // A sample with a start but no stop time answers VFW_S_NO_STOP_TIME, a success code: its start
    // is used, while the duration stays 0 because that needs S_OK. Start 400000 and stop 800000
    // give pts 400000 and duration 400000.
    packet->pts = SUCCEEDED(timed) ? start : AV_NOPTS_VALUE;
    packet->duration = timed == S_OK ? stop - start : 0;
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (dtsFromMediaTime)
        packet->dts = sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK ? mediaStart : AV_NOPTS_VALUE;
    else
        packet->dts = packet->pts;
    packet->time_base = kRefTimeBase;
    if (sample->IsSyncPoint() == S_OK)
        packet->flags |= AV_PKT_FLAG_KEY;
    return S_OK;
}

} // namespace platform::dshow::ffmpeg
