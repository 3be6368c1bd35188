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
//
// Damage the demuxer stops at (the data is outside input; libavformat would read on for as long
// as the file lasts, or hand out times that make a renderer wait for minutes):
// - Scanning: a stretch of data in which nothing is found (zeros where a download or a
//   recording never wrote, garbage) ends the reading once libavformat has read kScanLimit
//   bytes (kZeroLimit of zeros in a row, kBulkLimit for reads of a length the container
//   states) without handing out a packet. Open fails then when it found no stream; Read
//   answers kErrorNothingFound.
// - Times: a sound or picture packet whose time lies more than kMaxLead beyond every time
//   read so far (or beyond a seek's target) loses that time and is flagged corrupt, unless
//   its stream goes on from there for kJumpFollowed (a jump the container really has).
#include "platform/dshow/ffmpeg/LibAv.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::dshow::ffmpeg {

// Read's answer when a stretch of the data held nothing to read (see the contract above).
inline constexpr int kErrorNothingFound = FFERRTAG('Z', 'N', 'O', 'F');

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

    // Reads the next packet: 0, AVERROR_EOF at the end, kErrorNothingFound when the data went on
    // without anything to read, another AVERROR on failure. The packet's times are converted to
    // 100-ns units relative to the start (AV_NOPTS_VALUE when unknown or damaged).
    int Read(AVPacket* packet);
    // Positions before `position` (100 ns from the start), on a key frame at or before it.
    int Seek(REFERENCE_TIME position);
    // The bytes being read (for checks of the container's own structure; same thread only).
    ByteSource& Source() const { return *m_source; }
    // True once libavformat reported damage that it read past.
    bool DamageSeen() const { return m_damage && m_damage->Seen(); }

    // How far libavformat may read without handing out a packet: through its buffer (scanning
    // for the next header), in zero bytes in a row, and in reads of lengths the data states.
    static constexpr int64_t kScanLimit = 32 << 20;
    static constexpr int64_t kZeroLimit = 4 << 20;
    static constexpr int64_t kBulkLimit = 256 << 20;
    // How far one packet's time may lie beyond the furthest time read before. A sound or
    // picture time that loses out is harmless (the decoders carry the stream on from the time
    // before it); one damaged time let through holds the play for as long as it lies ahead.
    static constexpr REFERENCE_TIME kMaxLead = 3 * UNITS;
    // How long a stream must go on from a far time before that time counts as its own, and the
    // largest step between its packets' times that still counts as going on.
    static constexpr REFERENCE_TIME kJumpFollowed = 2 * UNITS;
    static constexpr REFERENCE_TIME kFollowStep = 30 * UNITS;

private:
    // What has been read since libavformat last got somewhere.
    struct ScanCount {
        int64_t scanned = 0;
        int64_t zeros = 0;
        int64_t bulk = 0;
        // False once a limit is passed.
        bool Note(const uint8_t* data, int64_t size, bool bulkRead);
    };
    // Per stream: the far times its packets jumped to, from the first to the latest.
    struct Jump {
        REFERENCE_TIME from = 0;
        REFERENCE_TIME to = 0;
        bool following = false;
    };

    Demuxer() = default;
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t SeekPacket(void* opaque, int64_t offset, int whence);
    void Progress();                        // libavformat got somewhere: the scan limits start again
    void CheckTimes(AVPacket* packet);      // after the times were converted
    void RestartTimes(REFERENCE_TIME from); // the reading starts at `from`

    std::unique_ptr<ByteSource> m_source;
    int64_t m_position = 0;
    int64_t m_size = -1; // the source's size, read once (libavformat asks for it per chunk)
    ScanCount m_scan;
    bool m_nothingFound = false; // a scan limit was passed; reads answer the end of the data
    REFERENCE_TIME m_reach = 0;  // the furthest sound or picture time accepted
    std::vector<Jump> m_jumps;   // by stream index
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
