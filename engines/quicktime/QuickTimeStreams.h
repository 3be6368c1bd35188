#pragma once
// The QuickTime reader's input streams: one per usable track (video decoded to 24-bit BGR in
// display order, sound to 16-bit little-endian PCM, timed text as stored).
//
// Contract
// - A stream belongs to its reader and keeps the reader's movie and track; it never outlives
//   the reader. One thread uses it at a time.
// - Times are microseconds from the movie's start: a track's leading empty edit is its start
//   offset. Sound starts at the media time of the edit that follows (the sound before it, such
//   as an AAC encoder's priming, is not handed out); pictures play their media as stored. After its last sample a stream's next time is the movie's duration (or its own end
//   when that is later), so a stream that ends early never holds the others back.
// - Read answers 0 with a sample, RC_END_OF_FILE (-11) at the end or when the sample cannot be
//   read; ReadFailed then tells the two apart (a sample the file does not hold whole, as in a
//   file cut short, or one that cannot be decoded). Seek answers 0 or RC_CANNOT_SEEK (-12) and
//   clears the failure.
#include "engine/model/AVReader.h"
#include "engine/model/SrcStream.h"
#include "platform/quicktime/QTML.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace bnx {

class QuickTimeStreamIn : public CAVInputStream {
public:
    QuickTimeStreamIn(qtml::Movie movie, int32_t trackIndex, int32_t type);
    ~QuickTimeStreamIn() override;

    virtual bool Open(qtml::Track track);
    virtual int32_t Read(MediaSample* sample) = 0;
    virtual int32_t Seek(int64_t position) = 0;

    int32_t GetTrackIndex() const { return m_iTrackIndex; }
    int32_t GetType() const { return m_iType; }
    qtml::Track GetTrack() const { return m_pTrack; }
    qtml::Media GetMedia() const { return m_pMedia; }
    CSrcStream* GetSource() const { return m_Source.get(); }
    int64_t GetStartOffset() const { return m_llStartOffset; }
    // Where the stream's last sample ends (microseconds from the movie's start).
    virtual int64_t GetEndTime() const;
    // The time an ended stream reports as its next: the reader's playing length.
    void SetPlayEnd(int64_t us) { m_llMovieDuration = us; }
    // Whether the stream stopped at a sample it could not read, before its end.
    bool ReadFailed() const { return m_bReadFailed; }

protected:
    // Microseconds of a media time, and back (64-bit with a wide intermediate; scale checked).
    int64_t MediaToUs(int64_t t) const;
    int64_t UsToMedia(int64_t us) const;
    // The stream delivered its last sample ending at `stop`.
    void MarkEnded(int64_t stop);

    qtml::Movie m_pMovie;
    qtml::Track m_pTrack = nullptr;
    qtml::Media m_pMedia = nullptr;
    int32_t m_iTrackIndex;
    int32_t m_iType;
    std::unique_ptr<CSrcStream> m_Source;
    int64_t m_iMediaScale = 0;
    int64_t m_llSampleCount = 0;
    int64_t m_llCurrent = 0;             // samples consumed (0: before the first)
    int64_t m_llStartOffset = 0;         // microseconds
    int64_t m_llMovieDuration = 0;       // microseconds
    bool m_bEnded = false;
    bool m_bReadFailed = false;
};

class QuickTimeAudioStreamIn : public QuickTimeStreamIn {
public:
    QuickTimeAudioStreamIn(qtml::Movie movie, int32_t trackIndex);
    ~QuickTimeAudioStreamIn() override;
    bool Open(qtml::Track track) override;
    int32_t Read(MediaSample* sample) override;
    int32_t Seek(int64_t position) override;
    int64_t GetEndTime() const override;
    uint32_t GetFormat() const { return m_Description.dataFormat; }

private:
    bool Begin();
    // Decodes the next block with sound to hand out; false at the end of the media (or a
    // failed read).
    bool Refill();
    // Decodes the next block, whatever it holds.
    bool Decode();
    // Microseconds from the movie's start of media time `t`.
    int64_t TrackUs(int64_t t) const { return MediaToUs(t - m_llEditStart) + m_llStartOffset; }

    qtml::SoundDescription m_Description;
    qtml::SoundConverter m_pConverter = nullptr;
    std::vector<uint8_t> m_Block;
    std::vector<uint8_t> m_Packet;
    size_t m_Consumed = 0;
    int64_t m_llBlockStart = 0;
    int64_t m_llBlockEnd = 0;
    bool m_bMoreInput = true;
    uint32_t m_uFrameBytes = 2;
    // The edit list's start in the media (media units): the sound before it (an encoder's
    // priming) is decoded and dropped, and the sound from it on plays from the track's offset.
    int64_t m_llEditStart = 0;
    int64_t m_llSkipFrames = 0;   // decoded sample frames still to drop
};

class QuickTimeTextStreamIn : public QuickTimeStreamIn {
public:
    QuickTimeTextStreamIn(qtml::Movie movie, int32_t trackIndex);
    bool Open(qtml::Track track) override;
    int32_t Read(MediaSample* sample) override;
    int32_t Seek(int64_t position) override;

private:
    std::vector<uint8_t> m_Data;
};

class QuickTimeVideoStreamIn : public QuickTimeStreamIn {
public:
    QuickTimeVideoStreamIn(qtml::Movie movie, int32_t trackIndex);
    bool Open(qtml::Track track) override;
    int64_t GetEndTime() const override;
    uint32_t GetCodec() const { return m_Description.cType; }

protected:
    qtml::ImageDescription m_Description;
};

class QuickTimeVideoOnlyStreamIn : public QuickTimeVideoStreamIn {
public:
    QuickTimeVideoOnlyStreamIn(qtml::Movie movie, int32_t trackIndex);
    ~QuickTimeVideoOnlyStreamIn() override;
    bool Open(qtml::Track track) override;
    int32_t Read(MediaSample* sample) override;
    int32_t Seek(int64_t position) override;

private:
    struct Picture {
        std::vector<uint8_t> rows;   // width x 3 bytes a row, top row first
        int64_t display = 0;         // media units
        int64_t duration = 0;
    };
    bool CreateSession();
    void ReleaseSession();
    void OnFrame(qtml::OSErr status, uint32_t flags, const qtml::PixelBuffer* picture, int64_t display,
                 int64_t duration);
    // Decodes until a picture is waiting; false when the media has none left.
    bool DecodeUntilPicture();
    void Deliver(const qtml::PixelBuffer& picture, int64_t display, int64_t duration, MediaSample* sample);

    qtml::ICMDecompressionSession m_pSession = nullptr;
    std::deque<Picture> m_Waiting;
    std::vector<uint8_t> m_Data;
    std::vector<uint8_t> m_Own;      // the picture of a read without a buffer of the caller
    MediaSample* m_pTarget = nullptr; // the record the next emitted picture goes straight into
    bool m_bTargetFilled = false;
    int64_t m_llTargetDisplay = 0, m_llTargetDuration = 0;
    int64_t m_llSkipBefore = INT64_MIN;  // media time: pictures ending at or before it are not shown
    bool m_bFlushed = false;
    bool m_bDecodeFailed = false;
};

// Renders a whole movie (its enabled tracks: the video with the enabled text drawn over it) into
// an offscreen 24-bit BGR picture of the movie's box size.
class QuickTimeImageGrabber {
public:
    explicit QuickTimeImageGrabber(qtml::Movie movie) : m_pMovie(movie) {}
    ~QuickTimeImageGrabber();
    QuickTimeImageGrabber(const QuickTimeImageGrabber&) = delete;
    QuickTimeImageGrabber& operator=(const QuickTimeImageGrabber&) = delete;

    bool Open();
    // The movie at `movieTime` (movie units); false when it cannot be drawn.
    bool Render(int64_t movieTime);
    const uint8_t* GetPicture() const { return m_Picture.data(); }
    int32_t GetWidth() const { return m_iWidth; }
    int32_t GetHeight() const { return m_iHeight; }

private:
    qtml::Movie m_pMovie;
    qtml::GWorldPtr m_pWorld = nullptr;
    std::vector<uint8_t> m_Picture;
    int32_t m_iWidth = 0, m_iHeight = 0;
};

// Video with the enabled text tracks drawn over it: the grabber's pictures at the video track's
// sample times, in display order.
class QuickTimeVideoTextStreamIn : public QuickTimeVideoStreamIn {
public:
    QuickTimeVideoTextStreamIn(qtml::Movie movie, int32_t trackIndex);
    bool Open(qtml::Track track) override;
    int32_t Read(MediaSample* sample) override;
    int32_t Seek(int64_t position) override;
    // The stream's place in the reader's list: the identifier its pin is found by.
    void SetIndex(int32_t index);
    // The job's stream it was made for lists these streams: the source filter finds its pin by them.
    void SetMadeFrom(const std::vector<uint32_t>& ids);

private:
    struct Shown {
        int64_t display = 0;   // media units
        int64_t duration = 0;
        bool sync = false;
    };
    std::unique_ptr<QuickTimeImageGrabber> m_pGrabber;
    std::vector<Shown> m_Shown;   // the samples in display order
};

} // namespace bnx
