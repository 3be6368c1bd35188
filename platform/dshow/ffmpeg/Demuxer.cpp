#include "platform/dshow/ffmpeg/Demuxer.h"
#include "platform/win/MediaFileOpen.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::dshow::ffmpeg {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

class FileByteSource final : public ByteSource {
public:
    explicit FileByteSource(int fd) : m_fd(fd) {}
    ~FileByteSource() override { ::close(m_fd); }
    int64_t ReadAt(int64_t position, uint8_t* buffer, int64_t size) override
    {
        int64_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(m_fd, buffer + done, static_cast<size_t>(size - done), position + done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return done > 0 ? done : -errno;
            }
            if (n == 0)
                break;
            done += n;
        }
        return done;
    }
    int64_t Size() override
    {
        struct stat st {};
        return ::fstat(m_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

private:
    int m_fd;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data, data + size) {}
    int64_t ReadAt(int64_t position, uint8_t* buffer, int64_t size) override
    {
        if (position < 0)
            return -EINVAL;
        if (position >= static_cast<int64_t>(m_data.size()))
            return 0;
        const int64_t n = std::min<int64_t>(size, static_cast<int64_t>(m_data.size()) - position);
        std::memcpy(buffer, m_data.data() + position, static_cast<size_t>(n));
        return n;
    }
    int64_t Size() override { return static_cast<int64_t>(m_data.size()); }

private:
    std::vector<uint8_t> m_data;
};

// The data may name other files or URLs (playlists, references); none is ever opened.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

std::vector<std::string> Tokens(const char* names)
{
    std::vector<std::string> result;
    std::stringstream in(names ? names : "");
    std::string token;
    while (std::getline(in, token, ','))
        result.push_back(token);
    return result;
}

bool Accepted(const AVInputFormat* format, const std::vector<std::string>& formats)
{
    if (!format)
        return false;
    if (formats.empty())
        return true;
    for (const auto& name : Tokens(format->name))
        if (std::find(formats.begin(), formats.end(), name) != formats.end())
            return true;
    return false;
}

bool Usable(const AVStream& st)
{
    const AVCodecParameters& p = *st.codecpar;
    if (p.codec_id == AV_CODEC_ID_NONE || (st.disposition & AV_DISPOSITION_ATTACHED_PIC))
        return false;
    switch (p.codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        return p.width > 0 && p.height > 0;
    case AVMEDIA_TYPE_AUDIO:
        return p.sample_rate > 0 && p.ch_layout.nb_channels > 0;
    case AVMEDIA_TYPE_SUBTITLE:
        return true;
    default:
        return false;
    }
}

} // namespace

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path, int* error)
{
    const int fd = platform::win::OpenMediaFileForReading(path);
    if (fd < 0) {
        if (error)
            *error = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error)
            *error = EINVAL;
        return nullptr;
    }
    return std::make_unique<FileByteSource>(fd);
}

std::unique_ptr<ByteSource> MemoryByteSource(const uint8_t* data, size_t size)
{
    return std::make_unique<MemorySource>(data, size);
}

Demuxer::~Demuxer()
{
    m_damage.reset();
    m_ctx.reset(); // closes the demuxer before its I/O context goes
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
}

int Demuxer::ReadPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<Demuxer*>(opaque);
    const int64_t n = self->m_source->ReadAt(self->m_position, buffer, size);
    if (n < 0)
        return AVERROR(EIO);
    if (n == 0)
        return AVERROR_EOF;
    self->m_position += n;
    return static_cast<int>(n);
}

int64_t Demuxer::SeekPacket(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<Demuxer*>(opaque);
    const int64_t size = self->m_source->Size();
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size >= 0 ? size : AVERROR(ENOSYS);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += self->m_position;
        break;
    case SEEK_END:
        if (size < 0)
            return AVERROR(ENOSYS);
        offset += size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    self->m_position = offset;
    return offset;
}

std::unique_ptr<Demuxer> Demuxer::Open(std::unique_ptr<ByteSource> source, const std::vector<std::string>& formats,
                                       int* error)
{
    InitLibav();
    int dummy = 0;
    int& err = error ? *error : dummy;
    err = AVERROR_INVALIDDATA;
    if (!source)
        return nullptr;
    std::unique_ptr<Demuxer> self(new Demuxer);
    self->m_source = std::move(source);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) {
        err = AVERROR(ENOMEM);
        return nullptr;
    }
    self->m_io = avio_alloc_context(buffer, kIoBufferSize, 0, self.get(), &Demuxer::ReadPacket, nullptr,
                                    &Demuxer::SeekPacket);
    if (!self->m_io) {
        av_free(buffer);
        err = AVERROR(ENOMEM);
        return nullptr;
    }

    const AVInputFormat* format = nullptr;
    int hr = av_probe_input_buffer2(self->m_io, &format, "", nullptr, 0, 0);
    if (hr < 0) {
        err = hr;
        return nullptr;
    }
    if (!Accepted(format, formats)) {
        err = AVERROR_DEMUXER_NOT_FOUND;
        return nullptr;
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) {
        err = AVERROR(ENOMEM);
        return nullptr;
    }
    ctx->pb = self->m_io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = &RefuseNestedOpen;
    hr = avformat_open_input(&ctx, "", format, nullptr); // frees ctx on failure
    if (hr < 0) {
        err = hr;
        return nullptr;
    }
    self->m_ctx.reset(ctx);
    self->m_damage = std::make_unique<DamageWatch>(ctx);
    hr = avformat_find_stream_info(ctx, nullptr);
    if (hr < 0) {
        err = hr;
        return nullptr;
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (Usable(*ctx->streams[i]))
            self->m_usable.push_back(static_cast<int>(i));
    if (self->m_usable.empty()) {
        err = AVERROR_STREAM_NOT_FOUND;
        return nullptr;
    }
    const auto names = Tokens(ctx->iformat->name);
    self->m_format = names.empty() ? std::string() : names.front();
    self->m_start = ctx->start_time != AV_NOPTS_VALUE ? ToRefTime(ctx->start_time, AV_TIME_BASE_Q) : 0;
    self->m_duration = ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0 ? ToRefTime(ctx->duration, AV_TIME_BASE_Q) : 0;
    self->m_declared = self->m_duration > 0 && ctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    err = 0;
    return self;
}

bool Demuxer::IsMpegContainer() const
{
    return m_format == "mpeg" || m_format == "mpegvideo" || m_format == "mp3" || m_format == "vob";
}

int Demuxer::Read(AVPacket* packet)
{
    for (;;) {
        av_packet_unref(packet);
        int hr = av_read_frame(m_ctx.get(), packet);
        if (hr == AVERROR(EAGAIN))
            continue;
        if (hr < 0)
            return hr;
        if (packet->stream_index < 0 || packet->stream_index >= static_cast<int>(m_ctx->nb_streams))
            continue;
        const AVRational tb = m_ctx->streams[packet->stream_index]->time_base;
        auto convert = [&](int64_t value) -> int64_t {
            const REFERENCE_TIME t = ToRefTime(value, tb);
            return t == kNoTime ? AV_NOPTS_VALUE : t - m_start;
        };
        packet->pts = convert(packet->pts);
        packet->dts = convert(packet->dts);
        packet->duration = packet->duration > 0 ? av_rescale_q(packet->duration, tb, kRefTimeBase) : 0;
        packet->time_base = kRefTimeBase;
        return 0;
    }
}

int Demuxer::Seek(REFERENCE_TIME position)
{
    // The MPEG demuxers find a position by timestamps, not by key frames: land a second early so
    // that the decoders meet the key frame before the target (what precedes it is dropped).
    if (IsMpegContainer() && position > 0)
        position = std::max<REFERENCE_TIME>(0, position - UNITS);
    const int64_t target = av_rescale_q(std::max<REFERENCE_TIME>(position, 0) + m_start, kRefTimeBase, AV_TIME_BASE_Q);
    int hr = avformat_seek_file(m_ctx.get(), -1, INT64_MIN, target, target, 0);
    if (hr < 0)
        hr = av_seek_frame(m_ctx.get(), -1, target, AVSEEK_FLAG_BACKWARD);
    if (hr < 0 && position <= 0)
        hr = avformat_seek_file(m_ctx.get(), -1, INT64_MIN, 0, INT64_MAX, AVSEEK_FLAG_BYTE);
    return hr;
}

} // namespace platform::dshow::ffmpeg
