#pragma once
// What the encoding filters take in: uncompressed video (IYUV/YV12, YUY2, RGB32, RGB24 in a
// VIDEOINFOHEADER) and 8- or 16-bit PCM, read from the input pin's media type, and what turns
// them into the encoder's frames: the scaler and its picture, the resampler, the cutting of
// resampled PCM into frames. Shared by the compressors and the encoder-writers.
#include "platform/dshow/MediaType.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/FrameSample.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>

namespace platform::dshow::ffmpeg {

inline constexpr int kMinSize = 16;
inline constexpr int kMaxSize = 4096;

struct InputFormat {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    bool swapUV = false;
    bool bottomUp = false;
    int rgbStride = 0; // DIB rows are padded to 4 bytes
    REFERENCE_TIME frameTime = 0;
};

inline bool InputOfType(const AM_MEDIA_TYPE& mt, InputFormat* out)
{
    if (mt.majortype != MEDIATYPE_Video || mt.formattype != FORMAT_VideoInfo || !mt.pbFormat ||
        mt.cbFormat < sizeof(VIDEOINFOHEADER))
        return false;
    InputFormat f;
    f.format = PixelFormatOfSubtype(mt.subtype, &f.swapUV);
    if (f.format == AV_PIX_FMT_NONE)
        return false;
    if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUYV422 && f.format != AV_PIX_FMT_BGR0 &&
        f.format != AV_PIX_FMT_BGR24)
        return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    f.width = vih->bmiHeader.biWidth;
    const LONG h = vih->bmiHeader.biHeight;
    f.height = h < 0 ? -h : h;
    if (f.width < kMinSize || f.width > kMaxSize || f.height < kMinSize || f.height > kMaxSize)
        return false;
    const bool rgb = f.format == AV_PIX_FMT_BGR0 || f.format == AV_PIX_FMT_BGR24;
    f.bottomUp = rgb && h > 0;
    if (rgb)
        f.rgbStride = ((f.width * (f.format == AV_PIX_FMT_BGR24 ? 24 : 32) + 31) / 32) * 4;
    f.frameTime = vih->AvgTimePerFrame;
    *out = f;
    return true;
}

inline LONG InputImageSize(const InputFormat& f)
{
    if (f.rgbStride)
        return f.rgbStride * f.height;
    return av_image_get_buffer_size(f.format, f.width, f.height, 1);
}

// The picture's planes in a sample of InputImageSize bytes (bottom-up RGB read upside down).
inline void InputPlanes(const InputFormat& f, const BYTE* data, const uint8_t* planes[4], int strides[4])
{
    if (f.rgbStride) {
        if (f.bottomUp) {
            planes[0] = data + static_cast<ptrdiff_t>(f.rgbStride) * (f.height - 1);
            strides[0] = -f.rgbStride;
        } else {
            planes[0] = data;
            strides[0] = f.rgbStride;
        }
        return;
    }
    av_image_fill_arrays(const_cast<uint8_t**>(planes), strides, data, f.format, f.width, f.height, 1);
    if (f.swapUV)
        std::swap(planes[1], planes[2]);
}

struct PcmInput {
    int rate = 0;
    int channels = 0;
    int bits = 0;
};

inline bool PcmOfType(const AM_MEDIA_TYPE& mt, PcmInput* out)
{
    if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM || mt.formattype != FORMAT_WaveFormatEx ||
        !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
        return false;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    if (wf->wFormatTag != WAVE_FORMAT_PCM || (wf->wBitsPerSample != 8 && wf->wBitsPerSample != 16) ||
        wf->nChannels < 1 || wf->nChannels > 8 || wf->nSamplesPerSec < 1000 || wf->nSamplesPerSec > 192000)
        return false;
    *out = PcmInput{static_cast<int>(wf->nSamplesPerSec), wf->nChannels, wf->wBitsPerSample};
    return true;
}

// The scaler from the input's pictures to the encoder's size and format, and `frame` given the
// buffer of one such picture. The caller owns both (sws_freeContext, the frame's owner) also on
// failure; E_OUTOFMEMORY when either could not be made.
inline HRESULT OpenScaler(const InputFormat& in, const AVCodecContext& ctx, SwsContext** sws, AVFrame* frame)
{
    frame->format = ctx.pix_fmt;
    frame->width = ctx.width;
    frame->height = ctx.height;
    if (av_frame_get_buffer(frame, 0) < 0)
        return E_OUTOFMEMORY;
    *sws = sws_getContext(in.width, in.height, in.format, ctx.width, ctx.height, ctx.pix_fmt, SWS_BICUBIC, nullptr,
                          nullptr, nullptr);
    return *sws ? S_OK : E_OUTOFMEMORY;
}

// The picture in `data` (InputImageSize bytes at least: the caller checks) scaled into `frame`.
inline HRESULT ScalePicture(SwsContext* sws, const InputFormat& in, const BYTE* data, AVFrame* frame)
{
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    InputPlanes(in, data, planes, strides);
    if (av_frame_make_writable(frame) < 0)
        return E_OUTOFMEMORY;
    sws_scale(sws, planes, strides, 0, in.height, frame->data, frame->linesize);
    return S_OK;
}

// `out` made the encoder's picture reading `frame`'s planes by reference, without their bytes:
// false when the encoder takes another format or size (or no reference could be taken). Only
// the picture goes over, none of the decoder's other facts about it, as with a scaled picture.
inline bool ReferencePicture(const AVFrame& frame, const AVCodecContext& ctx, AVFrame* out)
{
    if (frame.format != ctx.pix_fmt || frame.width != ctx.width || frame.height != ctx.height)
        return false;
    av_frame_unref(out);
    out->format = frame.format;
    out->width = frame.width;
    out->height = frame.height;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        out->data[i] = frame.data[i];
        out->linesize[i] = frame.linesize[i];
        if (frame.buf[i] && !(out->buf[i] = av_buffer_ref(frame.buf[i]))) {
            av_frame_unref(out);
            return false;
        }
    }
    out->extended_data = out->data;
    return true;
}

// The picture of `sample` for the encoder of `ctx`, in *use. A decoder's picture the sample
// carries (see FrameSample.h) of the input's format and size is read where it is: handed over
// by reference in `borrowed` when the encoder takes it as it is, else scaled from its planes into
// `scaled`. Any other sample's bytes are scaled into `scaled`. S_FALSE for a sample shorter than
// its picture, which is not read.
inline HRESULT TakePicture(IMediaSample* sample, const InputFormat& in, SwsContext* sws, const AVCodecContext& ctx,
                           AVFrame* scaled, AVFrame* borrowed, AVFrame** use)
{
    const AVFrame* carried = CarriedFrame(sample);
    if (carried && carried->format == in.format && carried->width == in.width && carried->height == in.height &&
        !in.swapUV && !in.rgbStride) {
        if (ReferencePicture(*carried, ctx, borrowed)) {
            *use = borrowed;
            return S_OK;
        }
        if (av_frame_make_writable(scaled) < 0)
            return E_OUTOFMEMORY;
        sws_scale(sws, carried->data, carried->linesize, 0, carried->height, scaled->data, scaled->linesize);
        *use = scaled;
        return S_OK;
    }
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data)
        return E_POINTER;
    if (sample->GetActualDataLength() < InputImageSize(in))
        return S_FALSE;
    *use = scaled;
    return ScalePicture(sws, in, data, scaled);
}

// The resampler from the PCM input to the encoder's rate, channels and sample format; the caller
// frees it (swr_free) also on failure.
inline HRESULT OpenResampler(const PcmInput& in, AVCodecContext& ctx, SwrContext** swr)
{
    AVChannelLayout inLayout{};
    av_channel_layout_default(&inLayout, in.channels);
    const AVSampleFormat inFormat = in.bits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    const int err = swr_alloc_set_opts2(swr, &ctx.ch_layout, ctx.sample_fmt, ctx.sample_rate, &inLayout, inFormat,
                                        in.rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    return err < 0 || swr_init(*swr) < 0 ? E_OUTOFMEMORY : S_OK;
}

// The FIFO's whole frames of `frameSize` samples (with `all`, the rest too) handed to `encode` in
// order, timed from *nextPts on, which moves on by what each frame holds. With `pad` a short last
// frame is filled up with silence to the whole size, for encoders that take whole frames only;
// without it it goes out short. Stops at the first answer of `encode` other than S_OK.
template <class Encode>
HRESULT CutFifo(const AVCodecContext& ctx, AVAudioFifo* fifo, int64_t* nextPts, int frameSize, bool all, bool pad,
                Encode&& encode)
{
    while (av_audio_fifo_size(fifo) >= frameSize || (all && av_audio_fifo_size(fifo) > 0)) {
        const int n = std::min(frameSize, av_audio_fifo_size(fifo));
        FramePtr frame = MakeFrame();
        if (!frame)
            return E_OUTOFMEMORY;
        frame->format = ctx.sample_fmt;
        frame->nb_samples = pad ? frameSize : n;
        frame->sample_rate = ctx.sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &ctx.ch_layout);
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            return E_OUTOFMEMORY;
        if (n < frame->nb_samples)
            av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, ctx.ch_layout.nb_channels,
                                   ctx.sample_fmt);
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->extended_data), n);
        frame->pts = *nextPts;
        *nextPts += n;
        const HRESULT hr = encode(frame.get());
        if (hr != S_OK)
            return hr;
    }
    return S_OK;
}

} // namespace platform::dshow::ffmpeg
