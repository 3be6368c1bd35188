#pragma once
// What the encoding filters (the compressors, the MPEG video encoder and transcoder, the
// encoder-writers) do with what comes out of an encoder: its packets drained after each frame,
// and, for the filters with an output pin, each packet delivered downstream as one sample. All
// run on the streaming thread that feeds the encoder; none keeps anything between calls.
#include "platform/dshow/Allocator.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/ffmpeg/LibAv.h"

#include <algorithm>
#include <cstring>

namespace platform::dshow::ffmpeg {

// Every packet the encoder has ready handed to `take` in order, then unreferenced (`take` may
// also move it on, as a muxer's write does). S_OK once the encoder wants more (or has ended),
// E_FAIL when it fails, else the first answer of `take` other than S_OK.
template <class Take>
HRESULT ReceivePackets(AVCodecContext* ctx, AVPacket* packet, Take&& take)
{
    for (;;) {
        const int err = avcodec_receive_packet(ctx, packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return S_OK;
        if (err < 0)
            return E_FAIL;
        const HRESULT hr = take(packet);
        av_packet_unref(packet);
        if (hr != S_OK)
            return hr;
    }
}

// One frame (null: the end of the stream) sent to the encoder and its packets drained as above.
// A frame after the end is no error. When the encoder refuses the frame the answer is E_FAIL
// and *refused (when given) FFmpeg's code, for the caller's log line; otherwise it is left 0.
template <class Take>
HRESULT EncodeFrame(AVCodecContext* ctx, const AVFrame* frame, AVPacket* packet, int* refused, Take&& take)
{
    const int err = avcodec_send_frame(ctx, frame);
    if (err < 0 && err != AVERROR_EOF) {
        if (refused)
            *refused = err;
        return E_FAIL;
    }
    return ReceivePackets(ctx, packet, take);
}

// The output allocator asked for at least `minBuffers` buffers of at least `size` bytes; E_FAIL
// when the buffers it gives are smaller.
inline HRESULT SetOutputBuffers(IMemAllocator* allocator, const ALLOCATOR_PROPERTIES* request, LONG minBuffers,
                                LONG size)
{
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = AskForBuffers(allocator, *request, minBuffers, size, 1, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < size ? E_FAIL : S_OK;
}

// Where a packet's sample sits: its times (start, stop) and media times, and whether it is a
// sync point.
struct PacketTimes {
    REFERENCE_TIME start = 0, stop = 0;
    LONGLONG mediaStart = 0, mediaStop = 0;
    bool sync = false;
};

// A video packet's times from the encoder's time base: the presentation time (else the decoding
// time) as sample time and the decoding time (else the presentation time) as media time, each
// `duration` ticks long; a sync point where the packet is a key frame.
inline PacketTimes VideoPacketTimes(const AVPacket& packet, AVRational timeBase, int64_t duration)
{
    const int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    const int64_t dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : pts;
    PacketTimes t;
    t.start = av_rescale_q(pts, timeBase, kRefTimeBase);
    t.stop = av_rescale_q(pts + duration, timeBase, kRefTimeBase);
    t.mediaStart = av_rescale_q(dts, timeBase, kRefTimeBase);
    t.mediaStop = av_rescale_q(dts + duration, timeBase, kRefTimeBase);
    t.sync = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    return t;
}

// The packet copied into a delivery buffer of `pin` with its times, neither a discontinuity nor
// preroll, and delivered. E_FAIL when the buffer is too small; else what the pin answered.
inline HRESULT DeliverPacket(CBaseOutputPin* pin, const AVPacket& packet, const PacketTimes& times)
{
    IMediaSample* out = nullptr;
    HRESULT hr = pin->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    if (out->GetSize() < packet.size) {
        out->Release();
        return E_FAIL;
    }
    BYTE* buffer = nullptr;
    out->GetPointer(&buffer);
    if (packet.size > 0)
        std::memcpy(buffer, packet.data, static_cast<size_t>(packet.size));
    out->SetActualDataLength(packet.size);
    REFERENCE_TIME t0 = times.start, t1 = times.stop;
    out->SetTime(&t0, &t1);
    LONGLONG m0 = times.mediaStart, m1 = times.mediaStop;
    out->SetMediaTime(&m0, &m1);
    out->SetSyncPoint(times.sync ? 1 : 0);
    out->SetDiscontinuity(0);
    out->SetPreroll(0);
    hr = pin->Deliver(out);
    out->Release();
    return hr;
}

} // namespace platform::dshow::ffmpeg
