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

bool Demuxer::ScanCount::Note(const uint8_t* data, int64_t size, bool bulkRead)
{
    if (bulkRead) {
        // A payload of the length the data states (a picture, an attachment): not a scan, but a
        // damaged length must not read gigabytes into memory either.
        bulk += size;
        return bulk <= kBulkLimit;
    }
    scanned += size;
    const uint8_t* end = data + size;
    if (std::find_if(data, end, [](uint8_t b) { return b != 0; }) == end)
        zeros += size;
    else
        zeros = end - std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(data),
                                   [](uint8_t b) { return b != 0; }).base();
    return scanned <= kScanLimit && zeros <= kZeroLimit;
}

int Demuxer::ReadPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<Demuxer*>(opaque);
    if (self->m_nothingFound)
        return AVERROR_EOF;
    const int64_t n = self->m_source->ReadAt(self->m_position, buffer, size);
    if (n < 0)
        return AVERROR(EIO);
    if (n == 0)
        return AVERROR_EOF;
    self->m_position += n;
    // libavformat reads straight into its packet only what is longer than its own buffer.
    if (!self->m_scan.Note(buffer, n, size > self->m_io->buffer_size)) {
        // To libavformat the data ends here: every demuxer knows how to stop at an end.
        self->m_nothingFound = true;
        return AVERROR_EOF;
    }
    return static_cast<int>(n);
}

int64_t Demuxer::SeekPacket(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<Demuxer*>(opaque);
    const int64_t size = self->m_size;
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
    self->m_size = self->m_source->Size();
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
        err = self->m_nothingFound ? AVERROR_INVALIDDATA : hr;
        return nullptr;
    }
    self->m_ctx.reset(ctx);
    self->m_damage = std::make_unique<DamageWatch>(ctx);
    // The header is read; looking for the streams' first packets may scan as far again.
    self->Progress();
    hr = avformat_find_stream_info(ctx, nullptr);
    if (hr < 0) {
        err = self->m_nothingFound ? AVERROR_INVALIDDATA : hr;
        return nullptr;
    }
    // What stopped the search may lie elsewhere (libavformat reads the end of some files for
    // their length): the reading from the start is judged on its own.
    self->m_nothingFound = false;
    self->Progress();
    self->m_jumps.assign(ctx->nb_streams, Jump{});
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

void Demuxer::Progress()
{
    m_scan = ScanCount{};
}

void Demuxer::RestartTimes(REFERENCE_TIME from)
{
    m_reach = std::max<REFERENCE_TIME>(from, 0);
    m_jumps.assign(m_ctx ? m_ctx->nb_streams : 0, Jump{});
}

void Demuxer::CheckTimes(AVPacket* packet)
{
    const AVMediaType type = m_ctx->streams[packet->stream_index]->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
        return; // subtitles are sparse, and no renderer waits for them
    const auto index = static_cast<size_t>(packet->stream_index);
    if (index >= m_jumps.size())
        m_jumps.resize(index + 1); // a stream that appeared while reading
    Jump& jump = m_jumps[index];
    const REFERENCE_TIME limit = m_reach + kMaxLead;
    const bool ptsBeyond = packet->pts != AV_NOPTS_VALUE && packet->pts > limit;
    const bool dtsBeyond = packet->dts != AV_NOPTS_VALUE && packet->dts > limit;
    const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (at == AV_NOPTS_VALUE && !dtsBeyond)
        return; // says nothing either way
    if (ptsBeyond || dtsBeyond) {
        // One damaged time would hold every renderer until the clock reaches it. A damaged
        // header's time may be carried on to the next few packets (their times are counted on
        // from it), so only a stream that goes on from the far time for a while has a real
        // jump in its times.
        const REFERENCE_TIME far = ptsBeyond ? packet->pts : packet->dts;
        if (jump.following && far >= jump.to && far - jump.to <= kFollowStep) {
            jump.to = far;
        } else {
            jump.from = jump.to = far;
            jump.following = true;
        }
        if (jump.to - jump.from < kJumpFollowed) {
            if (ptsBeyond)
                packet->pts = AV_NOPTS_VALUE;
            if (dtsBeyond)
                packet->dts = AV_NOPTS_VALUE;
            packet->flags |= AV_PKT_FLAG_CORRUPT;
            return;
        }
    }
    jump.following = false;
    m_reach = std::max(m_reach, at != AV_NOPTS_VALUE ? at : packet->dts);
}

int Demuxer::Read(AVPacket* packet)
{
    for (;;) {
        av_packet_unref(packet);
        int hr = av_read_frame(m_ctx.get(), packet);
        if (hr == AVERROR(EAGAIN))
            continue;
        if (hr < 0)
            return m_nothingFound ? kErrorNothingFound : hr;
        // Once the data went on without anything in it, what libavformat still holds is handed
        // out and no further scan starts.
        if (!m_nothingFound)
            Progress();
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
        CheckTimes(packet);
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
    // Each way of seeking may scan for timestamps as far as a read may.
    auto again = [this] {
        m_nothingFound = false;
        Progress();
        if (m_ctx->pb)
            m_ctx->pb->eof_reached = 0;
    };
    again();
    int hr = avformat_seek_file(m_ctx.get(), -1, INT64_MIN, target, target, 0);
    if (hr < 0) {
        again();
        hr = av_seek_frame(m_ctx.get(), -1, target, AVSEEK_FLAG_BACKWARD);
    }
    if (hr < 0 && position <= 0) {
        again();
        hr = avformat_seek_file(m_ctx.get(), -1, INT64_MIN, 0, INT64_MAX, AVSEEK_FLAG_BYTE);
    }
    again();
    RestartTimes(position);
    return hr;
}

} // namespace platform::dshow::ffmpeg
