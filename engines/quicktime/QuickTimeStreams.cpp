/*
 * Delivers the samples of one movie track: sound decoded to 16-bit PCM, timed text as stored, and
 * video as 24-bit BGR pictures, either decoded from the track or rendered from the whole movie.
 * Open reads scales, offsets and formats; Read advances m_llCurrent, the count of samples already
 * used, and records the time of the next one, by which the reader chooses among streams. Times
 * stay in media units inside and become microseconds, shifted by the track's offset, when handed
 * out. At the end or on a failure MarkEnded parks the stream until Seek revives it.
 */
#include "engines/quicktime/QuickTimeStreams.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/LogClient.h"

#include <algorithm>
#include <cstring>

namespace bnx {

namespace {

constexpr int kAudioCategory = 88;
// Bytes of sound a block holds at most before it is handed out.
constexpr uint32_t kBlockBytes = 102400;

// Computes value * to / from in 128 bits, cuts the fraction and clamps to the 64-bit range. A
// divisor of zero or less gives 0, so callers may pass an unchecked one. Scale(1001, 1000000,
// 30000) is 33366.
int64_t Scale(int64_t value, int64_t to, int64_t from)
{
    if (from <= 0)
        return 0;
    const __int128 r = static_cast<__int128>(value) * to / from;
    return r > INT64_MAX ? INT64_MAX : r < INT64_MIN ? INT64_MIN : static_cast<int64_t>(r);
}

} // namespace

QuickTimeStreamIn::QuickTimeStreamIn(qtml::Movie movie, int32_t trackIndex, int32_t type)
    : CAVInputStream(nullptr), m_pMovie(movie), m_iTrackIndex(trackIndex), m_iType(type),
      m_Source(std::make_unique<CSrcStream>(type))
{
    // The base was built with null because m_Source did not exist yet. It now gets a plain pointer
    // to the description, which this object owns and which lives as long as the stream.
    m_pSrcStream = m_Source.get();
    m_Source->m_iID = trackIndex;
    m_Source->AddId(static_cast<uint32_t>(trackIndex));
    m_Source->m_bSkip = 0;
}

QuickTimeStreamIn::~QuickTimeStreamIn() = default;

// Both directions cut the fraction, so a round trip can lose a tick: 1001 at scale 30000 becomes
// 33366 microseconds, which comes back as 1000.
int64_t QuickTimeStreamIn::MediaToUs(int64_t t) const { return Scale(t, 1000000, m_iMediaScale); }
int64_t QuickTimeStreamIn::UsToMedia(int64_t us) const { return Scale(us, m_iMediaScale, 1000000); }

// Moves the next time to the end of the movie so that an ended stream does not hold back the
// others. Text whose last sample stops at 4 s in a movie of 10 s reports 10 s as its next time.
void QuickTimeStreamIn::MarkEnded(int64_t stop)
{
    m_bEnded = true;
    m_llNextSampleTime = std::max(stop, m_llMovieDuration);
}

// Takes the media as played whole from the track's offset, ignoring edits. Sound and video replace
// this with their own reckoning.
int64_t QuickTimeStreamIn::GetEndTime() const { return MediaToUs(qtml::GetMediaDuration(m_pMedia)) + m_llStartOffset; }

bool QuickTimeStreamIn::Open(qtml::Track track)
{
    m_pTrack = track;
    m_pMedia = qtml::GetTrackMedia(track);
    if (!m_pMedia)
        return false;
    m_iMediaScale = qtml::GetMediaTimeScale(m_pMedia);
    const int64_t movieScale = qtml::GetMovieTimeScale(m_pMovie);
    // Both scales are divisors in the time conversions, so a track without a usable one is refused
    // here.
    if (m_iMediaScale <= 0 || movieScale <= 0)
        return false;
    m_llSampleCount = qtml::GetMediaSampleCount(m_pMedia);
    m_llCurrent = 0;
    // The track offset and the movie duration are in the movie's scale, not the media's: an offset
    // of 300 at movie scale 600 is 500000 microseconds.
    m_llStartOffset = Scale(qtml::GetTrackOffset(track), 1000000, movieScale);
    m_llMovieDuration = Scale(qtml::GetMovieDuration(m_pMovie), 1000000, movieScale);
    m_llCurSampleTime = 0;
    // A track that starts late is due at its offset, so the reader serves the other streams until
    // then.
    m_llNextSampleTime = m_llStartOffset;
    return m_llSampleCount > 0;
}

// Sound.

QuickTimeAudioStreamIn::QuickTimeAudioStreamIn(qtml::Movie movie, int32_t trackIndex)
    : QuickTimeStreamIn(movie, trackIndex, STREAM_TYPE_AUDIO)
{
}

QuickTimeAudioStreamIn::~QuickTimeAudioStreamIn()
{
    // The converter stays null when Open failed before creating it.
    if (m_pConverter)
        qtml::SoundConverterClose(m_pConverter);
}

bool QuickTimeAudioStreamIn::Open(qtml::Track track)
{
    if (!QuickTimeStreamIn::Open(track))
        return false;
    // The rate is 16.16 fixed point, so the upper half is whole hertz. Zero channels or a rate
    // below 1 Hz would later end up as divisors in the frame and time arithmetic.
    if (qtml::GetSoundDescription(m_pMedia, 1, &m_Description) != qtml::noErr || m_Description.numChannels <= 0 ||
        (m_Description.sampleRate >> 16) == 0)
        return false;
    qtml::SoundComponentData in;
    in.format = m_Description.dataFormat;
    in.numChannels = m_Description.numChannels;
    in.sampleSize = m_Description.sampleSize;
    in.sampleRate = m_Description.sampleRate;
    in.compressionID = m_Description.compressionID;
    // Starts as a copy of the input, so channels and rate stay as they are; the converter changes
    // just the coding and the sample size.
    qtml::SoundComponentData out = in;
    out.format = qtml::k16BitLittleEndianFormat;
    out.sampleSize = 16;
    if (qtml::SoundConverterOpen(in, out, &m_pConverter) != qtml::noErr)
        return false;
    // These settings have to be in place before Begin starts the conversion. Their results are not
    // checked: a setting the converter refuses does not stop the stream from opening.
    const int32_t vbr = 1;
    qtml::SoundConverterSetInfo(m_pConverter, qtml::siClientAcceptsVBR, &vbr, sizeof vbr);
    qtml::SoundConverterSetInfo(m_pConverter, qtml::siCompressionChannels, &in.numChannels, sizeof in.numChannels);
    qtml::SoundConverterSetInfo(m_pConverter, qtml::siCompressionSampleRate, &in.sampleRate, sizeof in.sampleRate);
    std::vector<uint8_t> params;
    // Passes on the decoder's set-up data stored with the sound description; a description without
    // it leaves the converter as it is.
    if (qtml::GetSoundDescriptionExtension(m_Description, &params, qtml::siDecompressionParams) == qtml::noErr)
        qtml::SoundConverterSetInfo(m_pConverter, qtml::siDecompressionParams, params.data(), params.size());
    // The sound shown from the track's offset on; an edit list that starts past the media (or
    // shows nothing there) is damage, and the media plays from its start.
    const int64_t editStart = qtml::TrackTimeToMediaTime(qtml::GetTrackOffset(track), track);
    // An edit start of 2112 in a media of 441000 units is kept, while one equal to the media's
    // duration becomes 0. Begin turns the value into frames to drop.
    m_llEditStart = editStart > 0 && editStart < qtml::GetMediaDuration(m_pMedia) ? editStart : 0;
    // Relies on m_llCurrent, m_llEditStart and m_Description, so it cannot move further up.
    if (!Begin())
        return false;

    // The codec id and the bit rate describe the stored sound, the other fields the PCM that Read
    // hands out.
    CBasicAudioInfo* info = m_Source->GetAudioInfo();
    info->m_iCodecID = static_cast<int32_t>(m_Description.dataFormat);
    info->nChannels = static_cast<uint16_t>(m_Description.numChannels);
    info->iSampleRate = static_cast<int32_t>(m_Description.sampleRate >> 16);
    info->nBitsPerSample = 16;
    // One frame is a 16-bit sample for each channel: 4 bytes in stereo, which gives 176400 bytes
    // per second at 44100 Hz.
    m_uFrameBytes = 2u * static_cast<uint32_t>(m_Description.numChannels);
    info->nBlockAlign = static_cast<uint16_t>(m_uFrameBytes);
    info->iAvgBytesPerSec = static_cast<int32_t>(m_uFrameBytes) * info->iSampleRate;
    const int64_t duration = qtml::GetMediaDuration(m_pMedia);
    // Average rate of the stored data: 160000 bytes over 441000 units at scale 44100 last 10 s and
    // give 128000 bits per second.
    const int64_t bitRate = duration > 0 ? Scale(qtml::GetMediaDataSize(m_pMedia) * 8, m_iMediaScale, duration) : 0;
    info->iBitRate = static_cast<int32_t>(std::clamp<int64_t>(bitRate, 0, INT32_MAX));
    return true;
}

// Goes through TrackUs like the block times in Decode, so the end and the stamped times agree.
int64_t QuickTimeAudioStreamIn::GetEndTime() const { return TrackUs(qtml::GetMediaDuration(m_pMedia)); }

// Resets the decoding state and starts a new conversion at m_llCurrent, which Open or Seek has set
// beforehand.
bool QuickTimeAudioStreamIn::Begin()
{
    m_Block.clear();
    m_Consumed = 0;
    m_bMoreInput = true;
    m_bReadFailed = false;
    m_bEnded = false;
    // Decoding starts at the sample m_llCurrent: what it gives before the edit's start is dropped.
    int64_t first = 0;
    if (m_llCurrent < m_llSampleCount)
        qtml::SampleNumToMediaTime(m_pMedia, m_llCurrent + 1, &first, nullptr);
    // With an edit start of 2112, decoding from 0 and a scale equal to the sample rate, 2112
    // frames are dropped. After a seek to a sample at or past the edit's start the count is 0.
    m_llSkipFrames = m_llEditStart > first ? Scale(m_llEditStart - first, m_Description.sampleRate >> 16, m_iMediaScale) : 0;
    return qtml::SoundConverterBeginConversion(m_pConverter) == qtml::noErr;
}

// Decodes until a block has sound left after the frames before the edit's start are dropped. False
// means that nothing more comes, at the end or after a failure.
bool QuickTimeAudioStreamIn::Refill()
{
    while (Decode()) {
        if (m_llSkipFrames <= 0)
            return true;
        // Cannot be zero, because Decode returns true just for a block with at least one whole
        // frame; the division below depends on it.
        const int64_t frames = static_cast<int64_t>(m_Block.size() / m_uFrameBytes);
        // A block shorter than the remaining skip is dropped whole and the loop goes on. With 2112
        // frames to skip and a block of 25600, 23488 frames remain.
        const int64_t drop = std::min(frames, m_llSkipFrames);
        m_llSkipFrames -= drop;
        // The block's times run evenly from its start to its end: its start moves with the
        // sound dropped from its front.
        m_llBlockStart += Scale(m_llBlockEnd - m_llBlockStart, drop, frames);
        m_Block.erase(m_Block.begin(), m_Block.begin() + static_cast<ptrdiff_t>(drop * m_uFrameBytes));
        if (!m_Block.empty())
            return true;
    }
    return false;
}

// Replaces the block with the next piece of PCM and works out its start and end times. Once the
// input is used up it drains the converter one last time.
bool QuickTimeAudioStreamIn::Decode()
{
    m_Block.clear();
    m_Consumed = 0;
    // Both conditions hold until Begin resets them. Sound decoded before an unreadable sample is
    // still handed out; the next call then stops here, and m_bReadFailed lets the reader report a
    // failure instead of an end.
    if (!m_bMoreInput || m_bReadFailed)
        return false;
    // The time at which the sound after the first `consumed` samples starts; once all are used,
    // that is the end of the media.
    const auto timeOf = [this](int64_t consumed) -> int64_t {
        int64_t t = 0;
        if (consumed >= m_llSampleCount)
            return TrackUs(qtml::GetMediaDuration(m_pMedia));
        qtml::SampleNumToMediaTime(m_pMedia, consumed + 1, &t, nullptr);
        return TrackUs(t);
    };
    // When all samples are already in the converter, what still comes out follows the previous
    // block, so it starts at that block's end. An end of 0 means there is no previous block, at
    // the start or after a seek.
    m_llBlockStart = m_llBlockEnd > 0 && m_llCurrent >= m_llSampleCount ? m_llBlockEnd : timeOf(m_llCurrent);
    // The converter calls this whenever it wants another stored packet. False ends the input, both
    // after the last sample and on a read failure, which m_bReadFailed tells apart.
    const qtml::SoundConverterFillBufferDataProc fill = [this](qtml::SoundInputPacket& packet) {
        if (m_llCurrent >= m_llSampleCount)
            return false;
        int64_t time = 0;
        int32_t count = 0;
        if (qtml::SampleNumToMediaTime(m_pMedia, m_llCurrent + 1, &time, nullptr) != qtml::noErr ||
            qtml::GetMediaSample(m_pMedia, &m_Packet, 0, time, nullptr, nullptr, nullptr, 1, &count, nullptr) !=
                qtml::noErr ||
            count <= 0) {
            m_bReadFailed = true;
            return false;
        }
        m_llCurrent += count;
        // Points into a member rather than a local, because the converter reads the packet after
        // this function has returned.
        packet.data = m_Packet.data();
        packet.size = static_cast<int64_t>(m_Packet.size());
        return true;
    };
    std::vector<uint8_t> out(kBlockBytes);
    // Repeats while the converter reports output that did not fit. The limit on rounds keeps one
    // that goes on reporting it from looping forever.
    for (int rounds = 0; rounds < 1024; ++rounds) {
        uint32_t actual = 0, frames = 0, flags = 0;
        if (qtml::SoundConverterFillBuffer(m_pConverter, fill, out.data(), kBlockBytes, &actual, &frames, &flags) !=
            qtml::noErr) {
            m_bReadFailed = true;
            break;
        }
        m_Block.insert(m_Block.end(), out.data(), out.data() + actual);
        if (!(flags & qtml::kSoundConverterHasLeftOverData))
            break;
    }
    if (m_Block.empty() && !m_bReadFailed && m_llCurrent >= m_llSampleCount) {
        // The converter's last output: what the decoder held back.
        for (int rounds = 0; rounds < 1024; ++rounds) {
            uint32_t actual = 0, frames = 0;
            if (qtml::SoundConverterEndConversion(m_pConverter, out.data(), kBlockBytes, &actual, &frames) != qtml::noErr ||
                actual == 0)
                break;
            m_Block.insert(m_Block.end(), out.data(), out.data() + actual);
        }
        // Set even when the drain gave nothing, so the converter is not drained twice.
        m_bMoreInput = false;
        // No stored sample covers the drained sound, so its length comes from its frames: 1024 at
        // 44100 Hz last 23219 microseconds.
        m_llBlockEnd = m_llBlockStart + Scale(static_cast<int64_t>(m_Block.size() / m_uFrameBytes), 1000000,
                                              m_Source->GetAudioInfo()->iSampleRate);
    } else {
        // A regular block ends where the next unread sample starts. Taking both ends from the
        // sample table keeps rounding from adding up over a long track.
        m_llBlockEnd = timeOf(m_llCurrent);
    }
    // Cuts a partial frame off the end: in stereo, 4099 bytes become 4096.
    m_Block.resize(m_Block.size() / m_uFrameBytes * m_uFrameBytes);
    return !m_Block.empty();
}

int32_t QuickTimeAudioStreamIn::Read(MediaSample* sample)
{
    if (!sample)
        return RC_FAIL;
    // A new block is decoded when the current one is used up. If none comes, the stream is parked
    // and later calls return here at once, until a seek.
    if (m_bEnded || (m_Consumed >= m_Block.size() && !Refill())) {
        if (!m_bEnded)
            MarkEnded(m_llNextSampleTime);
        return RC_END_OF_FILE;
    }
    const size_t remaining = m_Block.size() - m_Consumed;
    size_t n = remaining;
    if (sample->data[0]) {
        const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) : 0;
        // Rounded down to whole frames, so channels never split across two reads: room for 4097
        // bytes takes 4096 in stereo. A buffer too small for one frame is refused before anything
        // is consumed.
        n = std::min(remaining, capacity / m_uFrameBytes * m_uFrameBytes);
        if (n == 0)
            return RC_FAIL;
        std::memcpy(sample->data[0], m_Block.data() + m_Consumed, n);
    } else {
        // The record borrows the block, which stays valid until the next decode or seek. That is
        // why the decoding ahead at the end of this method is skipped for a record pointing at the
        // block's start.
        sample->data[0] = m_Block.data() + m_Consumed;
    }
    // Spreads the block's time evenly over its bytes: 10000 bytes into a block of 40000 that runs
    // from 0 to 100000 microseconds is 25000.
    const auto timeAt = [this](size_t consumed) {
        return m_llBlockStart + Scale(m_llBlockEnd - m_llBlockStart, static_cast<int64_t>(consumed),
                                      static_cast<int64_t>(m_Block.size()));
    };
    sample->iStreamType = STREAM_TYPE_AUDIO;
    sample->llPts = timeAt(m_Consumed);
    // The start time is taken before this step and the stop time after it, so consecutive reads of
    // a block join without a gap.
    m_Consumed += n;
    sample->llStop = timeAt(m_Consumed);
    sample->iByteCount = static_cast<int32_t>(n);
    sample->bKeyFrame = 1;
    m_llCurSampleTime = sample->llPts;
    m_llNextSampleTime = sample->llStop;
    g_log.PrintA(88, kAudioCategory, "<audio> reading %lld/%lld, pts %lld, next_pts %lld\n",
                 static_cast<long long>(m_llCurrent), static_cast<long long>(m_llSampleCount),
                 static_cast<long long>(sample->llPts), static_cast<long long>(sample->llStop));
    // The block is used up: the next one is decoded now, so the last sound of the media is
    // known as the last when it is handed out.
    if (m_Consumed >= m_Block.size() && sample->data[0] != m_Block.data() && !Refill())
        MarkEnded(sample->llStop);
    return RC_OK;
}

int32_t QuickTimeAudioStreamIn::Seek(int64_t position)
{
    g_log.PrintA(88, kAudioCategory, "<audio> seeking to %lld\n", static_cast<long long>(position));
    // The position counts from the track's offset and the media from its edit start. At scale
    // 44100, position 2 s with an offset of 0.5 s and an edit start of 2112 gives 66150 + 2112 =
    // 68262.
    const int64_t t = UsToMedia(std::max<int64_t>(0, position - m_llStartOffset)) + m_llEditStart;
    int64_t at = 0;
    // Searches backwards (a rate of -1.0 in 16.16) for the start of a sample at or before the
    // target. If nothing is found, decoding starts at the first sample.
    qtml::GetMediaNextInterestingTime(m_pMedia, qtml::nextTimeMediaSample | qtml::nextTimeEdgeOK, t, -0x10000, &at,
                                      nullptr);
    int64_t n = 1;
    if (at >= 0 && qtml::MediaTimeToSampleNum(m_pMedia, at, &n, nullptr, nullptr) != qtml::noErr)
        n = 1;
    m_llCurrent = std::max<int64_t>(0, n - 1);
    // Tells Decode that no earlier block exists to continue from.
    m_llBlockEnd = 0;
    // Ends the running conversion without taking its output, so that Begin starts with nothing
    // left from the old position.
    qtml::SoundConverterEndConversion(m_pConverter, nullptr, 0, nullptr, nullptr);
    if (!Begin())
        return RC_CANNOT_SEEK;
    m_llCurSampleTime = 0;
    // A provisional value for the reader's choice of stream; the first read sets the time of the
    // sound it really returns.
    m_llNextSampleTime = std::max(position, m_llStartOffset);
    g_log.PrintA(88, kAudioCategory, "<audio> seek OK! %lld/%lld\n", static_cast<long long>(m_llCurrent),
                 static_cast<long long>(m_llSampleCount));
    return RC_OK;
}

// Timed text.

QuickTimeTextStreamIn::QuickTimeTextStreamIn(qtml::Movie movie, int32_t trackIndex)
    : QuickTimeStreamIn(movie, trackIndex, STREAM_TYPE_3GPPTEXT)
{
}

bool QuickTimeTextStreamIn::Open(qtml::Track track)
{
    if (!QuickTimeStreamIn::Open(track))
        return false;
    auto* info = dynamic_cast<CBasicTextInfo*>(m_Source->GetStreamInfo());
    if (!info)
        return false;
    std::vector<uint8_t> description;
    // The result is not checked: a description that cannot be read is passed on with whatever
    // bytes arrived, possibly none.
    qtml::GetMediaSampleDescription(m_pMedia, 1, &description);
    info->SetData(description.data(), static_cast<uint32_t>(description.size()));
    // The integer parts of the entries taken as 16.16 values, the last column's 2.30 values too
    // (1.0 there is 0x4000): what a writer shifts back into place.
    qtml::MatrixRecord matrix;
    qtml::GetTrackMatrix(track, &matrix);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            info->m_aiMatrix[r * 3 + c] = matrix.matrix[r][c] >> 16;
    // The largest stored sample, held between 16 bytes and 1 MiB: a track whose largest sample has
    // 9 bytes reports 16. Samples that cannot be looked up are passed over.
    int64_t largest = 0;
    for (int64_t n = 1; n <= m_llSampleCount; ++n) {
        qtml::MediaSampleInfo s;
        if (qtml::GetMediaSample2(m_pMedia, n, &s) == qtml::noErr)
            largest = std::max(largest, s.size);
    }
    info->m_iSampleSize = static_cast<int32_t>(std::clamp<int64_t>(largest, 16, 1 << 20));
    return true;
}

int32_t QuickTimeTextStreamIn::Read(MediaSample* sample)
{
    if (!sample)
        return RC_FAIL;
    if (m_bEnded || m_llCurrent >= m_llSampleCount) {
        if (!m_bEnded)
            MarkEnded(m_llNextSampleTime);
        return RC_END_OF_FILE;
    }
    int64_t time = 0, duration = 0;
    int32_t count = 0;
    if (qtml::SampleNumToMediaTime(m_pMedia, m_llCurrent + 1, &time, &duration) != qtml::noErr ||
        qtml::GetMediaSample(m_pMedia, &m_Data, 0, time, nullptr, nullptr, nullptr, 1, &count, nullptr) != qtml::noErr ||
        count <= 0) {
        // Sets the failure flag as well as the end, so that ReadResult reports a failure for a
        // damaged track.
        m_bReadFailed = true;
        MarkEnded(m_llNextSampleTime);
        return RC_END_OF_FILE;
    }
    m_llCurrent += count;
    const size_t size = m_Data.size();
    if (sample->data[0]) {
        // Copies no more than fits, while iByteCount below reports the full size; a caller can
        // compare it with its capacity to see that text was cut.
        const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) : 0;
        std::memcpy(sample->data[0], m_Data.data(), std::min(size, capacity));
    } else {
        // Borrowed from the stream and overwritten by the next read.
        sample->data[0] = m_Data.data();
    }
    sample->iStreamType = STREAM_TYPE_3GPPTEXT;
    sample->iByteCount = static_cast<int32_t>(size);
    sample->llPts = MediaToUs(time) + m_llStartOffset;
    // Converted from the end time as a whole, not from the duration alone, so that adjoining
    // samples meet exactly despite the rounding.
    sample->llStop = MediaToUs(time + duration) + m_llStartOffset;
    sample->llDuration = sample->llStop - sample->llPts;
    sample->bKeyFrame = 1;
    m_llCurSampleTime = sample->llPts;
    m_llNextSampleTime = sample->llStop;
    // The end is marked together with the last sample, so the reader already sees the parked time
    // when it chooses the next stream.
    if (m_llCurrent >= m_llSampleCount)
        MarkEnded(sample->llStop);
    return RC_OK;
}

int32_t QuickTimeTextStreamIn::Seek(int64_t position)
{
    int64_t n = 1;
    const int64_t t = UsToMedia(std::max<int64_t>(0, position - m_llStartOffset));
    if (qtml::MediaTimeToSampleNum(m_pMedia, t, &n, nullptr, nullptr) != qtml::noErr)
        n = t <= 0 ? 1 : m_llSampleCount + 1;
    m_llCurrent = n - 1;
    m_bEnded = false;
    m_bReadFailed = false;
    m_llCurSampleTime = 0;
    m_llNextSampleTime = std::max(position, m_llStartOffset);
    return RC_OK;
}

// Video.

QuickTimeVideoStreamIn::QuickTimeVideoStreamIn(qtml::Movie movie, int32_t trackIndex)
    : QuickTimeStreamIn(movie, trackIndex, STREAM_TYPE_VIDEO)
{
}

bool QuickTimeVideoStreamIn::Open(qtml::Track track)
{
    if (!QuickTimeStreamIn::Open(track))
        return false;
    if (qtml::GetImageDescription(m_pMedia, 1, &m_Description) != qtml::noErr || m_Description.width <= 0 ||
        m_Description.height <= 0)
        return false;
    CBasicVideoInfo* info = m_Source->GetVideoInfo();
    info->m_iCodecID = static_cast<int32_t>(m_Description.cType);
    info->m_iWidth = m_Description.width;
    info->m_iHeight = m_Description.height;
    const int64_t durationMs = Scale(qtml::GetMediaDuration(m_pMedia), 1000, m_iMediaScale);
    // The rate is expressed over m_iScale: 300 samples at scale 30000 lasting 10010 ms give
    // 899100, and 899100 / 30000 is 29.97 pictures per second.
    const int64_t rate = durationMs > 0 ? Scale(m_llSampleCount * m_iMediaScale, 1000, durationMs) : 0;
    info->m_iRate = static_cast<int32_t>(std::clamp<int64_t>(rate, 0, INT32_MAX));
    info->m_iScale = static_cast<int32_t>(std::clamp<int64_t>(m_iMediaScale, 1, INT32_MAX));
    // A rate that cannot be worked out, as with a media duration of zero, is given as -1.
    if (info->m_iRate == 0)
        info->m_iRate = -1;
    info->m_iBitrate = 0;
    info->m_llFrameCount = m_llSampleCount;
    info->m_PixelFormat = PixelFormat::BGR24;
    info->m_bTopDown = 1;
    // The picture's display aspect: its size with the sample description's pixel aspect.
    const double w = static_cast<double>(m_Description.width) * std::max<uint32_t>(1, m_Description.hSpacing);
    const double h = static_cast<double>(m_Description.height) * std::max<uint32_t>(1, m_Description.vSpacing);
    // A picture of 720 by 576 with pixel spacing 16 to 15 gives 11520 / 8640, about 1.33. A
    // spacing of 0 counts as 1.
    info->m_dAspectRatio = h > 0 ? w / h : 1.0;
    return true;
}

// Pictures show in their own order: the last to end may not be the last decoded.
int64_t QuickTimeVideoStreamIn::GetEndTime() const
{
    int64_t end = 0;
    // With display times 0, 2, 1 in decoding order, the second sample is the one that ends last.
    // Samples that cannot be looked up are passed over.
    for (int64_t n = 1; n <= m_llSampleCount; ++n) {
        qtml::MediaSampleInfo info;
        if (qtml::GetMediaSample2(m_pMedia, n, &info) == qtml::noErr)
            end = std::max(end, info.displayTime + info.duration);
    }
    return MediaToUs(end) + m_llStartOffset;
}

QuickTimeVideoOnlyStreamIn::QuickTimeVideoOnlyStreamIn(qtml::Movie movie, int32_t trackIndex)
    : QuickTimeVideoStreamIn(movie, trackIndex)
{
}

QuickTimeVideoOnlyStreamIn::~QuickTimeVideoOnlyStreamIn() { ReleaseSession(); }

bool QuickTimeVideoOnlyStreamIn::Open(qtml::Track track)
{
    // A codec nothing decodes gives no stream, rather than one that fails at its first read.
    return QuickTimeVideoStreamIn::Open(track) && CreateSession();
}

// Starts a fresh decoder and drops any earlier one with its waiting pictures. The callback
// captures this object, so the session must not outlive it; the destructor releases it.
bool QuickTimeVideoOnlyStreamIn::CreateSession()
{
    ReleaseSession();
    qtml::ICMPixelBufferAttributes attributes;
    attributes.width = m_Description.width;
    attributes.height = m_Description.height;
    attributes.pixelFormatType = qtml::FourCC("24BG");
    auto callback = [this](qtml::OSErr status, uint32_t flags, const qtml::PixelBuffer* picture, int64_t display,
                           int64_t duration, void*) { OnFrame(status, flags, picture, display, duration); };
    // A new session has not been drained, whatever the one before it had reached. This is the one
    // place that clears the flag.
    m_bFlushed = false;
    return qtml::ICMDecompressionSessionCreate(m_Description, attributes, callback, &m_pSession) == qtml::noErr;
}

void QuickTimeVideoOnlyStreamIn::ReleaseSession()
{
    if (m_pSession)
        qtml::ICMDecompressionSessionRelease(m_pSession);
    m_pSession = nullptr;
    // Waiting pictures belong to the position the released session was decoding, so they go with
    // it.
    m_Waiting.clear();
}

// Hands a picture to the record, copied into the caller's buffer or lent from m_Own, and keeps its
// times in media units for Read to convert.
void QuickTimeVideoOnlyStreamIn::Deliver(const qtml::PixelBuffer& picture, int64_t display, int64_t duration,
                                         MediaSample* sample)
{
    const size_t row = static_cast<size_t>(picture.width) * 3;
    if (sample->data[0]) {
        const size_t stride = sample->linesize[0] > 0 ? static_cast<size_t>(sample->linesize[0]) : row;
        const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) : 0;
        // Rows that do not fit are left out: 100000 bytes at a stride of 1920 take 52 rows. The
        // byte count below still states what the whole picture needs.
        const size_t rows = std::min<size_t>(static_cast<size_t>(picture.height), stride ? capacity / stride : 0);
        // A picture the session converted straight into the record is there already.
        if (picture.base != sample->data[0])
            for (size_t y = 0; y < rows; ++y)
                std::memcpy(sample->data[0] + y * stride, picture.base + y * static_cast<size_t>(picture.bytesPerRow),
                            std::min(row, stride));
        sample->iByteCount = static_cast<int32_t>(stride * static_cast<size_t>(picture.height));
    } else {
        // Packs the rows without padding. The record borrows this memory until the next picture is
        // delivered the same way.
        m_Own.resize(row * static_cast<size_t>(picture.height));
        for (int y = 0; y < picture.height; ++y)
            std::memcpy(m_Own.data() + static_cast<size_t>(y) * row, picture.base + static_cast<size_t>(y) * picture.bytesPerRow, row);
        sample->data[0] = m_Own.data();
        sample->linesize[0] = static_cast<int32_t>(row);
        sample->iByteCount = static_cast<int32_t>(m_Own.size());
    }
    sample->iRowSize = static_cast<int32_t>(row);
    m_llTargetDisplay = display;
    m_llTargetDuration = duration;
}

void QuickTimeVideoOnlyStreamIn::OnFrame(qtml::OSErr status, uint32_t flags, const qtml::PixelBuffer* picture,
                                         int64_t display, int64_t duration)
{
    // The session also reports frames it dropped or failed to decode; those carry no picture to
    // hand out.
    if (!(flags & qtml::kICMTrackingFlag_EmittingFrame) || status != qtml::noErr || !picture)
        return;
    // Drops pictures that are over by the seek target and keeps the one that spans it: for target
    // 3000, a picture from 2000 lasting 1001 stays. INT64_MIN means no target is set.
    if (m_llSkipBefore != INT64_MIN && display + duration <= m_llSkipBefore)
        return;
    // Just one picture may go straight to the record, and not while older ones wait, or the order
    // would break. Further pictures from the same call are queued below.
    if (m_pTarget && !m_bTargetFilled && m_Waiting.empty()) {
        Deliver(*picture, display, duration, m_pTarget);
        m_bTargetFilled = true;
        return;
    }
    Picture p;
    // Copied because the picture's memory belongs to the session and cannot be relied on after the
    // callback.
    p.rows.resize(static_cast<size_t>(picture->width) * 3 * static_cast<size_t>(picture->height));
    const size_t row = static_cast<size_t>(picture->width) * 3;
    for (int y = 0; y < picture->height; ++y)
        std::memcpy(p.rows.data() + static_cast<size_t>(y) * row, picture->base + static_cast<size_t>(y) * picture->bytesPerRow, row);
    p.display = display;
    p.duration = duration;
    m_Waiting.push_back(std::move(p));
}

// Feeds samples in decoding order until a picture has reached the record or the waiting list. One
// sample may give no picture, because the decoder holds pictures back to reorder them.
bool QuickTimeVideoOnlyStreamIn::DecodeUntilPicture()
{
    while (!m_bTargetFilled && m_Waiting.empty()) {
        if (m_bDecodeFailed)
            return false;
        // After a seek there is no session, and the new one is made here on demand.
        if (!m_pSession && !CreateSession())
            return false;
        if (m_llCurrent >= m_llSampleCount) {
            if (m_bFlushed)
                return false;
            // The decoder is drained once after the last sample. The loop condition then checks
            // whether that gave a picture; if not, the next pass ends in false.
            m_bFlushed = true;
            qtml::ICMDecompressionSessionFlush(m_pSession);
            continue;
        }
        qtml::MediaSampleInfo info;
        int32_t count = 0;
        if (qtml::GetMediaSample2(m_pMedia, m_llCurrent + 1, &info) != qtml::noErr ||
            qtml::GetMediaSample(m_pMedia, &m_Data, 0, info.decodeTime, nullptr, nullptr, nullptr, 1, &count, nullptr) !=
                qtml::noErr ||
            count <= 0) {
            // The first flag keeps later calls from trying the sample again, the second lets the
            // reader report a failure instead of an end.
            m_bDecodeFailed = true;
            m_bReadFailed = true;
            return false;
        }
        ++m_llCurrent;
        qtml::ICMFrameTime frameTime;
        // The display time travels through the session in media units and returns in OnFrame with
        // the finished picture, which may come several samples later.
        frameTime.value = info.displayTime;
        frameTime.duration = info.duration;
        frameTime.scale = static_cast<qtml::TimeScale>(m_iMediaScale);
        frameTime.frameNumber = info.sampleNumber;
        // Pictures before a seek's target are decoded but never converted.
        if (m_llSkipBefore != INT64_MIN && info.displayTime + info.duration <= m_llSkipBefore)
            frameTime.flags = qtml::kICMFrameTimeFlag_DontDisplay;
        // A damaged frame is skipped; the decoder goes on with the next.
        qtml::ICMDecompressionSessionDecodeFrame(m_pSession, m_Data.data(), static_cast<int64_t>(m_Data.size()),
                                                 frameTime, nullptr);
    }
    return true;
}

int32_t QuickTimeVideoOnlyStreamIn::Read(MediaSample* sample)
{
    if (!sample)
        return RC_FAIL;
    if (m_bEnded)
        return RC_END_OF_FILE;
    m_pTarget = sample;
    m_bTargetFilled = false;
    if (!m_Waiting.empty()) {
        // A reference into the queue, so the picture has to be delivered before pop_front destroys
        // it.
        const Picture& p = m_Waiting.front();
        const qtml::PixelBuffer buffer{p.rows.data(), m_Description.width * 3, m_Description.width, m_Description.height};
        Deliver(buffer, p.display, p.duration, sample);
        m_Waiting.pop_front();
        m_bTargetFilled = true;
    }
    // The next picture may go straight into the record's buffer when it holds a whole one.
    bool direct = false;
    if (!m_bTargetFilled && sample->data[0] && m_pSession) {
        const size_t row = static_cast<size_t>(m_Description.width) * 3;
        const size_t stride = sample->linesize[0] > 0 ? static_cast<size_t>(sample->linesize[0]) : row;
        const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) : 0;
        // The stride test comes first because it also rules out a division by zero. The buffer has
        // to hold all rows; otherwise the picture is converted elsewhere and Deliver copies what
        // fits.
        direct = stride >= row && stride <= INT32_MAX && capacity / stride >= static_cast<size_t>(m_Description.height) &&
                 qtml::ICMDecompressionSessionSetDestination(m_pSession, sample->data[0], static_cast<int32_t>(stride)) ==
                     qtml::noErr;
    }
    const bool got = m_bTargetFilled || DecodeUntilPicture();
    // The buffer is the caller's again after this read. Left set, the draining below could convert
    // a later picture over the one just delivered.
    if (direct && m_pSession)
        qtml::ICMDecompressionSessionSetDestination(m_pSession, nullptr, 0);
    if (got && !m_bTargetFilled && !m_Waiting.empty()) {
        const Picture& p = m_Waiting.front();
        const qtml::PixelBuffer buffer{p.rows.data(), m_Description.width * 3, m_Description.width, m_Description.height};
        Deliver(buffer, p.display, p.duration, sample);
        m_Waiting.pop_front();
        m_bTargetFilled = true;
    }
    m_pTarget = nullptr;
    if (!m_bTargetFilled) {
        // Covers both the end and a failed sample; in the second case DecodeUntilPicture has
        // already set m_bReadFailed.
        MarkEnded(m_llNextSampleTime);
        return RC_END_OF_FILE;
    }
    sample->iStreamType = STREAM_TYPE_VIDEO;
    sample->bKeyFrame = 1;
    sample->llPts = MediaToUs(m_llTargetDisplay) + m_llStartOffset;
    sample->llStop = MediaToUs(m_llTargetDisplay + m_llTargetDuration) + m_llStartOffset;
    m_llCurSampleTime = sample->llPts;
    m_llNextSampleTime = sample->llStop;
    // Is this the last picture? Decoding on (into the waiting list) tells.
    if (m_Waiting.empty() && m_llCurrent >= m_llSampleCount) {
        if (!m_bFlushed && m_pSession) {
            m_bFlushed = true;
            qtml::ICMDecompressionSessionFlush(m_pSession);
        }
        // Pictures that came out of the drain wait for the next reads; the stream is marked as
        // ended only when there were none.
        if (m_Waiting.empty())
            MarkEnded(sample->llStop);
    }
    return RC_OK;
}

int32_t QuickTimeVideoOnlyStreamIn::Seek(int64_t position)
{
    // Drops the decoder's reference pictures along with the queue. The next read makes a new
    // session, which also clears the drained state.
    ReleaseSession();
    m_bEnded = false;
    m_bDecodeFailed = false;
    m_bReadFailed = false;
    m_llCurSampleTime = 0;
    m_llNextSampleTime = std::max(position, m_llStartOffset);
    if (position <= m_llStartOffset) {
        m_llCurrent = 0;
        m_llSkipBefore = INT64_MIN;
        return RC_OK;
    }
    // Decoding starts at the last sync sample whose picture shows at or before the target.
    const int64_t target = UsToMedia(position - m_llStartOffset);
    int64_t n = m_llSampleCount;
    int64_t t = 0;
    // A target that cannot be looked up falls back to the first or the last sample, and the search
    // for a sync sample starts from there.
    if (qtml::MediaTimeToSampleNum(m_pMedia, target, &n, &t, nullptr) != qtml::noErr)
        n = target <= 0 ? 1 : m_llSampleCount;
    int64_t start = 1;
    // Walks back in decoding order. If samples 1 and 31 are sync samples and the target lies in
    // sample 45, decoding starts at 31 and the pictures over by the target are discarded. If none
    // qualifies, it starts at sample 1.
    for (int64_t k = n; k >= 1; --k) {
        qtml::MediaSampleInfo info;
        if (qtml::GetMediaSample2(m_pMedia, k, &info) != qtml::noErr)
            return RC_CANNOT_SEEK;
        if (!(info.flags & qtml::mediaSampleNotSync) && info.displayTime <= target) {
            start = k;
            break;
        }
    }
    m_llCurrent = start - 1;
    m_llSkipBefore = target;
    return RC_OK;
}

} // namespace bnx

namespace bnx {

// The grabber.

QuickTimeImageGrabber::~QuickTimeImageGrabber()
{
    if (m_pWorld) {
        // The movie has to let go of the drawing world before it is disposed of, so the movie must
        // still exist when the grabber is destroyed.
        qtml::SetMovieGWorld(m_pMovie, nullptr);
        qtml::DisposeGWorld(m_pWorld);
    }
}

bool QuickTimeImageGrabber::Open()
{
    qtml::Rect box;
    qtml::GetMovieBox(m_pMovie, &box);
    // Subtracted in 64 bits because a damaged box can hold coordinates whose difference overflows
    // 32. The limit of 16384 a side keeps a picture at 805306368 bytes or less, which fits the
    // 32-bit counts used in Read.
    const int64_t width = int64_t{box.right} - box.left;
    const int64_t height = int64_t{box.bottom} - box.top;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return false;
    m_iWidth = static_cast<int32_t>(width);
    m_iHeight = static_cast<int32_t>(height);
    // The drawing world below draws directly into this memory, so the buffer must not be resized
    // while the world exists.
    m_Picture.assign(static_cast<size_t>(width) * 3 * static_cast<size_t>(height), 0);
    return qtml::QTNewGWorldFromPtr(&m_pWorld, qtml::FourCC("24BG"), box, m_Picture.data(), m_iWidth * 3) ==
           qtml::noErr;
}

bool QuickTimeImageGrabber::Render(int64_t movieTime)
{
    if (!m_pWorld)
        return false;
    // Draws the enabled tracks at the given movie time into m_Picture. Several rendered streams
    // can share the movie, so the target and the time are set anew on each call.
    qtml::SetMovieActive(m_pMovie, true);
    qtml::SetMovieGWorld(m_pMovie, m_pWorld);
    qtml::SetMovieTimeValue(m_pMovie, movieTime);
    return qtml::MoviesTask(m_pMovie, 0) == qtml::noErr;
}

// Video with text.

QuickTimeVideoTextStreamIn::QuickTimeVideoTextStreamIn(qtml::Movie movie, int32_t trackIndex)
    : QuickTimeVideoStreamIn(movie, trackIndex)
{
}

// Replaces the track index set by the constructor, which the plain stream of the same track
// already carries as its id.
void QuickTimeVideoTextStreamIn::SetIndex(int32_t index) { m_Source->m_iID = index; }

void QuickTimeVideoTextStreamIn::SetMadeFrom(const std::vector<uint32_t>& ids)
{
    // The flag and the id list are what OpenSource looks at to recognise such a stream in a job
    // and build it again.
    m_Source->m_uFlags |= CSrcStream::FLAG_CREATED;
    m_Source->m_Ids = ids;
}

bool QuickTimeVideoTextStreamIn::Open(qtml::Track track)
{
    if (!QuickTimeVideoStreamIn::Open(track))
        return false;
    auto grabber = std::make_unique<QuickTimeImageGrabber>(m_pMovie);
    if (!grabber->Open())
        return false;
    m_pGrabber = std::move(grabber);
    CBasicVideoInfo* info = m_Source->GetVideoInfo();
    // Pictures have the size of the movie's box, which can differ from that of the video track set
    // by the base.
    info->m_iWidth = m_pGrabber->GetWidth();
    info->m_iHeight = m_pGrabber->GetHeight();
    // The pictures come at the samples' display times, in display order.
    m_Shown.clear();
    m_Shown.reserve(static_cast<size_t>(m_llSampleCount));
    for (int64_t n = 1; n <= m_llSampleCount; ++n) {
        qtml::MediaSampleInfo s;
        if (qtml::GetMediaSample2(m_pMedia, n, &s) != qtml::noErr)
            return false;
        m_Shown.push_back({s.displayTime, s.duration, !(s.flags & qtml::mediaSampleNotSync)});
    }
    // Stable, so samples with equal display times keep their decoding order. From here on
    // m_llCurrent indexes m_Shown and not the media's samples.
    std::stable_sort(m_Shown.begin(), m_Shown.end(),
                     [](const Shown& a, const Shown& b) { return a.display < b.display; });
    return !m_Shown.empty();
}

int32_t QuickTimeVideoTextStreamIn::Read(MediaSample* sample)
{
    if (!sample)
        return RC_FAIL;
    if (m_bEnded || m_llCurrent >= static_cast<int64_t>(m_Shown.size())) {
        if (!m_bEnded)
            MarkEnded(m_llNextSampleTime);
        return RC_END_OF_FILE;
    }
    const Shown& shown = m_Shown[static_cast<size_t>(m_llCurrent)];
    // The movie time of the sample's picture, rounded up so that it maps back onto the sample
    // and not onto the one before it.
    const int64_t movieScale = qtml::GetMovieTimeScale(m_pMovie);
    const __int128 scaled = static_cast<__int128>(shown.display) * movieScale;
    // With media scale 30000 and movie scale 600, display time 1001 is 20.02 movie units. Rounding
    // down to 20 would mean media time 1000, still the picture before; rounding up gives 21.
    const __int128 up = (scaled + m_iMediaScale - 1) / m_iMediaScale;
    // The cap at half the 64-bit range leaves room for adding the track offset.
    const int64_t movieTime = static_cast<int64_t>(std::min<__int128>(up, INT64_MAX / 2)) + qtml::GetTrackOffset(m_pTrack);
    if (!m_pGrabber->Render(movieTime)) {
        m_bReadFailed = true;
        MarkEnded(m_llNextSampleTime);
        return RC_END_OF_FILE;
    }
    const size_t row = static_cast<size_t>(m_pGrabber->GetWidth()) * 3;
    const size_t height = static_cast<size_t>(m_pGrabber->GetHeight());
    if (sample->data[0]) {
        const size_t stride = sample->linesize[0] > 0 ? static_cast<size_t>(sample->linesize[0]) : row;
        const size_t capacity = sample->iByteCount > 0 ? static_cast<size_t>(sample->iByteCount) : 0;
        const size_t rows = std::min(height, stride ? capacity / stride : 0);
        for (size_t y = 0; y < rows; ++y)
            std::memcpy(sample->data[0] + y * stride, m_pGrabber->GetPicture() + y * row, std::min(row, stride));
        sample->iByteCount = static_cast<int32_t>(stride * height);
    } else {
        // Lent from the grabber, whose next rendering overwrites it.
        sample->data[0] = const_cast<uint8_t*>(m_pGrabber->GetPicture());
        sample->linesize[0] = static_cast<int32_t>(row);
        sample->iByteCount = static_cast<int32_t>(row * height);
    }
    sample->iRowSize = static_cast<int32_t>(row);
    sample->iStreamType = STREAM_TYPE_VIDEO;
    sample->bKeyFrame = 1;   // every rendered picture is whole
    sample->llPts = MediaToUs(shown.display) + m_llStartOffset;
    sample->llStop = MediaToUs(shown.display + shown.duration) + m_llStartOffset;
    m_llCurSampleTime = sample->llPts;
    m_llNextSampleTime = sample->llStop;
    if (++m_llCurrent >= static_cast<int64_t>(m_Shown.size()))
        MarkEnded(sample->llStop);
    return RC_OK;
}

int32_t QuickTimeVideoTextStreamIn::Seek(int64_t position)
{
    m_bEnded = false;
    m_bReadFailed = false;
    m_llCurSampleTime = 0;
    m_llNextSampleTime = std::max(position, m_llStartOffset);
    m_llCurrent = 0;
    if (position <= m_llStartOffset)
        return RC_OK;
    // The picture that shows at the position.
    const int64_t target = UsToMedia(position - m_llStartOffset);
    // Stops at the last picture starting at or before the target: with starts 0, 1001 and 2002, a
    // target of 1500 gives the second. No sync sample is needed, since the movie can be rendered
    // at any time.
    while (m_llCurrent + 1 < static_cast<int64_t>(m_Shown.size()) &&
           m_Shown[static_cast<size_t>(m_llCurrent + 1)].display <= target)
        ++m_llCurrent;
    return RC_OK;
}

} // namespace bnx
