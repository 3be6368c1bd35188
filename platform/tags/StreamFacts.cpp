#include "platform/tags/StreamFacts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace platform::tags {

namespace {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

bool IsMpegAudio(AVCodecID id)
{
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

} // namespace

std::optional<StreamFacts> ProbeStreamFacts(const std::filesystem::path& file)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, InputCloser> context(raw);
    if (avformat_find_stream_info(context.get(), nullptr) < 0 || context->nb_streams == 0)
        return std::nullopt;

    StreamFacts facts;
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0)
        facts.durationMicroseconds = context->duration; // AV_TIME_BASE is 1,000,000
    facts.fileBitRate = context->bit_rate > 0 ? context->bit_rate : 0;

    bool haveAudio = false;
    bool haveVideo = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        const AVCodecParameters* codec = stream->codecpar;
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue; // a cover picture, not a stream of the media
        if (codec->bit_rate > 0)
            facts.streamBitRate += codec->bit_rate;
        if (codec->codec_type == AVMEDIA_TYPE_AUDIO && !haveAudio) {
            haveAudio = true;
            facts.sampleRate = codec->sample_rate;
            facts.audioBitRate = codec->bit_rate > 0 ? codec->bit_rate : 0;
            facts.audioCodec = avcodec_get_name(codec->codec_id);
            facts.mpegAudio = IsMpegAudio(codec->codec_id);
        } else if (codec->codec_type == AVMEDIA_TYPE_VIDEO && !haveVideo) {
            haveVideo = true;
            facts.width = codec->width;
            facts.height = codec->height;
        }
    }
    return facts;
}

} // namespace platform::tags
