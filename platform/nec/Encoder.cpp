// The encoder behind the plug-in's MPEG_Write: pulls frames and audio from the host through its
// callback and writes a DVD program stream (MPEG-2 video, AC3 or MPEG-1 Layer 2 audio).
#include "platform/nec/Encoder.h"
#include "platform/nec/PictureConvert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

// The pass statistics live in the user's own folder (<temp>/zorvan-<uid>, 0700, the user's) under
// a unique name, and go when MPEG_Write returns, whatever the outcome.
class PassStats {
public:
    ~PassStats()
    {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    bool Create()
    {
        std::error_code ec;
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path(ec) / ("zorvan-" + std::to_string(::getuid()));
        if (ec)
            return false;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0)
            return false;
        std::string name = (folder / "nec-pass-XXXXXX.log").string();
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0)
            return false;
        ::close(fd);
        m_path = name;
        return true;
    }
    bool Append(const char* text)
    {
        if (!text || !*text)
            return true;
        std::ofstream out(m_path, std::ios::app | std::ios::binary);
        out << text;
        return static_cast<bool>(out);
    }
    std::string Read() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The MPEG-2 video encoder for the settings; `pass` 0 for one pass, else 1 or 2 (with `statsIn`).
AVCodecContext* OpenVideoEncoder(const bnx::NECEncoderSettings& s, const Size& size, AVRational rate, int fieldOrder,
                                 bool globalHeader, int pass, const char* statsIn)
{
    const AVCodec* vcodec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    AVCodecContext* v = vcodec ? avcodec_alloc_context3(vcodec) : nullptr;
    if (!v)
        return nullptr;
    v->width = size.w;
    v->height = size.h;
    v->time_base = av_inv_q(rate);
    v->framerate = rate;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    // As many slice threads as the machine has, as the other encoders of the suite run.
    v->thread_count = 0;
    v->bit_rate = static_cast<int64_t>(s.averageKbps) * 1000;
    if (s.rateControl != 3) {
        // One pass (modes 0 and 2) holds the average: it is also the floor and the cap, so a disc
        // gets the rate that was asked even for pictures that would take less.
        v->rc_max_rate = v->rc_min_rate = v->bit_rate;
    } else {
        v->rc_max_rate = static_cast<int64_t>(s.maxKbps > 0 ? s.maxKbps : 9800) * 1000;
        if (v->rc_max_rate < v->bit_rate)
            v->rc_max_rate = v->bit_rate;
    }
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
        v->sample_aspect_ratio = av_div_q(dar, AVRational{size.w, size.h});
    if (fieldOrder == 2 || fieldOrder == 4) {
        v->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        // The host's field orders: 2 for its value 1 (bottom field first), 4 for its value 2 (top
        // field first).
        v->field_order = fieldOrder == 4 ? AV_FIELD_TT : AV_FIELD_BB;
    } else {
        v->field_order = AV_FIELD_PROGRESSIVE;
    }
    if (globalHeader)
        v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (pass == 1)
        v->flags |= AV_CODEC_FLAG_PASS1;
    if (pass == 2) {
        v->flags |= AV_CODEC_FLAG_PASS2;
        v->stats_in = const_cast<char*>(statsIn);   // ours: cleared before the context is freed
    }
    if (avcodec_open2(v, vcodec, nullptr) < 0) {
        v->stats_in = nullptr;
        avcodec_free_context(&v);
        return nullptr;
    }
    return v;
}

// Converts bottom-up BGR pictures behind the 40-byte header into the encoder's frames. The
// encoder keeps a reference to the frames it holds back for B-pictures, so every picture gets a
// buffer of its own, from a pool: the pool hands back the ones the encoder has let go rather
// than allocating (and copying into) a new one each time. The conversion is the plug-in's own:
// libswscale's BGR path took 13 % of a PAL DVD job on one processor.
struct Pictures {
    AVBufferPool* pool = nullptr;
    AVFrame* frame = nullptr;
    int w = 0, h = 0;
    int linesize[4] = {};
    size_t planeOffset[4] = {};

    ~Pictures()
    {
        av_frame_free(&frame);
        av_buffer_pool_uninit(&pool);   // the buffers still with the encoder free it when they return
    }
    bool Open(int width, int height)
    {
        w = width;
        h = height;
        constexpr int kAlign = 64;
        if (av_image_fill_linesizes(linesize, AV_PIX_FMT_YUV420P, FFALIGN(w, kAlign)) < 0)
            return false;
        const int chromaH = (h + 1) / 2;
        planeOffset[1] = static_cast<size_t>(linesize[0]) * h;
        planeOffset[2] = planeOffset[1] + static_cast<size_t>(linesize[1]) * chromaH;
        const size_t bytes = planeOffset[2] + static_cast<size_t>(linesize[2]) * chromaH;
        pool = av_buffer_pool_init(bytes, av_buffer_alloc);
        frame = av_frame_alloc();
        return pool && frame;
    }
    bool Convert(const void* data, int64_t pts, int fieldOrder)
    {
        av_frame_unref(frame);
        frame->buf[0] = av_buffer_pool_get(pool);
        if (!frame->buf[0])
            return false;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = w;
        frame->height = h;
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = frame->buf[0]->data + planeOffset[i];
            frame->linesize[i] = linesize[i];
        }
        const int64_t lineBytes = static_cast<int64_t>(w) * 3;
        const auto* pixels = static_cast<const uint8_t*>(data) + kHeaderBytes;
        // Rows come bottom-up: start at the last row and walk backwards.
        YuvPlanes planes;
        planes.y = frame->data[0];
        planes.u = frame->data[1];
        planes.v = frame->data[2];
        planes.yStride = frame->linesize[0];
        planes.chromaStride = frame->linesize[1];
        BgrToYuv420(pixels + lineBytes * (h - 1), -lineBytes, w, h, planes);
        frame->pts = pts;
        if (fieldOrder == 2 || fieldOrder == 4) {
            frame->interlaced_frame = 1;
            frame->top_field_first = fieldOrder == 4 ? 1 : 0;
        }
        return true;
    }
};

// The first pass: every frame the record announces, video only, into the statistics. Each
// encoded frame is reported (id 3); the host answers 0 to the last one to stop.
bool FirstPass(void* context, bnx::NECCallback cb, const bnx::NECWriteParams& params, const bnx::NECEncoderSettings& s,
               const Size& size, AVRational rate, int fieldOrder, PassStats& stats)
{
    AVCodecContext* v = OpenVideoEncoder(s, size, rate, fieldOrder, false, 1, nullptr);
    if (!v)
        return false;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> own(v, [](AVCodecContext* c) { avcodec_free_context(&c); });
    Pictures pictures;
    AVPacket* pkt = av_packet_alloc();
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> ownPkt(pkt, [](AVPacket* p) { av_packet_free(&p); });
    if (!pkt || !pictures.Open(size.w, size.h))
        return false;
    bool ok = true;
    auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_packet(v, pkt);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0 || !stats.Append(v->stats_out)) {
                ok = false;
                return;
            }
            const int bytes = pkt->size;
            av_packet_unref(pkt);
            if (cb(context, 3, bytes, 0, nullptr) != 1) {
                ok = false;
                return;
            }
        }
    };
    for (int64_t frame = 0; ok && frame < params.videoFrames; ++frame) {
        void* data = nullptr;
        if (cb(context, 5, static_cast<int>(frame), 0, &data) != 1 || !data)
            return false;
        if (!pictures.Convert(data, frame, fieldOrder) || avcodec_send_frame(v, pictures.frame) < 0)
            return false;
        drain();
    }
    if (!ok)
        return false;
    avcodec_send_frame(v, nullptr);
    drain();
    return ok;
}

struct Output {
    AVFormatContext* oc = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* vs = nullptr;
    AVStream* as = nullptr;
    AVFrame* aframe = nullptr;
    AVPacket* pkt = nullptr;
    bool opened = false;

    ~Output()
    {
        if (video)
            video->stats_in = nullptr;   // the caller's text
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

    const AVRational rate = FrameRate(params.frameRateMilli);
    // Rate-control mode 3: a first pass over the video alone gathers the statistics the second,
    // written pass spends the bits by.
    PassStats stats;
    std::string statsText;
    const bool twoPass = s.rateControl == 3;
    if (twoPass) {
        if (!stats.Create() || !FirstPass(context, cb, params, s, *size, rate, fieldOrder, stats))
            return false;
        statsText = stats.Read();
        if (statsText.empty())
            return false;
    }

    Output out;
    if (avformat_alloc_output_context2(&out.oc, nullptr, "dvd", path) < 0)
        return false;
    out.oc->packet_size = 2048;
    out.oc->max_delay = 700000;
    av_opt_set_int(out.oc->priv_data, "muxrate", 10080000, 0);
    av_opt_set_int(out.oc->priv_data, "preload", 440000, 0);

    out.video = OpenVideoEncoder(s, *size, rate, fieldOrder, (out.oc->oformat->flags & AVFMT_GLOBALHEADER) != 0,
                                 twoPass ? 2 : 0, twoPass ? statsText.c_str() : nullptr);
    if (!out.video)
        return false;
    AVCodecContext* v = out.video;
    out.vs = avformat_new_stream(out.oc, nullptr);
    if (!out.vs || avcodec_parameters_from_context(out.vs->codecpar, v) < 0)
        return false;
    out.vs->time_base = v->time_base;
    out.vs->sample_aspect_ratio = v->sample_aspect_ratio;
    // The buffer figures go to the muxer, which writes them into the stream's headers.
    for (int i = 0; i < v->nb_coded_side_data; ++i) {
        const AVPacketSideData& sd = v->coded_side_data[i];
        if (uint8_t* copy = av_stream_new_side_data(out.vs, sd.type, sd.size))
            std::memcpy(copy, sd.data, sd.size);
    }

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
    out.aframe = av_frame_alloc();
    Pictures pictures;
    if (!out.pkt || !out.aframe || !pictures.Open(size->w, size->h))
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

    int64_t frame = 0;
    for (; !failed; ++frame) {
        void* data = nullptr;
        if (cb(context, 5, static_cast<int>(frame), 0, &data) != 1 || !data)
            break;
        if (!pictures.Convert(data, frame, fieldOrder) || avcodec_send_frame(out.video, pictures.frame) < 0)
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
        // Sound up to the end of the last picture, and as far again as the encoder holds back
        // (AC-3 keeps a block for its overlap): the host pads the last, short block with silence.
        pullAudioUntil(av_rescale_q(frame, v->time_base, out.audio->time_base) + out.audio->initial_padding);
        avcodec_send_frame(out.audio, nullptr);
        drain(out.audio, out.as, 4);
    }
    if (failed || av_write_trailer(out.oc) < 0)
        return false;
    return true;
}

} // namespace necplug
