#pragma once
// libavformat over a byte source: the part of every splitter that reads the container.
//
// Contract
// - A ByteSource is read from one thread at a time (the demuxer's); ReadAt answers the number
//   of bytes read (0 at the end of the data), negative on a read error.
// - Demuxer::Open probes the data and accepts only the container formats it is given (by
//   libavformat demuxer name); a format outside that list, unreadable data or a file without a
//   usable stream fails with an AVERROR code. The demuxer never opens another file or URL
//   named inside the data.
// - Times are 100-ns units relative to the container's start (its first timestamp), so that a
//   file plays from 0 to Duration().
// - Not thread-safe: one thread reads and seeks (the owner serialises).
#include "platform/dshow/ffmpeg/LibAv.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::dshow::ffmpeg {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int64_t ReadAt(int64_t position, uint8_t* buffer, int64_t size) = 0;
    // Total size in bytes; negative when unknown.
    virtual int64_t Size() = 0;
};

// A file opened for reading; null (and errno in *error) when it cannot be opened.
std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path, int* error = nullptr);
// Bytes in memory (copied).
std::unique_ptr<ByteSource> MemoryByteSource(const uint8_t* data, size_t size);

class Demuxer {
public:
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    // `formats`: accepted demuxer names (a demuxer named "matroska,webm" is accepted by either).
    static std::unique_ptr<Demuxer> Open(std::unique_ptr<ByteSource> source, const std::vector<std::string>& formats,
                                         int* error);

    AVFormatContext* Context() const { return m_ctx.get(); }
    const AVStream& Stream(int index) const { return *m_ctx->streams[index]; }
    // Indices of the streams that get an output pin, in stream order.
    const std::vector<int>& UsableStreams() const { return m_usable; }
    // First demuxer name ("matroska" for "matroska,webm").
    const std::string& FormatName() const { return m_format; }
    // The MPEG program / elementary stream demuxers.
    bool IsMpegContainer() const;

    REFERENCE_TIME Duration() const { return m_duration; }
    // True when the container states its length (so that an early end means a cut-off file).
    bool DurationDeclared() const { return m_declared; }

    // Reads the next packet: 0, AVERROR_EOF at the end, another AVERROR on failure. The packet's
    // times are converted to 100-ns units relative to the start (kNoTime when unknown).
    int Read(AVPacket* packet);
    // Positions before `position` (100 ns from the start), on a key frame at or before it.
    int Seek(REFERENCE_TIME position);
    // The bytes being read (for checks of the container's own structure; same thread only).
    ByteSource& Source() const { return *m_source; }
    // True once libavformat reported damage that it read past.
    bool DamageSeen() const { return m_damage && m_damage->Seen(); }

private:
    Demuxer() = default;
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t SeekPacket(void* opaque, int64_t offset, int whence);

    std::unique_ptr<ByteSource> m_source;
    int64_t m_position = 0;
    AVIOContext* m_io = nullptr;
    FormatContextPtr m_ctx;
    std::unique_ptr<DamageWatch> m_damage;
    std::vector<int> m_usable;
    std::string m_format;
    REFERENCE_TIME m_start = 0;
    REFERENCE_TIME m_duration = 0;
    bool m_declared = false;
};

} // namespace platform::dshow::ffmpeg
