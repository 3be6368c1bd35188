#include "platform/tags/StreamFacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/tags/Id3v2Scan.h"
#include "platform/win/CodePage.h"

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

bool HasExtension(const std::filesystem::path& file, std::initializer_list<const char*> extensions)
{
    const std::string extension = platform::win::AsciiLower(file.extension().string());
    for (const char* candidate : extensions) {
        if (extension == candidate)
            return true;
    }
    return false;
}

// Reads up to `size` bytes at `offset`; the count read, 0 on any failure.
size_t ReadAt(const std::filesystem::path& file, uint64_t offset, uint8_t* bytes, size_t size)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return done;
}

// The length in bytes of the MPEG audio frame whose header is `h`, 0 when `h` is no header this
// check accepts (free format and reserved values are left to libavformat's own probe).
// `shape` receives the fields every frame of one stream shares: version, layer, sample rate.
size_t MpegFrameLength(uint32_t h, uint32_t& shape)
{
    if ((h & 0xFFE00000u) != 0xFFE00000u)
        return 0;
    const unsigned version = (h >> 19) & 3; // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const unsigned layer = (h >> 17) & 3;   // 1: III, 2: II, 3: I, 0: reserved
    const unsigned rateIndex = (h >> 12) & 15;
    const unsigned sampleIndex = (h >> 10) & 3;
    if (version == 1 || layer == 0 || rateIndex == 0 || rateIndex == 15 || sampleIndex == 3)
        return 0;
    static constexpr uint16_t kKbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2/2.5 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2/2.5 II, III
    };
    static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const uint32_t bitRate = kKbps[table][rateIndex] * 1000u;
    const uint32_t sampleRate = kRates[sampleIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const uint32_t padding = (h >> 9) & 1;
    shape = h & 0xFFFE0C00u;
    if (layer == 3)
        return (12 * bitRate / sampleRate + padding) * 4;
    const uint32_t perSample = (layer == 1 && !mpeg1) ? 72 : 144;
    return perSample * bitRate / sampleRate + padding;
}

// Whether the audio after the prepended ID3v2 tags starts with three MPEG audio frames of one
// shape back to back. Only then is the MPEG audio demuxer taken without asking the others.
bool StartsWithMpegFrames(const std::filesystem::path& file)
{
    const Id3v2Scan scan = ScanId3v2File(file);
    if (scan.verdict == Id3v2Scan::Verdict::Malformed)
        return false;
    std::array<uint8_t, 8192> bytes{};
    const size_t size = ReadAt(file, scan.tagBytes, bytes.data(), bytes.size());
    size_t at = 0;
    uint32_t firstShape = 0;
    for (int frame = 0; frame < 3; ++frame) {
        if (at + 4 > size)
            return false;
        const uint32_t h = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16)
                           | (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
        uint32_t shape = 0;
        const size_t length = MpegFrameLength(h, shape);
        if (length < 4 || (frame > 0 && shape != firstShape))
            return false;
        firstShape = shape;
        at += length;
    }
    return true;
}

// Whether the file starts with a box of an ISO base media (QuickTime, MP4) file.
bool StartsWithMovieBox(const std::filesystem::path& file)
{
    uint8_t bytes[8];
    if (ReadAt(file, 0, bytes, sizeof bytes) != sizeof bytes)
        return false;
    for (const char* type : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"}) {
        if (std::memcmp(bytes + 4, type, 4) == 0)
            return true;
    }
    return false;
}

// The demuxer a file's name and first bytes leave no doubt about; nullptr lets libavformat probe
// with every demuxer it has (several hundred probes, some of them in other libraries).
const AVInputFormat* EvidentFormat(const std::filesystem::path& file)
{
    if (HasExtension(file, {".mp3", ".mp2", ".mpga"}) && StartsWithMpegFrames(file))
        return av_find_input_format("mp3");
    if (HasExtension(file, {".mp4", ".m4a", ".m4v", ".m4b", ".mov", ".qt", ".3gp", ".3g2"})
        && StartsWithMovieBox(file))
        return av_find_input_format("mov");
    return nullptr;
}

std::unique_ptr<AVFormatContext, InputCloser> Open(const std::filesystem::path& file)
{
    AVFormatContext* raw = nullptr;
    if (const AVInputFormat* format = EvidentFormat(file)) {
        if (avformat_open_input(&raw, file.c_str(), format, nullptr) >= 0)
            return std::unique_ptr<AVFormatContext, InputCloser>(raw);
        raw = nullptr; // not what it looked like: the full probe decides
    }
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    return std::unique_ptr<AVFormatContext, InputCloser>(raw);
}

// Whether the container's header already states every fact taken here, so no packet has to be
// read and decoded for them (a movie's header does; an MPEG audio stream's sample rate and bit
// rate come from its first frames).
bool HeaderSuffices(const AVFormatContext& context)
{
    if ((context.ctx_flags & AVFMTCTX_NOHEADER) || context.nb_streams == 0 || context.duration <= 0
        || context.duration == AV_NOPTS_VALUE)
        return false;
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        const AVCodecParameters* codec = stream->codecpar;
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue;
        if (codec->codec_id == AV_CODEC_ID_NONE)
            return false;
        if (codec->codec_type == AVMEDIA_TYPE_AUDIO && (codec->sample_rate <= 0 || IsMpegAudio(codec->codec_id)))
            return false;
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO && (codec->width <= 0 || codec->height <= 0))
            return false;
    }
    return true;
}

} // namespace

std::optional<StreamFacts> ProbeStreamFacts(const std::filesystem::path& file)
{
    const auto context = Open(file);
    if (!context)
        return std::nullopt;
    const bool fromHeader = HeaderSuffices(*context);
    if (!fromHeader && (avformat_find_stream_info(context.get(), nullptr) < 0 || context->nb_streams == 0))
        return std::nullopt;

    StreamFacts facts;
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0)
        facts.durationMicroseconds = context->duration; // AV_TIME_BASE is 1,000,000
    facts.fileBitRate = context->bit_rate > 0 ? context->bit_rate : 0;
    if (fromHeader && facts.fileBitRate == 0) {
        // What libavformat works out when it reads the streams: the file's size over its duration.
        const int64_t size = context->pb ? avio_size(context->pb) : -1;
        if (size > 0)
            facts.fileBitRate = static_cast<int64_t>(double(size) * 8.0 * AV_TIME_BASE / double(context->duration));
    }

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
