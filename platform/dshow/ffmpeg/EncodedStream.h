#pragma once
// One stream that an encoder-writer (the WM ASF Writer, the FLV encoder) encodes itself: the
// codec context and what feeds it, pictures scaled into one frame and PCM resampled into a
// FIFO that is cut into the encoder's frames. The writer owns the muxing; these helpers stop
// where a frame is ready for its encoder.
#include "platform/dshow/ffmpeg/EncoderInput.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>

namespace platform::dshow::ffmpeg {

struct EncodedStream {
    CodecContextPtr ctx;
    int index = -1;
    bool eos = false;
    // video
    InputFormat in;
    SwsContext* sws = nullptr;
    int64_t lastPts = INT64_MIN;
    // audio
    PcmInput pcm;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    int64_t nextPts = AV_NOPTS_VALUE;
    FramePtr frame;
    FramePtr borrowed; // video: a decoder's picture handed on by reference (see TakePicture)

    void Close()
    {
        ctx.reset();
        sws_freeContext(sws);
        sws = nullptr;
        swr_free(&swr);
        if (fifo) {
            av_audio_fifo_free(fifo);
            fifo = nullptr;
        }
        frame.reset();
        borrowed.reset();
        index = -1;
        eos = false;
        lastPts = INT64_MIN;
        nextPts = AV_NOPTS_VALUE;
    }
};

// The sample's picture for the encoder in *use (s.frame or s.borrowed, see TakePicture), its
// time from `start` (kNoTime: one after the last) and never before the last one's. S_FALSE for a
// picture shorter than its format, which is not read.
inline HRESULT PictureToFrame(EncodedStream& s, IMediaSample* sample, REFERENCE_TIME start, AVFrame** use)
{
    const HRESULT taken = TakePicture(sample, s.in, s.sws, *s.ctx, s.frame.get(), s.borrowed.get(), use);
    if (taken != S_OK)
        return taken;
    int64_t pts = s.lastPts == INT64_MIN ? 0 : s.lastPts + 1;
    if (start != kNoTime) {
        const int64_t fromTime = av_rescale_q(start, kRefTimeBase, s.ctx->time_base);
        if (s.lastPts == INT64_MIN || fromTime > s.lastPts)
            pts = fromTime;
    }
    s.lastPts = pts;
    (*use)->pts = pts;
    (*use)->pict_type = AV_PICTURE_TYPE_NONE;
    return S_OK;
}

// The PCM resampled into the FIFO; the first sample's time (kNoTime: 0) starts the count.
// S_FALSE when the data holds no whole sample frame.
inline HRESULT PcmToFifo(EncodedStream& s, const BYTE* data, LONG size, REFERENCE_TIME start)
{
    const int bytesPerFrame = s.pcm.channels * s.pcm.bits / 8;
    const int inSamples = bytesPerFrame > 0 ? size / bytesPerFrame : 0;
    if (inSamples <= 0)
        return S_FALSE;
    if (s.nextPts == AV_NOPTS_VALUE)
        s.nextPts = start != kNoTime ? std::max<int64_t>(0, av_rescale(start, s.ctx->sample_rate, UNITS)) : 0;
    const int outMax = swr_get_out_samples(s.swr, inSamples);
    uint8_t** out = nullptr;
    if (av_samples_alloc_array_and_samples(&out, nullptr, s.ctx->ch_layout.nb_channels, std::max(outMax, 1),
                                           s.ctx->sample_fmt, 0) < 0)
        return E_OUTOFMEMORY;
    const uint8_t* in[1] = {data};
    const int got = swr_convert(s.swr, out, outMax, in, inSamples);
    HRESULT hr = S_OK;
    if (got > 0 && av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(out), got) < got)
        hr = E_OUTOFMEMORY;
    av_freep(&out[0]);
    av_freep(&out);
    return hr;
}

// The FIFO's whole encoder frames (with `all`, the rest too) handed to `encode` in order.
// `defaultFrameSize` serves an encoder without a frame size of its own; with `padLast` the last
// short frame is filled up with silence, for encoders that take whole frames only.
template <class Encode>
HRESULT DrainFifo(EncodedStream& s, bool all, int defaultFrameSize, bool padLast, Encode&& encode)
{
    const int frameSize = s.ctx->frame_size > 0 ? s.ctx->frame_size : defaultFrameSize;
    return CutFifo(*s.ctx, s.fifo, &s.nextPts, frameSize, all, padLast, encode);
}

} // namespace platform::dshow::ffmpeg
