// The encoder behind the plug-in's MPEG_Write: pulls frames and audio from the host through its
// callback and writes a DVD program stream (MPEG-2 video, AC3 or MPEG-1 Layer 2 audio).
#include "platform/nec/Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace necplug {

namespace {

constexpr int kHeaderBytes = 40;   // the frame header before the pixels
constexpr int kAc3Samples = 1536;

struct Size {
    int32_t code, w, h;
};
constexpr Size kSizes[] = {
    {0x20005, 720, 480}, {0x20003, 352, 240}, {0x20007, 352, 480}, {0x20009, 704, 480},
    {0x2000E, 720, 576}, {0x2000C, 352, 288}, {0x20010, 352, 576}, {0x20012, 704, 576},
};

AVRational FrameRate(int32_t milli)
{
    if (milli % 1000 == 0)
        return {milli / 1000, 1};
    // 29.97 and 23.976 as their exact NTSC fractions.
    const int num = static_cast<int>((static_cast<int64_t>(milli) * 1001 / 1000 + 500) / 1000 * 1000);
    return {num, 1001};
}

struct Output {
    AVFormatContext* oc = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* vs = nullptr;
    AVStream* as = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* vframe = nullptr;
    AVFrame* aframe = nullptr;
    AVPacket* pkt = nullptr;
    bool opened = false;

    ~Output()
    {
        sws_freeContext(sws);
        av_frame_free(&vframe);
        av_frame_free(&aframe);
        av_packet_free(&pkt);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        if (oc) {
            if (opened)
                avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }
};

} // namespace

bool Encode(void* context, const char* path, const bnx::NECWriteParams& params)
{
    const bnx::NECCallback cb = params.callback;
    int fieldOrder = 0;
    cb(context, 9, 0, 0, &fieldOrder);
    void* block = nullptr;
    cb(context, 7, 0, 0, &block);
    cb(context, 8, 0, 0, &block);

    const bnx::NECEncoderSettings s = bnx::NECEncoderSettings::Parse(params.settings);
    const Size* size = nullptr;
    for (const Size& z : kSizes)
        if (z.code == s.frameSizeCode)
            size = &z;
    // A picture without a DVD frame size, or one that differs from the frames, is refused.
    if (!size || size->w != params.width || size->h != params.height || params.frameRateMilli <= 0)
        return false;

    Output out;
    if (avformat_alloc_output_context2(&out.oc, nullptr, "dvd", path) < 0)
        return false;
    out.oc->packet_size = 2048;
    out.oc->max_delay = 700000;
    av_opt_set_int(out.oc->priv_data, "muxrate", 10080000, 0);
    av_opt_set_int(out.oc->priv_data, "preload", 440000, 0);

    const AVCodec* vcodec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!vcodec || !(out.video = avcodec_alloc_context3(vcodec)))
        return false;
    const AVRational rate = FrameRate(params.frameRateMilli);
    AVCodecContext* v = out.video;
    v->width = size->w;
    v->height = size->h;
    v->time_base = av_inv_q(rate);
    v->framerate = rate;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->bit_rate = static_cast<int64_t>(s.averageKbps) * 1000;
    v->rc_max_rate = static_cast<int64_t>(s.maxKbps > 0 ? s.maxKbps : 9800) * 1000;
    if (v->rc_max_rate < v->bit_rate)
        v->rc_max_rate = v->bit_rate;
    if (s.rateControl == 2)
        v->rc_min_rate = v->bit_rate;
    v->rc_buffer_size = 224 * 1024 * 8;
    v->gop_size = s.gopLength > 0 ? s.gopLength : (rate.num / rate.den >= 29 ? 18 : 15);
    v->max_b_frames = s.bFrames;
    if (s.closedGop)
        v->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    if (!s.sceneChange)
        av_opt_set_int(v->priv_data, "sc_threshold", 1000000000, 0);
    AVRational dar{0, 1};
    if (s.aspectCode == 2)
        dar = {4, 3};
    else if (s.aspectCode == 3)
        dar = {16, 9};
    if (dar.num)
        v->sample_aspect_ratio = av_div_q(dar, AVRational{size->w, size->h});
    if (fieldOrder == 2 || fieldOrder == 4) {
        v->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        v->field_order = fieldOrder == 2 ? AV_FIELD_TT : AV_FIELD_BB;
    } else {
        v->field_order = AV_FIELD_PROGRESSIVE;
    }
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(v, vcodec, nullptr) < 0)
        return false;
    out.vs = avformat_new_stream(out.oc, nullptr);
    if (!out.vs || avcodec_parameters_from_context(out.vs->codecpar, v) < 0)
        return false;
    out.vs->time_base = v->time_base;
    out.vs->sample_aspect_ratio = v->sample_aspect_ratio;

    const bool hasAudio = params.hasAudio && params.wave.channels > 0 && params.wave.samplesPerSec > 0;
    const int channels = params.wave.channels;
    if (hasAudio) {
        const bool ac3 = s.audioCodec == bnx::NEC_AUDIO_AC3;
        const AVCodec* acodec = avcodec_find_encoder(ac3 ? AV_CODEC_ID_AC3 : AV_CODEC_ID_MP2);
        if (!acodec || !(out.audio = avcodec_alloc_context3(acodec)))
            return false;
        AVCodecContext* a = out.audio;
        a->sample_rate = static_cast<int>(params.wave.samplesPerSec);
        av_channel_layout_default(&a->ch_layout, channels);
        a->sample_fmt = ac3 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        a->bit_rate = static_cast<int64_t>(s.audioKbps > 0 ? s.audioKbps : 192) * 1000;
        a->time_base = {1, a->sample_rate};
        if (avcodec_open2(a, acodec, nullptr) < 0)
            return false;
        out.as = avformat_new_stream(out.oc, nullptr);
        if (!out.as || avcodec_parameters_from_context(out.as->codecpar, a) < 0)
            return false;
        out.as->time_base = a->time_base;
    }

    if (avio_open(&out.oc->pb, path, AVIO_FLAG_WRITE) < 0)
        return false;
    out.opened = true;
    if (avformat_write_header(out.oc, nullptr) < 0)
        return false;

    out.pkt = av_packet_alloc();
    out.vframe = av_frame_alloc();
    out.aframe = av_frame_alloc();
    if (!out.pkt || !out.vframe || !out.aframe)
        return false;
    out.vframe->format = AV_PIX_FMT_YUV420P;
    out.vframe->width = size->w;
    out.vframe->height = size->h;
    if (av_frame_get_buffer(out.vframe, 0) < 0)
        return false;
    out.sws = sws_getContext(size->w, size->h, AV_PIX_FMT_BGR24, size->w, size->h, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                             nullptr, nullptr, nullptr);
    if (!out.sws)
        return false;
    const int frameSamples = out.audio ? (out.audio->frame_size > 0 ? out.audio->frame_size : kAc3Samples) : 0;
    if (out.audio) {
        out.aframe->format = out.audio->sample_fmt;
        out.aframe->nb_samples = frameSamples;
        av_channel_layout_copy(&out.aframe->ch_layout, &out.audio->ch_layout);
        out.aframe->sample_rate = out.audio->sample_rate;
        if (av_frame_get_buffer(out.aframe, 0) < 0)
            return false;
    }

    bool failed = false;
    auto drain = [&](AVCodecContext* c, AVStream* st, int encodedId) {
        while (!failed) {
            const int r = avcodec_receive_packet(c, out.pkt);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0) {
                failed = true;
                return;
            }
            const int bytes = out.pkt->size;
            const int64_t samples = out.pkt->duration;
            av_packet_rescale_ts(out.pkt, c->time_base, st->time_base);
            out.pkt->stream_index = st->index;
            if (av_interleaved_write_frame(out.oc, out.pkt) < 0) {
                failed = true;
                return;
            }
            if (encodedId == 3)
                cb(context, 3, bytes, 0, nullptr);
            else
                cb(context, 4, static_cast<int>(samples), 0, nullptr);
        }
    };

    int64_t audioNext = 0;   // the next sample to ask for
    bool audioOpen = out.audio != nullptr;
    const int blockAlign = channels * 2;
    auto pullAudioUntil = [&](int64_t endSample) {
        while (audioOpen && !failed && audioNext < endSample) {
            void* data = nullptr;
            if (cb(context, 6, static_cast<int>(audioNext), frameSamples, &data) != 1 || !data) {
                audioOpen = false;
                return;
            }
            if (av_frame_make_writable(out.aframe) < 0) {
                failed = true;
                return;
            }
            const auto* pcm = static_cast<const int16_t*>(data);
            if (out.audio->sample_fmt == AV_SAMPLE_FMT_FLTP) {
                for (int ch = 0; ch < channels; ++ch) {
                    auto* plane = reinterpret_cast<float*>(out.aframe->data[ch]);
                    for (int i = 0; i < frameSamples; ++i)
                        plane[i] = pcm[i * channels + ch] / 32768.0f;
                }
            } else {
                std::memcpy(out.aframe->data[0], pcm, static_cast<size_t>(frameSamples) * blockAlign);
            }
            out.aframe->pts = audioNext;
            audioNext += frameSamples;
            if (avcodec_send_frame(out.audio, out.aframe) < 0) {
                failed = true;
                return;
            }
            drain(out.audio, out.as, 4);
        }
    };

    const int64_t lineBytes = static_cast<int64_t>(size->w) * 3;
    int64_t frame = 0;
    for (; !failed; ++frame) {
        void* data = nullptr;
        if (cb(context, 5, static_cast<int>(frame), 0, &data) != 1 || !data)
            break;
        const auto* pixels = static_cast<const uint8_t*>(data) + kHeaderBytes;
        // Rows come bottom-up: start at the last row and walk backwards.
        const uint8_t* src[1] = {pixels + lineBytes * (size->h - 1)};
        const int srcStride[1] = {-static_cast<int>(lineBytes)};
        if (av_frame_make_writable(out.vframe) < 0)
            return false;
        sws_scale(out.sws, src, srcStride, 0, size->h, out.vframe->data, out.vframe->linesize);
        out.vframe->pts = frame;
        if (fieldOrder == 2 || fieldOrder == 4) {
            out.vframe->interlaced_frame = 1;
            out.vframe->top_field_first = fieldOrder == 2 ? 1 : 0;
        }
        if (avcodec_send_frame(out.video, out.vframe) < 0)
            return false;
        drain(out.video, out.vs, 3);
        if (hasAudio)
            pullAudioUntil(av_rescale_q(frame + 1, v->time_base, out.audio->time_base));
    }
    if (failed)
        return false;
    avcodec_send_frame(out.video, nullptr);
    drain(out.video, out.vs, 3);
    if (out.audio) {
        // Audio up to the end of the last frame; a short last block is padded with silence by the host.
        pullAudioUntil(av_rescale_q(frame, v->time_base, out.audio->time_base) - frameSamples + 1);
        avcodec_send_frame(out.audio, nullptr);
        drain(out.audio, out.as, 4);
    }
    if (failed || av_write_trailer(out.oc) < 0)
        return false;
    return true;
}

} // namespace necplug
