/*
 * Turns the muxer's pictures, 16-bit PCM and text samples into a QuickTime movie. Open makes the
 * movie file and its output streams, Write passes each sample to its stream, whose compressor
 * calls back with packets for the track's media, and WriteDone finishes the streams and writes the
 * index. The one-pass writer ends there. The two-pass writer exports its temporary movie into the
 * destination, for PSP H.264 after joining x264's video with the sound. A return of 1 ends writing
 * early without being a failure. Streams write into the movie, so they are destroyed before it.
 */
#include "engines/quicktime/QuickTimeWriter.h"

#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/MediaSample.h"
#include "engine/model/StreamInfo.h"
#include "engines/quicktime/QuickTimeEngine.h"
#include "engines/quicktime/QuickTimeTables.h"
#include "engines/quicktime/PSPThumbnail.h"
#include "engines/quicktime/PSPconvert.h"
#include "engines/quicktime/QuickTimeTempFiles.h"
#include "foundation/log/LogClient.h"
#include "platform/com/HResult.h"
#include "platform/win/Registry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <unistd.h>

namespace bnx {

using namespace platform::com;

namespace {

constexpr int kCatWriter = 50;
constexpr int kCatCompression = 58;

// A result of ours that ends the sound compressor's output when the size limit is reached.
constexpr qtml::OSErr kLimitReached = 1;

// Gives null for a missing definition, for one without parameters and for parameters of another
// kind alike, so callers need a single test.
CExtVideoInfo* VideoInfoOf(const CDestStreamDef* def)
{
    return def ? dynamic_cast<CExtVideoInfo*>(def->GetEncoderParamSet()) : nullptr;
}

CExtAudioInfo* AudioInfoOf(const CDestStreamDef* def)
{
    return def ? dynamic_cast<CExtAudioInfo*>(def->GetEncoderParamSet()) : nullptr;
}

// The player's settings that move the two-pass writer's temporary movies, read under its
// profile name ("OvPlayer") as the player's framework keeps profile values.
struct TempFolderSetting {
    bool use = false;
    std::string folder;
};

// A value that is missing or has an unexpected registry type leaves the default in place, so the
// result is then "not used" or an empty folder. The caller acts only when both parts are set.
TempFolderSetting ReadTempFolderSetting()
{
    using platform::win::Registry;
    using platform::win::RegValue;
    constexpr const char* kKey = "Software\\Brennix\\OvPlayer\\General";
    TempFolderSetting setting;
    RegValue v;
    if (Registry::QueryValue(platform::win::Hive::CurrentUser, kKey, "UsingTempFolder", v) == platform::win::ERROR_SUCCESS &&
        v.type == platform::win::REG_DWORD)
        setting.use = v.dword != 0;
    if (Registry::QueryValue(platform::win::Hive::CurrentUser, kKey, "TempFolder", v) == platform::win::ERROR_SUCCESS &&
        (v.type == platform::win::REG_SZ || v.type == platform::win::REG_EXPAND_SZ))
        setting.folder = v.text;
    return setting;
}

CBasicTextInfo* TextInfoOf(const CDestStreamDef* def)
{
    return def ? dynamic_cast<CBasicTextInfo*>(def->GetEncoderParamSet()) : nullptr;
}

// The planes of the muxer's picture in `format` as a compression session takes them; false for
// a picture shorter than its size says, which is refused, never read past.
bool SourcePicture(const MediaSample& sample, PixelFormat format, int32_t width, int32_t height,
                   qtml::ICMSourcePicture& picture)
{
    if (width <= 0 || height <= 0 || !sample.data[0])
        return false;
    if (format == PixelFormat::BGR24) {
        const int64_t minimum = int64_t{width} * 3;
        // Without a stated line size the rows are taken as padded to four bytes: a width of 322
        // needs 966 bytes and gets a stride of 968. The size test below asks for the full stride
        // in each row but the last, which needs only its pixels.
        const int64_t stride = sample.linesize[0] > 0 ? sample.linesize[0] : (minimum + 3) / 4 * 4;
        if (stride < minimum || stride > INT32_MAX ||
            (sample.iByteCount > 0 && sample.iByteCount < stride * (height - 1) + minimum))
            return false;
        picture.pixelFormat = qtml::k24RGBPixelFormat;
        picture.planes[0] = sample.data[0];
        picture.rowBytes[0] = static_cast<int32_t>(stride);
        return true;
    }
    if (format != PixelFormat::YUV420P)
        return false;
    // Chroma planes have half the size rounded up, so an odd width of 321 needs 161 chroma bytes
    // per row.
    const int32_t widths[3] = {width, (width + 1) / 2, (width + 1) / 2};
    const int32_t rows[3] = {height, (height + 1) / 2, (height + 1) / 2};
    const auto start = reinterpret_cast<uintptr_t>(sample.data[0]);
    for (int i = 0; i < 3; ++i) {
        if (!sample.data[i] || sample.linesize[i] < widths[i])
            return false;
        // A picture in one buffer (as the muxer lays one out) holds each of its planes whole.
        const auto at = reinterpret_cast<uintptr_t>(sample.data[i]);
        // Measures each plane's end from the start of the first. At 320x240 with tight rows the
        // third plane starts at 96000 and ends at 96000 + 160 * 119 + 160 = 115200, exactly the
        // picture's byte count. A plane lying before the first one is refused too.
        if (sample.iByteCount > 0 &&
            (at < start || static_cast<int64_t>(at - start) + int64_t{sample.linesize[i]} * (rows[i] - 1) + widths[i] >
                               sample.iByteCount))
            return false;
        picture.planes[i] = sample.data[i];
        picture.rowBytes[i] = sample.linesize[i];
    }
    picture.pixelFormat = qtml::kYUV420PixelFormat;
    return true;
}

// The session's quality for the destination's quality value (1 to 5, others clamped).
int32_t SessionQuality(int32_t value)
{
    constexpr int32_t qualities[] = {qtml::codecMinQuality, qtml::codecLowQuality, qtml::codecNormalQuality,
                                     qtml::codecHighQuality, qtml::codecLosslessQuality};
    // Clamping comes before the subtraction, so 0 gives the first entry and 9 the last, and the
    // index stays within the table.
    return qualities[std::clamp(value, 1, 5) - 1];
}

} // namespace

// ---------------------------------------------------------------------------------------
// Sound compressor

QuickTimeSoundCompressor::~QuickTimeSoundCompressor()
{
    if (m_pCompressor)
        qtml::SoundCompressorClose(m_pCompressor);
}

qtml::OSErr QuickTimeSoundCompressor::Open(uint32_t fourcc, int32_t channels, int32_t sampleRate, int32_t bitRate,
                                           qtml::SoundPacketOutputProc output, qtml::SoundDescription& description)
{
    // One object serves one compressor: a second Open would lose the handle that the destructor
    // has to close.
    if (m_pCompressor)
        return qtml::paramErr;
    qtml::SoundCompressorOptions options;
    options.format = fourcc;
    options.numChannels = static_cast<int16_t>(channels);
    // The rate is 16.16 fixed point. 44100 << 16 is 2890137600, which fits an unsigned 32-bit
    // number but not a signed one, hence the cast before the shift.
    options.sampleRate = static_cast<uint32_t>(sampleRate) << 16;
    options.bitRate = std::max(bitRate, 0);
    if (const qtml::OSErr err = qtml::SoundCompressorOpen(options, std::move(output), &m_pCompressor); err != qtml::noErr)
        return err;
    return qtml::SoundCompressorGetDescription(m_pCompressor, &description);
}

qtml::OSErr QuickTimeSoundCompressor::Convert(const uint8_t* pcm, uint32_t bytes)
{
    return m_pCompressor ? qtml::SoundCompressorConvert(m_pCompressor, pcm, bytes) : qtml::paramErr;
}

qtml::OSErr QuickTimeSoundCompressor::End()
{
    return m_pCompressor ? qtml::SoundCompressorEnd(m_pCompressor) : qtml::noErr;
}

// ---------------------------------------------------------------------------------------
// Image compressor

CQTImageCompressor7::CQTImageCompressor7(qtml::Movie movie) : m_pMovie(movie) {}

// Only the session is released. The movie belongs to the writer, which disposes of it after its
// streams are gone.
CQTImageCompressor7::~CQTImageCompressor7()
{
    if (m_pSession)
        qtml::ICMCompressionSessionRelease(m_pSession);
}

// Builds track, media and session in that order, since each needs the one before. A failure half
// way leaves the track in the movie; the writer's Open then closes the whole movie. A second call
// is refused while a session exists.
int32_t CQTImageCompressor7::CreateSession(const CExtVideoInfo& video, uint32_t codec, int32_t formatId,
                                           int32_t timeScale, int64_t frameDuration)
{
    if (!m_pMovie || m_pSession || video.m_iWidth <= 0 || video.m_iHeight <= 0 || timeScale <= 0 || frameDuration <= 0)
        return RC_DISK_FULL;
    m_iTimeScale = timeScale;
    m_llFrameDuration = frameDuration;
    g_log.PrintA(1, kCatCompression, "creating %d x %d track\n", video.m_iWidth, video.m_iHeight);
    // Track sizes are 16.16 fixed point, so 320 is passed as 320 << 16. The last argument is the
    // sound volume, 0 for a picture track.
    m_pTrack = qtml::NewMovieTrack(m_pMovie, video.m_iWidth << 16, video.m_iHeight << 16, 0);
    if (!m_pTrack) {
        g_log.PrintA(1, kCatCompression, "NewMovieTrack() failed (%d)\n", -1);
        return RC_DISK_FULL;
    }
    // Media and session share one time scale, so the durations the session reports can be stored
    // without conversion.
    m_pMedia = qtml::NewTrackMedia(m_pTrack, qtml::VideoMediaType, timeScale);
    if (!m_pMedia) {
        g_log.PrintA(1, kCatCompression, "NewTrackMedia() failed (%d)\n", -1);
        return RC_DISK_FULL;
    }
    qtml::ICMCompressionSessionOptions options;
    options.width = video.m_iWidth;
    options.height = video.m_iHeight;
    options.timeScale = timeScale;
    options.frameDuration = frameDuration;   // the codec's rate control budgets per picture
    if (formatId == FORMAT_ID_IPOD && codec == QTFourCC("avc1")) {
        // iPod H.264: the movie keeps the pictures uncompressed and the iPod exporter encodes them.
        options.codecType = QTFourCC("raw ");
    } else {
        options.codecType = codec;
        // A codec that cannot keep pictures whole refuses the lossless quality: the high one then.
        const int32_t quality = SessionQuality(video.iEncoderQuality);
        qtml::OSErr set = qtml::ICMCompressionSessionOptionsSetQuality(&options, quality);
        if (set != qtml::noErr && quality == qtml::codecLosslessQuality)
            set = qtml::ICMCompressionSessionOptionsSetQuality(&options, qtml::codecHighQuality);
        if (set != qtml::noErr) {
            g_log.PrintA(1, kCatCompression, "ICMCompressionSessionOptionsSetProperty(Quality) failed (%d)\n", set);
            return RC_DISK_FULL;
        }
        // The data rate is in bytes per second: 768000 bit/s becomes 96000. A negative bit rate or
        // key-frame interval is passed as 0.
        options.averageDataRate = std::max(video.m_iBitrate, 0) / 8;
        options.maxKeyFrameInterval = std::max(video.iKeyFrameInterval, 0);
    }
    // The callback holds this object's address, so the object must neither move nor die before the
    // session; the destructor releases the session first. The callback's time argument goes unused
    // because samples are appended in the order in which they arrive.
    const qtml::OSErr err = qtml::ICMCompressionSessionCreate(
        options,
        [this](const uint8_t* data, int64_t size, qtml::TimeValue64, qtml::TimeValue64 duration, uint32_t flags) {
            return WriteEncodedFrame(data, size, duration, flags);
        },
        &m_pSession);
    if (err != qtml::noErr) {
        g_log.PrintA(1, kCatCompression, "ICMCompressionSessionCreate() failed (%d)\n", err);
        m_pSession = nullptr;
        return RC_DISK_FULL;
    }
    return RC_OK;
}

qtml::OSErr CQTImageCompressor7::WriteEncodedFrame(const uint8_t* data, int64_t size, qtml::TimeValue64 duration,
                                                   uint32_t flags)
{
    qtml::SampleDescription description;
    // The image description is asked for only when the first frame arrives, and it is stored with
    // that frame. Later frames pass null and reuse it.
    if (!m_bDescribed) {
        if (const qtml::OSErr err = qtml::ICMCompressionSessionGetImageDescription(m_pSession, &description.image);
            err != qtml::noErr) {
            g_log.PrintA(1, kCatCompression, "ICMEncodedFrameGetImageDescription() failed (%d)\n", err);
            return err;
        }
    }
    // Every frame takes the stream's frame duration: the pictures come at the job's rate.
    const qtml::TimeValue64 decodeDuration = duration > 0 ? duration : m_llFrameDuration;
    // Appends the frame with a display offset of 0. The error goes back to the session as the
    // callback's result, and the counters below are left alone in that case.
    const qtml::OSErr err = qtml::AddMediaSample2(m_pMedia, data, size, decodeDuration, 0,
                                                  m_bDescribed ? nullptr : &description, flags, nullptr);
    if (err != qtml::noErr) {
        g_log.PrintA(1, kCatCompression, "AddMediaSample2() failed (%d)\n", err);
        return err;
    }
    // Set only after the sample was accepted, so a failed first frame does not leave the media
    // without its description.
    m_bDescribed = true;
    m_llBytes += size;
    ++m_llFrames;
    m_llDuration += decodeDuration;
    return qtml::noErr;
}

int32_t CQTImageCompressor7::EncodeFrame(const qtml::ICMSourcePicture& picture, int64_t start)
{
    if (!m_pSession || m_bFinished)
        return RC_DISK_FULL;
    // The start is in units of 100 ns: dividing by 10 gives microseconds, which are then scaled.
    // 10010000 (1.001 s) at a scale of 30000 gives 1001000 * 30000 / 1000000 = 30030. Fractions
    // are cut off.
    const qtml::TimeValue64 display = start / 10 * m_iTimeScale / 1000000;
    const qtml::OSErr err = qtml::ICMCompressionSessionEncodeFrame(m_pSession, picture, display, m_llFrameDuration);
    if (err != qtml::noErr) {
        g_log.PrintA(1, kCatCompression, "ICMCompressionSessionEncodeFrame() failed (%d)\n", err);
        return RC_DISK_FULL;
    }
    return RC_OK;
}

int32_t CQTImageCompressor7::Finish(int64_t& duration)
{
    // Set before the early return, so a repeated call, or one without a session, still reports the
    // length reached.
    duration = m_llDuration;
    if (m_bFinished || !m_pSession)
        return RC_OK;
    // Marked before the frames are completed, so a failure is not tried again and EncodeFrame
    // refuses further pictures.
    m_bFinished = true;
    const qtml::OSErr err = qtml::ICMCompressionSessionCompleteFrames(m_pSession);
    // Read again because completing the session can deliver frames it had held back, each of which
    // lengthens the movie.
    duration = m_llDuration;
    if (err != qtml::noErr) {
        g_log.PrintA(1, kCatCompression, "ICMCompressionSessionCompleteFrames() failed (%d)\n", err);
        return RC_DISK_FULL;
    }
    return RC_OK;
}

// ---------------------------------------------------------------------------------------
// Video stream

QuickTimeVideoStreamOut::QuickTimeVideoStreamOut(QuickTimeWriter& writer, CDestStreamDef* def, qtml::Movie movie,
                                                 uint32_t codec, int32_t formatId)
    : CVideoOutputStream(def), QuickTimeStreamOut(writer, movie, codec, formatId)
{
    SetPicturePixelFormat(PictureFormat());
}

PixelFormat QuickTimeVideoStreamOut::PictureFormat() const
{
    // The compression sessions take the decoder's 4:2:0 pictures of any size as they are; the
    // PSP's x264 job reads BGR.
    return m_iFormatId == FORMAT_ID_PSP ? PixelFormat::BGR24 : PixelFormat::YUV420P;
}

int32_t QuickTimeVideoStreamOut::Open()
{
    CExtVideoInfo* video = VideoInfoOf(GetStreamDef());
    if (!video || !m_pMovie)
        return RC_FAIL;
    // The muxer delivers what the compression session takes.
    video->m_PixelFormat = PictureFormat();
    SetPicturePixelFormat(PictureFormat());
    m_llMediaPosition = 0;
    // A definition without a frame rate is treated as 30000/1001. CreateStreams uses the same
    // fallback for the x264 job, and the two have to agree for the timing to match.
    const int32_t rate = video->m_iRate > 0 ? video->m_iRate : 30000;
    const int32_t scale = video->m_iRate > 0 && video->m_iScale > 0 ? video->m_iScale : 1001;
    m_iTimeScale = QuickTimeTimeScaleForRate(rate, scale);
    // Converts one picture's length into time-scale units: 30000/1001 keeps 1001, 25/1 becomes
    // 25000 / 25 = 1000, and 15/1 becomes 30000 / 15 = 2000.
    m_llFrameDuration = m_iTimeScale == rate ? scale : int64_t{scale} * m_iTimeScale / rate;
    // The division can come to 0 when the rate exceeds the time scale, as with 60000/1 at 30000;
    // such a stream is refused because its pictures would have no length.
    if (m_llFrameDuration <= 0)
        return RC_FAIL;
    if (m_pX264Job) {
        // No track: the movie gets x264's video when the pictures are all in.
        m_llPictures = 0;
        return m_pX264Job->OpenInput() == S_OK ? RC_OK : RC_FAIL;
    }
    // Allocated without exceptions, so that running out of memory becomes a return code like the
    // other failures.
    m_pCompressor.reset(new (std::nothrow) CQTImageCompressor7(m_pMovie));
    if (!m_pCompressor)
        return RC_OUT_OF_MEMORY;
    return m_pCompressor->CreateSession(*video, m_uCodec, m_iFormatId, static_cast<int32_t>(m_iTimeScale),
                                        m_llFrameDuration);
}

int32_t QuickTimeVideoStreamOut::WriteSample(const qtml::ICMSourcePicture& picture, int64_t start)
{
    // With an x264 job only the position is kept here: after the third picture at a duration of
    // 1001 it stands at 3003. Write passes the pixels on once this call has returned.
    if (m_pX264Job) {
        // The writer hands the picture to the job.
        m_llMediaPosition = ++m_llPictures * m_llFrameDuration;
        CAVOutputStream::m_llPosition = GetPosition();
        return RC_OK;
    }
    if (!m_pCompressor)
        return RC_DISK_FULL;
    // A picture is taken to add what the one before it did.
    if (m_Writer.IsSizeLimitReached(m_llLastFrameBytes)) {
        m_Writer.SizeLimitHit();
        // Not an error: Write takes the 1 as the end of the job and refuses later samples of any
        // stream, while the pictures already written stay in the movie.
        return 1;
    }
    const int64_t before = m_pCompressor->GetBytes();
    const int32_t r = m_pCompressor->EncodeFrame(picture, start);
    // The compressor's byte counter is compared before and after the call, because encoded frames
    // arrive through the callback. If the session delivers nothing during a call, the next
    // estimate is 0.
    m_llLastFrameBytes = m_pCompressor->GetBytes() - before;
    m_llBytesWritten += m_pCompressor->GetBytes() - before;
    m_llMediaPosition = m_pCompressor->GetFrames() * m_llFrameDuration;
    CAVOutputStream::m_llPosition = GetPosition();
    return r;
}

int32_t QuickTimeVideoStreamOut::Finish()
{
    // Finishing can be asked for twice, by WriteDone and again by EndWriting, so the first result
    // is kept and repeated.
    if (m_bFinished)
        return m_iFinishResult;
    m_bFinished = true;
    if (m_pX264Job)
        return m_iFinishResult = m_pX264Job->CloseInput() < 0 ? RC_DISK_FULL : RC_OK;
    if (!m_pCompressor)
        return m_iFinishResult = RC_OK;
    // Completing the session can still write frames, so the byte count is taken on both sides to
    // include them in the stream's total.
    const int64_t before = m_pCompressor->GetBytes();
    int64_t duration = 0;
    m_iFinishResult = m_pCompressor->Finish(duration);
    m_llBytesWritten += m_pCompressor->GetBytes() - before;
    m_llMediaPosition = duration;
    CAVOutputStream::m_llPosition = GetPosition();
    return m_iFinishResult;
}

// ---------------------------------------------------------------------------------------
// Audio stream

QuickTimeAudioStreamOut::QuickTimeAudioStreamOut(QuickTimeWriter& writer, CDestStreamDef* def, qtml::Movie movie,
                                                 uint32_t codec, int32_t formatId)
    : CAudioOutputStream(def), QuickTimeStreamOut(writer, movie, codec, formatId)
{
    if (CExtAudioInfo* audio = AudioInfoOf(def)) {
        m_pInfo = audio;
        // 0 and 0xFFFF count as "not set" and leave m_nOutputBits as it was. The value has to be
        // read here, before the line below replaces it with the 16 bits of the input.
        if (audio->nBitsPerSample != 0 && audio->nBitsPerSample != 0xFFFF)
            m_nOutputBits = audio->nBitsPerSample;
        // The muxer delivers 16-bit PCM, which is what the compressors take.
        audio->nBitsPerSample = 16;
        // Two bytes per sample and channel: stereo gives 4. A channel count of 0 is treated as 1
        // here, but WriteSample refuses to write with it.
        audio->nBlockAlign = static_cast<uint16_t>(2 * std::max<int>(audio->nChannels, 1));
    }
}

// Makes the track and its media only. The compressor is opened by the first WriteSample, so a
// stream that gets no sound never starts one.
int32_t QuickTimeAudioStreamOut::Open()
{
    if (!m_pMovie || !m_pInfo || m_pInfo->iSampleRate <= 0)
        return RC_FAIL;
    // A sound track has no size, and its volume is 8.8 fixed point, so 0x100 is full volume.
    m_pTrack = qtml::NewMovieTrack(m_pMovie, 0, 0, 0x100);
    if (!m_pTrack)
        return RC_DISK_FULL;
    // The media counts sample frames, so every packet's duration is exact.
    m_iTimeScale = m_pInfo->iSampleRate;
    m_pMedia = qtml::NewTrackMedia(m_pTrack, qtml::SoundMediaType, m_pInfo->iSampleRate);
    if (!m_pMedia)
        return RC_DISK_FULL;
    m_llMediaPosition = 0;
    return RC_OK;
}

qtml::OSErr QuickTimeAudioStreamOut::AddPacket(const uint8_t* data, int64_t size, qtml::TimeValue64 frames)
{
    // Runs inside the compressor's Convert or End. The flag is needed besides the return value: it
    // lets WriteSample and Flush tell a reached limit from a real error once the compressor has
    // returned.
    if (m_Writer.IsSizeLimitReached(size)) {
        m_bLimitReached = true;
        m_Writer.SizeLimitHit();
        return kLimitReached;
    }
    const qtml::OSErr err =
        qtml::AddMediaSample2(m_pMedia, data, size, frames, 0, m_bDescribed ? nullptr : &m_Description, 0, nullptr);
    if (err != qtml::noErr)
        return err;
    m_bDescribed = true;
    m_llBytesWritten += size;
    // One media unit is one sample frame, so the packet's frame count is added as it is.
    m_llMediaPosition += frames;
    CAVOutputStream::m_llPosition = GetPosition();
    return qtml::noErr;
}

int32_t QuickTimeAudioStreamOut::WriteSample(const uint8_t* data, uint32_t bytes)
{
    if (!data || bytes == 0 || !m_pInfo || m_pInfo->iSampleRate <= 0 || m_pInfo->nChannels == 0)
        return RC_CANNOT_SEEK;
    // Tested before the finished state, so a stream ended by the limit goes on answering 1 instead
    // of an error.
    if (m_bLimitReached)
        return 1;
    if (m_bFinished)
        return RC_DISK_FULL;
    // Opening fills in m_Description.sound, which AddPacket stores with its first packet. The
    // callback holds this object's address, so the stream has to stay where it is while the
    // compressor lives.
    if (!m_Compressor.IsOpen()) {
        const qtml::OSErr err = m_Compressor.Open(
            m_uCodec, m_pInfo->nChannels, m_pInfo->iSampleRate, m_pInfo->iBitRate,
            [this](const uint8_t* packet, int64_t size, qtml::TimeValue64 frames) { return AddPacket(packet, size, frames); },
            m_Description.sound);
        if (err != qtml::noErr) {
            g_log.PrintA(1, kCatWriter, "QuickTimeAudioStreamOut: the sound compressor for %s failed (%d)\n",
                         FourCCToQuotedText(m_uCodec).c_str(), err);
            return RC_DISK_FULL;
        }
    }
    // Whole sample frames only: a frame cut between two samples waits for the rest.
    const size_t frame = 2u * m_pInfo->nChannels;
    qtml::OSErr err = qtml::noErr;
    size_t used = 0;
    // Completes a frame left over from the last call first. With stereo (4 bytes) and two calls of
    // 6 bytes, the first converts 4 and keeps 2; the second takes 2 to fill the frame, converts it
    // and then converts its other 4.
    if (!m_Partial.empty()) {
        const size_t take = std::min<size_t>(frame - m_Partial.size(), bytes);
        m_Partial.insert(m_Partial.end(), data, data + take);
        used = take;
        if (m_Partial.size() == frame) {
            err = m_Compressor.Convert(m_Partial.data(), static_cast<uint32_t>(frame));
            m_Partial.clear();
        }
    }
    // Rounds down to whole frames: 10 bytes of stereo give 8. If the input was used up by a frame
    // that is still incomplete, this is 0 and the kept bytes remain for the next call.
    const size_t whole = (bytes - used) / frame * frame;
    if (err == qtml::noErr && whole > 0)
        err = m_Compressor.Convert(data + used, static_cast<uint32_t>(whole));
    used += whole;
    if (err == qtml::noErr && used < bytes)
        m_Partial.assign(data + used, data + bytes);
    // Comes before the error test, because a limit reached inside Convert may also surface there
    // as a non-zero result.
    if (m_bLimitReached)
        return 1;
    return err == qtml::noErr ? RC_OK : RC_DISK_FULL;
}

// Lets the compressor deliver what it still holds. Bytes of an incomplete sample frame in
// m_Partial are not passed on, so a trailing fragment is dropped.
int32_t QuickTimeAudioStreamOut::Flush()
{
    if (!m_Compressor.IsOpen() || m_bLimitReached)
        return RC_OK;
    const qtml::OSErr err = m_Compressor.End();
    // The limit reached by the last packets ends the stream as done.
    if (err == qtml::noErr || m_bLimitReached)
        return RC_OK;
    return RC_DISK_FULL;
}

int32_t QuickTimeAudioStreamOut::Finish()
{
    if (m_bFinished)
        return m_iFinishResult;
    // Flush can call AddPacket, which updates the stream's bytes and position, so those totals are
    // final only after this line.
    m_iFinishResult = Flush();
    m_bFinished = true;
    return m_iFinishResult;
}

// ---------------------------------------------------------------------------------------
// Text stream

QuickTimeTextStreamOut::QuickTimeTextStreamOut(QuickTimeWriter& writer, CDestStreamDef* def, qtml::Movie movie,
                                               uint32_t descriptionType, int32_t formatId)
    : C3GTextOutputStream(def), QuickTimeStreamOut(writer, movie, descriptionType, formatId)
{
}

int32_t QuickTimeTextStreamOut::Open()
{
    const CBasicTextInfo* info = TextInfoOf(GetStreamDef());
    // Only the two text descriptions that CreateStreams chooses between are accepted.
    if (!m_pMovie || !info || (m_uCodec != QTFourCC("text") && m_uCodec != QTFourCC("tx3g")))
        return RC_FAIL;
    m_TextInfo.CopyTextFrom(*info);
    m_TextInfo.m_iSampleSize = info->m_iSampleSize;
    m_pTrack = qtml::NewMovieTrack(m_pMovie, 0, 0, 0);
    if (!m_pTrack)
        return RC_DISK_FULL;
    // The media counts milliseconds, the unit to which WriteSample reduces its durations.
    m_iTimeScale = 1000;
    m_pMedia = qtml::NewTrackMedia(m_pTrack, qtml::TextMediaType, 1000);
    if (!m_pMedia)
        return RC_DISK_FULL;
    m_Description.text.dataFormat = m_uCodec;
    if (m_TextInfo.GetData())
        m_Description.text.contents.assign(m_TextInfo.GetData(), m_TextInfo.GetData() + m_TextInfo.GetDataSize());
    // Described now: the other tracks' samples need not wait for the first text, which may come
    // late in the movie.
    if (qtml::SetMediaSampleDescription(m_pMedia, m_Description) != qtml::noErr)
        return RC_DISK_FULL;
    m_llMediaPosition = 0;
    m_llWrittenUs = 0;
    return RC_OK;
}

int32_t QuickTimeTextStreamOut::WriteSample(const uint8_t* data, int32_t size, int64_t start, int64_t duration)
{
    // An empty sample is skipped as done, without moving the clock of written time.
    if (!data || size <= 0)
        return RC_OK;
    if (m_bFinished || !m_pMedia)
        return RC_DISK_FULL;
    // Whole milliseconds, cut from the microseconds written so far: durations that are not
    // whole milliseconds do not make the text drift from the pictures.
    const int64_t written = m_llWrittenUs;
    m_llWrittenUs += std::max<int64_t>(duration, 0);
    // The difference of two rounded totals carries the remainder forward. Three samples of 33366
    // microseconds end at 33366, 66732 and 100098 and get 33, 33 and 34 milliseconds; rounding
    // each alone would lose one.
    const int64_t milliseconds = m_llWrittenUs / 1000 - written / 1000;
    // A sample that shows for no whole millisecond shows nothing; written with no duration, it
    // would take the one before it's in the file and run the text past the movie's end (the
    // empty sample that closes many a text track at its end is one).
    if (milliseconds <= 0)
        return RC_OK;
    if (m_Writer.IsSizeLimitReached(size)) {
        // Takes the duration back, since the sample was not written; the running total must cover
        // only text that the media holds.
        m_llWrittenUs = written;
        m_Writer.SizeLimitHit();
        return 1;
    }
    // Each sample follows the one before it: the source's gaps are samples of their own.
    if (qtml::AddMediaSample2(m_pMedia, data, size, milliseconds, 0, &m_Description, 0, nullptr) != qtml::noErr) {
        m_llWrittenUs = written;
        return RC_DISK_FULL;
    }
    m_llBytesWritten += size;
    // The position follows the sample's own start time, with a negative one taken as 0, and not
    // the sum of durations written.
    m_llMediaPosition = std::max<int64_t>(start, 0) / 1000 + milliseconds;
    CAVOutputStream::m_llPosition = GetPosition();
    return RC_OK;
}

int32_t QuickTimeTextStreamOut::Finish()
{
    if (m_bFinished)
        return m_iFinishResult;
    m_bFinished = true;
    // A stream whose Open did not get as far as a track has no matrix to set and counts as
    // finished.
    if (!m_pTrack)
        return m_iFinishResult = RC_OK;
    // The description's matrix holds the integer parts of the 16.16 values (the last column's
    // 2.30 values with it: 0x4000 is 1).
    qtml::MatrixRecord matrix;
    // Shifting by 16 restores both formats: 1 becomes 0x10000, which is 1.0 in 16.16, and 0x4000
    // becomes 0x40000000, which is 1.0 in 2.30. The shift is done unsigned so that negative parts
    // keep their bit pattern.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix.matrix[r][c] = static_cast<qtml::Fixed>(static_cast<uint32_t>(m_TextInfo.m_aiMatrix[r * 3 + c]) << 16);
    if (qtml::SetTrackMatrix(m_pTrack, &matrix) != qtml::noErr)
        return m_iFinishResult = RC_DISK_FULL;
    return m_iFinishResult = RC_OK;
}

// ---------------------------------------------------------------------------------------
// Writer

QuickTimeWriter::QuickTimeWriter(QuickTimeEngine* engine) : CLegacyAVWriter(engine), m_pQuickTime(engine) {}

// During destruction a virtual call reaches this class's own Close, not a derived one. That is why
// the two-pass writer calls Close in its own destructor as well.
QuickTimeWriter::~QuickTimeWriter() { Close(); }

// Brings the writer back to its unopened state. Open calls it first, its failure paths call it and
// so does the destructor, so it has to work on a half-opened writer and when repeated.
void QuickTimeWriter::Close()
{
    // The streams' compressors write into the movie: they go first.
    m_OutputStreams.clear();
    // What becomes of the file depends on whether AddMovieResource succeeded earlier, so a job
    // that should keep its movie must have written the index before this point.
    if (m_pMovie) {
        // A movie whose index was never written takes its file with it.
        qtml::DisposeMovie(m_pMovie);
        m_pMovie = nullptr;
    }
    // The thumbnail of a job that did not complete goes with it.
    if (!m_bCompleted && !m_szThumbnail.empty())
        ::unlink(m_szThumbnail.c_str());
    // Forgets the thumbnail's path in both cases, so closing again cannot delete the thumbnail of
    // a completed job.
    m_szThumbnail.clear();
    m_bIndexWritten = false;
    m_bCompleted = false;
}

int32_t QuickTimeWriter::Open(CDestFile* destination)
{
    // Drops whatever a previous job left, so one writer can be opened again.
    Close();
    if (!destination || !destination->GetFormat())
        return E_UNEXPECTED;
    const int32_t formatId = destination->GetFormat()->GetFormatID();
    uint32_t fileType = 0;
    if (!QuickTimeFileTypeForFormat(formatId, fileType) || fileType == 0 || destination->GetDestFileName().empty())
        return E_UNEXPECTED;
    m_uFileType = fileType;
    m_iFormatId = formatId;
    m_szDestination = destination->GetDestFileName();
    std::string spec;
    // Checked before anything is made: no file of the job exists for a refused path.
    if (PathToFSSpec(m_szDestination, spec) == qtml::pathTooLong)
        return CO_E_PATHTOOLONG;
    const std::string output = OutputPath();
    if (output.empty()) {
        Close();
        return E_FAIL;
    }
    // The path written to is checked on its own, since it need not be the destination checked
    // above and may be longer.
    const int16_t made = PathToFSSpec(output, spec);
    if (made == qtml::pathTooLong) {
        Close();
        return CO_E_PATHTOOLONG;
    }
    g_log.PrintA(0, kCatWriter, "QTWriter Output Path: %s\n", output.c_str());
    // "File not found" is expected for a file about to be created; only other errors stop the job.
    if (made != qtml::noErr && made != qtml::fnfErr) {
        Close();
        return E_FAIL;
    }
    // An existing file is replaced. The two-pass writer relies on this, because its temporary file
    // already exists, empty, when the movie is created.
    const qtml::OSErr err = qtml::CreateMovieFile(qtml::FSSpec{spec}, MovieFileType(), qtml::createMovieFileDeleteCurFile,
                                                  &m_pMovie);
    if (err != qtml::noErr || !m_pMovie) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter::Open: CreateMovieFile failed (%d)\n", err);
        m_pMovie = nullptr;
        Close();
        return E_FAIL;
    }
    m_pFormat = destination->GetFormat();
    m_pFmtParamSet = destination->m_pFmtParamSet.get();
    if (const int32_t r = CreateStreams(destination); r < 0) {
        Close();
        return r;
    }
    m_bEnded = false;
    return S_OK;
}

int32_t QuickTimeWriter::CreateStreams(CDestFile* destination)
{
    const CAVFormat* format = destination->GetFormat();
    bool any = false;
    for (const auto& def : destination->GetStreamDefs()) {
        // Definitions left out here get no slot at all, whereas a stream type not handled below
        // gets an empty one, which FinishStreams steps over.
        if (!def->GetEncoderParamSet() || def->m_bSkip || !format->SupportsStreamType(def->GetStreamType()))
            continue;
        std::unique_ptr<CAVOutputStream> stream;
        const int32_t type = def->GetStreamType();
        if (type == STREAM_TYPE_VIDEO) {
            const CExtVideoInfo* video = VideoInfoOf(def.get());
            if (!video || video->m_iCodecID == 0)
                return E_OUTOFMEMORY;
            stream = CreateVideoStream(def.get(), static_cast<uint32_t>(video->m_iCodecID));
            auto* out = dynamic_cast<QuickTimeVideoStreamOut*>(stream.get());
            if (out && m_iFormatId == FORMAT_ID_PSP && static_cast<uint32_t>(video->m_iCodecID) == QTFourCC("avc1")) {
                const int32_t rate = video->m_iRate > 0 ? video->m_iRate : 30000;
                const int32_t scale = video->m_iRate > 0 && video->m_iScale > 0 ? video->m_iScale : 1001;
                // The job takes its bit rate in thousands, so 768000 is passed as 768, and its
                // frame rate as a quotient, 29.97 for 30000/1001.
                m_pX264Job.reset(new (std::nothrow) CPSPx264Job(
                    video->m_iBitrate / 1000, static_cast<float>(rate) / static_cast<float>(scale), video->m_iWidth,
                    video->m_iHeight, video->iEncoderQuality, video->iKeyFrameInterval));
                if (!m_pX264Job)
                    return E_OUTOFMEMORY;
                // Has to happen before the stream's Open below, which looks for the job to decide
                // between opening its input and creating a compression session.
                out->SetX264Job(m_pX264Job.get());
            }
        } else if (type == STREAM_TYPE_AUDIO) {
            const CExtAudioInfo* audio = AudioInfoOf(def.get());
            if (!audio || audio->m_iCodecID == 0)
                return E_OUTOFMEMORY;
            stream = CreateAudioStream(def.get(), static_cast<uint32_t>(audio->m_iCodecID));
        } else if (type == STREAM_TYPE_3GPPTEXT) {
            // A QuickTime movie's own text, the 3GPP text elsewhere.
            const uint32_t description = m_iFormatId == FORMAT_ID_MOV ? QTFourCC("text") : QTFourCC("tx3g");
            std::unique_ptr<QuickTimeTextStreamOut> text(
                new (std::nothrow) QuickTimeTextStreamOut(*this, def.get(), m_pMovie, description, m_iFormatId));
            if (!text || text->Open() < 0) {
                g_log.PrintA(1, kCatWriter, "QuickTimeWriter: the text stream cannot be made\n");
                return E_OUTOFMEMORY;
            }
            // The text stream has been opened already, so it skips the common path. It does not
            // set any either: a file with nothing but text ends in E_FAIL.
            AddOutputStream(std::move(text))->m_iIndex = GetStreamCount() - 1;
            continue;
        } else {
            AddOutputStream(nullptr);
            continue;
        }
        if (!stream)
            return E_OUTOFMEMORY;
        auto* out = dynamic_cast<QuickTimeStreamOut*>(stream.get());
        if (!out || out->Open() < 0) {
            g_log.PrintA(1, kCatWriter, "QuickTimeWriter: the %s stream cannot be made\n",
                         type == STREAM_TYPE_VIDEO ? "video" : "audio");
            return E_FAIL;
        }
        // The index is the slot just filled. The right side of an assignment is evaluated first
        // since C++17, so the count must mean the same before and after the insertion; check this
        // when changing the line.
        AddOutputStream(std::move(stream))->m_iIndex = GetStreamCount() - 1;
        any = true;
    }
    return any ? S_OK : E_FAIL;
}

std::unique_ptr<CAVOutputStream> QuickTimeWriter::CreateAudioStream(CDestStreamDef* def, uint32_t codec)
{
    return std::unique_ptr<CAVOutputStream>(new (std::nothrow)
                                                QuickTimeAudioStreamOut1Pass(*this, def, m_pMovie, codec, m_iFormatId));
}

std::unique_ptr<CAVOutputStream> QuickTimeWriter::CreateVideoStream(CDestStreamDef* def, uint32_t codec)
{
    return std::unique_ptr<CAVOutputStream>(new (std::nothrow)
                                                QuickTimeVideoStreamOut1Pass(*this, def, m_pMovie, codec, m_iFormatId));
}

int32_t QuickTimeWriter::BeginWriting()
{
    // Resets what belongs to one run. The thumbnail is wanted only for the file type "MSNV" and is
    // taken from the first picture that yields one.
    m_bEnded = false;
    m_bSizeLimitHit = false;
    m_bThumbnailPending = m_uFileType == QTFourCC("MSNV");
    return CAVWriter::BeginWriting();
}

int32_t QuickTimeWriter::Write(CAVOutputStream* stream, MediaSample* sample)
{
    // Once one stream has reached the limit, samples of the others are turned away too, so the
    // tracks end at about the same place.
    if (m_bEnded)
        return 1;
    if (!stream || !sample)
        return RC_OK;
    const int32_t type = stream->GetStreamType();
    if (type == STREAM_TYPE_VIDEO) {
        auto* video = dynamic_cast<QuickTimeVideoStreamOut*>(stream);
        const CExtVideoInfo* info = VideoInfoOf(stream->GetStreamDef());
        if (!video || !info)
            return RC_OK;
        qtml::ICMSourcePicture picture;
        if (!SourcePicture(*sample, video->GetPicturePixelFormat(), info->m_iWidth, info->m_iHeight, picture))
            return -4;
        const int32_t r = video->WriteSample(picture, sample->llPts);
        if (r < 0)
            return r;
        // Leaves before the thumbnail and the x264 job, since this picture was not taken into the
        // movie.
        if (r == 1) {
            m_bEnded = true;
            return 1;
        }
        if (m_bThumbnailPending) {
            // A failure leaves the flag set: the next picture tries again.
            const std::filesystem::path thumbnail = PSPThumbnailPath(m_szDestination);
            // Uses the stride SourcePicture worked out, because the sample may not state one.
            // Files of this type have their pictures delivered as BGR, so the first plane holds
            // the whole picture.
            if (WritePSPThumbnail(sample->data[0], info->m_iWidth, info->m_iHeight, static_cast<size_t>(picture.rowBytes[0]),
                                  thumbnail)) {
                m_szThumbnail = thumbnail.string();
                m_bThumbnailPending = false;
            }
        }
        // The stream has only counted the picture up to now; its pixels reach x264 here. Failure
        // is returned as -1, and 1 ends the job as the size limit does.
        if (CPSPx264Job* job = video->GetX264Job()) {
            const int32_t written = job->WriteFrame(sample->data[0], picture.rowBytes[0], info->m_iWidth,
                                                    info->m_iHeight);
            if (written < 0)
                return -1;
            if (written == 1) {
                m_bEnded = true;
                return 1;
            }
        }
        return r;
    }
    if (type == STREAM_TYPE_AUDIO) {
        auto* audio = dynamic_cast<QuickTimeAudioStreamOut*>(stream);
        const CExtAudioInfo* info = AudioInfoOf(stream->GetStreamDef());
        if (!audio || !info)
            return RC_OK;
        if (info->nChannels == 0)
            return RC_DISK_FULL;
        // An empty sound sample is accepted without opening the compressor.
        if (sample->iByteCount <= 0)
            return RC_OK;
        const int32_t r = audio->WriteSample(sample->data[0], static_cast<uint32_t>(sample->iByteCount));
        if (r == 1)
            m_bEnded = true;
        return r;
    }
    if (type == STREAM_TYPE_3GPPTEXT) {
        auto* text = dynamic_cast<QuickTimeTextStreamOut*>(stream);
        if (!text)
            return RC_OK;
        const int32_t r = text->WriteSample(sample->data[0], sample->iByteCount, sample->llPts, sample->llDuration);
        if (r == 1)
            m_bEnded = true;
        return r;
    }
    // Streams of other types are accepted and ignored, so the muxer can go on.
    return RC_OK;
}

int32_t QuickTimeWriter::FinishStreams()
{
    if (m_bSizeLimitHit)
        g_log.PrintA(0, kCatWriter, "QuickTimeWriter: the movie ends at the size limit of %lld bytes\n",
                     static_cast<long long>(m_llSizeLimit));
    int32_t result = RC_OK;
    for (const auto& stream : m_OutputStreams) {
        // An empty slot is a stream the writer does not carry; nothing to finish.
        if (!stream)
            continue;
        auto* out = dynamic_cast<QuickTimeStreamOut*>(stream.get());
        if (!out) {
            result = RC_EMPTY_SLOT;
            continue;
        }
        // A failure is noted but the loop goes on, so the remaining streams still get their chance
        // to write what they hold.
        if (out->Finish() < 0)
            result = RC_DISK_FULL;
    }
    return result;
}

int32_t QuickTimeWriter::AddMovieResource()
{
    // Makes the call repeatable. The flag is set only on success, so a failed attempt can be made
    // again, and Close clears it for the next job.
    if (m_bIndexWritten)
        return RC_OK;
    const qtml::OSErr err = qtml::AddMovieResource(m_pMovie);
    if (err != qtml::noErr) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter: AddMovieResource failed (%d)\n", err);
        return RC_DISK_FULL;
    }
    m_bIndexWritten = true;
    return RC_OK;
}

int32_t QuickTimeWriter::EndWriting()
{
    // After WriteDone this only collects the stored results. If WriteDone was not called, the
    // streams are finished but no index is written, so Close discards the movie.
    const int32_t finished = FinishStreams();
    Close();
    return finished < 0 ? finished : RC_OK;
}

double QuickTimeWriter::GetStreamTime(CAVOutputStream* stream)
{
    const auto* out = dynamic_cast<const QuickTimeStreamOut*>(stream);
    // Positions are in microseconds, so 2500000 gives 2.5 seconds. A null or foreign stream gives
    // 0.
    return out ? static_cast<double>(out->GetPosition()) * 1e-6 : 0.0;
}

int32_t QuickTimeWriter::SetMetaData(const std::string& album, const std::string& author, const std::string& copyright,
                                     const std::string& comment)
{
    if (!m_pMovie)
        return RC_FAIL;
    const struct {
        qtml::OSType type;
        const std::string& text;
    } texts[] = {{qtml::kUserDataTextAlbum, album},
                 {qtml::kUserDataTextAuthor, author},
                 {qtml::kUserDataTextCopyright, copyright},
                 {qtml::kUserDataTextComment, comment}};
    for (const auto& t : texts) {
        // An empty text removes the entry instead of storing an empty one. The first failure ends
        // the loop, and entries already changed stay changed.
        const qtml::OSErr err = t.text.empty() ? qtml::RemoveUserDataText(m_pMovie, t.type)
                                               : qtml::AddUserDataText(m_pMovie, t.type, t.text);
        if (err != qtml::noErr)
            return RC_FAIL;
    }
    return RC_OK;
}

int32_t QuickTimeWriter1Pass::WriteDone()
{
    if (!m_pMovie)
        return RC_DISK_FULL;
    // The streams come first, because finishing them can still add samples and the index has to
    // describe all of those in the movie.
    if (const int32_t r = FinishStreams(); r < 0)
        return r;
    const int32_t r = AddMovieResource();
    // Tells Close to keep the thumbnail; without it the picture would be deleted with the job.
    m_bCompleted = r == RC_OK;
    return r;
}

// ---------------------------------------------------------------------------------------
// Two passes: a temporary movie, exported into the destination

QuickTimeWriter2Pass::~QuickTimeWriter2Pass() { Close(); }

void QuickTimeWriter2Pass::Close()
{
    // The base class goes first, so that the streams and the movie have let go of the temporary
    // files before those are deleted.
    QuickTimeWriter::Close();
    if (!m_szTempPath.empty()) {
        RemoveQuickTimeTempFile(m_szTempPath);
        m_szTempPath.clear();
    }
    // x264's input and output go too, whether or not the job completed (a child that still runs
    // is stopped first).
    if (m_pX264Job) {
        // Comes after the streams are gone, because a video stream holds a plain pointer to this
        // job.
        m_pX264Job->DeleteFiles();
        m_pX264Job.reset();
    }
}

std::string QuickTimeWriter2Pass::GetOutputPath()
{
    // One temporary movie serves the whole job: later calls get the same path until Close clears
    // it.
    if (!m_szTempPath.empty())
        return m_szTempPath;
    // The folder the temporary movie's user folder goes into: the Temp folder for a PSP file,
    // else the destination's folder or the one the player's settings name.
    std::filesystem::path parent;
    std::string prefix;
    // For "MSNV" both prefix and parent stay empty, which makes MakeQuickTimeTempFile use the Temp
    // folder and a name of random characters only.
    if (m_uFileType != QTFourCC("MSNV")) {
        prefix = "Ov";
        parent = std::filesystem::absolute(std::filesystem::path(m_szDestination)).parent_path();
        const TempFolderSetting setting = ReadTempFolderSetting();
        if (setting.use && !setting.folder.empty()) {
            parent = setting.folder;
            std::error_code ec;
            // A folder named in the settings is not created. The error-code form reports a missing
            // or unreadable path as false instead of throwing.
            if (!std::filesystem::is_directory(parent, ec)) {
                g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: the temporary folder %s does not exist\n",
                             setting.folder.c_str());
                return {};
            }
        }
    }
    // If no file can be made the path stays empty, and the caller has to treat the empty result as
    // failure.
    if (const auto made = MakeQuickTimeTempFile(prefix, ".mov", parent))
        m_szTempPath = made->string();
    else
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: no temporary movie can be made\n");
    return m_szTempPath;
}

int32_t QuickTimeWriter2Pass::BeginWriting()
{
    // m_iResult collects the outcome of the stages that follow, so it must not carry over from an
    // earlier run.
    m_iResult = RC_OK;
    m_bTwoStage = false;
    return QuickTimeWriter::BeginWriting();
}

bool QuickTimeWriter2Pass::StopRequested()
{
    // The muxer puts its stop event in place before WriteDone; without one nobody could stop
    // the export, and none is taken as a stop.
    return !m_hStopEvent || platform::win::WaitForSingleObject(m_hStopEvent, 0) == platform::win::WAIT_OBJECT_0;
}

int32_t QuickTimeWriter2Pass::ExportForIPod()
{
    // The movie as its file holds it, through the iPod exporter as that comes (it encodes the
    // uncompressed pictures itself).
    qtml::FSSpec spec;
    int16_t refNum = 0;
    qtml::Movie movie = nullptr;
    // Opens the temporary movie by its path, which works only because WriteDone has finished the
    // streams and written the index before.
    if (qtml::FSMakeFSSpec(m_szTempPath, &spec) != qtml::noErr || qtml::OpenMovieFile(spec, &refNum, 1) != qtml::noErr)
        return m_iResult = RC_DISK_FULL;
    int16_t resId = 0;
    const qtml::OSErr opened = qtml::NewMovieFromFile(&movie, refNum, &resId, qtml::newMovieActive);
    // Closed whether or not the movie was read, so no return below has to think of the file
    // reference.
    qtml::CloseMovieFile(refNum);
    if (opened != qtml::noErr || !movie) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: the temporary movie cannot be read back (%d)\n", opened);
        return m_iResult = RC_DISK_FULL;
    }
    qtml::ComponentInstance component = nullptr;
    int32_t r = RC_DISK_FULL;
    // If no exporter for this type can be opened, r keeps the failure it was given above, and the
    // movie is still disposed of.
    if (qtml::OpenADefaultComponent(qtml::MovieExportType, QTFourCC("M4V "), &component) == qtml::noErr) {
        r = RunQuickTimeExport(component, movie, m_szDestination, this);
        qtml::CloseComponent(component);
    }
    qtml::DisposeMovie(movie);
    // A negative result stored during the export takes precedence over the exporter's own, and a
    // user's stop is passed on as such instead of becoming a general failure.
    if (r == RC_USER_ABORT_VALUE || m_iResult < 0)
        return m_iResult < 0 ? m_iResult : r;
    if (r < 0)
        return m_iResult = RC_DISK_FULL;
    m_bCompleted = m_iResult == RC_OK;
    return m_iResult;
}

int32_t QuickTimeWriter2Pass::X264Progress(Message message, int32_t fraction)
{
    switch (message) {
    case Start:
        CAVWriter::NotifyProgress(1, 0);
        return 0;
    case Update: {
        if (StopRequested()) {
            // The flag tells EncodeWithX264's waiting loop about the stop, which ends x264 there;
            // this function only answers the console.
            m_bX264Stopped = true;
            return -2019;
        }
        // The fraction is 16.16 and x264 fills the first half of the progress: 0x8000 is 50
        // percent of the encoding and is reported as 25.
        const int32_t percent = static_cast<int32_t>((static_cast<int64_t>(fraction) * 100) >> 16) / 2;
        // 0 was already reported by Start, so early updates that still round to 0 are not sent
        // again.
        if (percent != 0)
            CAVWriter::NotifyProgress(1, percent);
        return 0;
    }
    case End:
        CAVWriter::NotifyProgress(1, 50);
        return 0;
    }
    return 0;
}

namespace {
// A movie file opened whole with its whole length selected, or null.
qtml::Movie OpenWholeMovie(const std::string& path)
{
    qtml::FSSpec spec;
    int16_t refNum = 0;
    if (path.empty() || qtml::FSMakeFSSpec(path, &spec) != qtml::noErr || qtml::OpenMovieFile(spec, &refNum, 1) != qtml::noErr)
        return nullptr;
    qtml::Movie movie = nullptr;
    int16_t resId = 0;
    const qtml::OSErr err = qtml::NewMovieFromFile(&movie, refNum, &resId, qtml::newMovieActive);
    qtml::CloseMovieFile(refNum);
    if (err != qtml::noErr || !movie)
        return nullptr;
    // Joining works on the selection: without this AddMovieSelection would take nothing, or only a
    // part, of the movie.
    if (qtml::SetMovieSelection(movie, 0, qtml::GetMovieDuration(movie)) != qtml::noErr) {
        qtml::DisposeMovie(movie);
        return nullptr;
    }
    return movie;
}
} // namespace

int32_t QuickTimeWriter2Pass::EncodeWithX264()
{
    using namespace std::chrono;
    CPSPx264Console& console = m_pX264Job->Console();
    console.SetWriter(this);
    m_bX264Stopped = false;
    // A job that cannot start its child (no adapter, no temp name) has nothing to wait for.
    if (m_pX264Job->Start() != S_OK) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: the x264 adapter cannot be started\n");
        return RC_DISK_FULL;
    }
    const platform::win::Handle done = m_pX264Job->GetDoneEvent();
    // A stop can arrive in two ways, noticed by X264Progress or signalled on the event directly,
    // so both are looked at each time.
    const auto stopped = [this] {
        return m_bX264Stopped.load() || (m_hStopEvent && platform::win::IsSignaled(m_hStopEvent));
    };
    for (;;) {
        if (stopped()) {
            // The user's stop ends x264 now; nothing of its run is used.
            console.Terminate(milliseconds(2000));
            return m_iResult = RC_USER_ABORT_VALUE;
        }
        // The limit applies to silence, not to the whole run: output from x264 moves the starting
        // point, so a long encoding is left alone while it goes on reporting.
        const auto silent = duration_cast<milliseconds>(steady_clock::now() - console.GetLastOutput());
        if (silent >= m_X264SilenceLimit) {
            g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: x264 wrote nothing for %lld ms and is stopped\n",
                         static_cast<long long>(silent.count()));
            console.Terminate(milliseconds(2000));
            return RC_DISK_FULL;
        }
        std::vector<platform::win::Handle> handles{done};
        if (m_hStopEvent)
            handles.push_back(m_hStopEvent);
        // Waits only for the rest of the silence limit. If the limit were 60000 ms and 15000 had
        // passed, it would wait at most 45000 and then measure again, as output may have come
        // meanwhile.
        const uint32_t waited = platform::win::WaitForMultipleObjects(
            handles, false, static_cast<uint32_t>((m_X264SilenceLimit - silent).count()));
        if (waited == platform::win::WAIT_FAILED)
            return RC_DISK_FULL;
        // The done event is first in the list, so index 0 means x264 has ended. A stop signal or a
        // timeout goes back to the top, where each is dealt with.
        if (waited == platform::win::WAIT_OBJECT_0)
            break;
    }
    console.Close();
    // Checked once more, because a stop may have come while x264 was ending; it takes precedence
    // over the exit code.
    if (stopped())
        return m_iResult = RC_USER_ABORT_VALUE;
    if (console.GetExitCode() != 0) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: x264 failed (%d)\n", console.GetExitCode());
        return RC_DISK_FULL;
    }

    // A job of pictures alone has no sound to join: its temporary movie holds no track.
    const bool withSound = FindOutputStream(STREAM_TYPE_AUDIO) != nullptr;
    qtml::Movie video = OpenWholeMovie(m_pX264Job->GetOutputPath());
    qtml::Movie sound = withSound ? OpenWholeMovie(m_szTempPath) : nullptr;
    int32_t result = RC_DISK_FULL;
    if (video && (sound || !withSound)) {
        // The writer's own movie was disposed of by WriteDone, so the member is free for the
        // joined one. If a later step fails it stays there, and Close disposes of it.
        m_pMovie = qtml::NewMovie(0);
        // The video is added first, which makes it track 1 in the lookups below, and the sound is
        // laid beside it.
        if (m_pMovie && qtml::AddMovieSelection(m_pMovie, video) == qtml::noErr &&
            (!sound || qtml::AddMovieSelection(m_pMovie, sound) == qtml::noErr))
            result = RC_OK;
    }
    // The composed movie reads the two files itself.
    if (video)
        qtml::DisposeMovie(video);
    if (sound)
        qtml::DisposeMovie(sound);
    if (result != RC_OK) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: x264's movie cannot be joined with the sound\n");
        return RC_DISK_FULL;
    }
    qtml::Track first = qtml::GetMovieIndTrack(m_pMovie, 1);
    qtml::Track second = qtml::GetMovieIndTrack(m_pMovie, 2);
    if (!first)
        return RC_DISK_FULL;
    if (second) {
        // Both lengths are track durations in the time scale of the same joined movie, so they can
        // be compared directly.
        const qtml::TimeValue64 a = qtml::GetTrackDuration(first), b = qtml::GetTrackDuration(second);
        // Nothing to stretch from or to.
        if (a <= 0 || b <= 0)
            return RC_DISK_FULL;
        // The shorter track is stretched to the longer one: with 9000 and 10000, the first track's
        // segment from 0 to 9000 is scaled to last 10000. Equal lengths need no call.
        if (a != b) {
            const bool firstShorter = a < b;
            if (qtml::ScaleTrackSegment(firstShorter ? first : second, 0, firstShorter ? a : b, firstShorter ? b : a) !=
                qtml::noErr)
                return RC_DISK_FULL;
        }
    }
    return m_iResult;
}

int32_t QuickTimeWriter2Pass::WriteDone()
{
    if (!m_pMovie)
        return RC_DISK_FULL;
    auto* video = dynamic_cast<CExtVideoInfo*>(GetVideoEncoderParamSet());
    auto* audio = dynamic_cast<CExtAudioInfo*>(GetAudioEncoderParamSet());
    const CAVOutputStream* videoStream = FindOutputStream(STREAM_TYPE_VIDEO);
    const CAVOutputStream* audioStream = FindOutputStream(STREAM_TYPE_AUDIO);
    // Parameters can exist for a stream that was not made. Clearing them keeps the exporter from
    // being set up for a track the movie lacks.
    if (!videoStream)
        video = nullptr;
    if (!audioStream)
        audio = nullptr;
    // A local copy, because the choice below affects only the export; m_uFileType goes on
    // describing the file that was asked for.
    uint32_t fileType = m_uFileType;
    // An iPod file of MPEG-4 pictures is an MPEG-4 file.
    if (fileType == QTFourCC("M4V ") && video && static_cast<uint32_t>(video->m_iCodecID) == QTFourCC("mp4v"))
        fileType = QTFourCC("mpg4");
    // Only this combination takes the route through x264. A PSP file with other pictures is
    // exported straight from the temporary movie.
    const bool pspH264 = fileType == QTFourCC("MSNV") && m_pX264Job && video &&
                         static_cast<uint32_t>(video->m_iCodecID) == QTFourCC("avc1");
    if (const int32_t r = FinishStreams(); r < 0)
        return r;
    // x264's pictures alone leave the temporary movie without a sample, and nothing of it is used.
    if (const int32_t r = pspH264 && !audioStream ? RC_OK : AddMovieResource(); r < 0)
        return r;
    // Made before the iPod branch too, so a failure to create one ends that kind of job as well.
    std::unique_ptr<QuickTimeExport> exporter(CreateQuickTimeExport(fileType, audio, video));
    if (!exporter)
        return RC_OUT_OF_MEMORY;
    if (fileType == QTFourCC("M4V "))
        return ExportForIPod();
    // H.263 packets of 3GPP streaming hints are at most 1400 bytes.
    if (!pspH264 && video && static_cast<uint32_t>(video->m_iCodecID) == QTFourCC("h263") &&
        video->iHintPacketSize > 1400)
        video->iHintPacketSize = 1400;
    m_bTwoStage = pspH264;
    // Done before x264 starts, so settings the exporter refuses are noticed before the long
    // encoding.
    if (!exporter->Configure(fileType, audio, video)) {
        g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: the exporter for %s cannot be configured\n",
                     FourCCToQuotedText(fileType).c_str());
        return RC_DISK_FULL;
    }
    if (pspH264) {
        // The movie to export is made of x264's video and the temporary movie's sound.
        qtml::DisposeMovie(m_pMovie);
        // Cleared at once, since EncodeWithX264 can return without making a new movie and Close
        // would otherwise dispose of the old one twice.
        m_pMovie = nullptr;
        const int32_t encoded = EncodeWithX264();
        // A stop by the user keeps its own code; whatever else goes wrong in that stage is
        // reported as RC_DISK_FULL.
        if (encoded == RC_USER_ABORT_VALUE)
            return m_iResult = RC_USER_ABORT_VALUE;
        if (encoded != RC_OK)
            return m_iResult = RC_DISK_FULL;
    }
    const int32_t r = RunQuickTimeExport(*exporter, m_pMovie, m_szDestination, this);
    // As in ExportForIPod, a negative result stored while the export ran comes before the one it
    // returned.
    if (r == RC_USER_ABORT_VALUE || m_iResult < 0)
        return m_iResult < 0 ? m_iResult : r;
    if (r < 0)
        return m_iResult = RC_DISK_FULL;
    // The PSP's own layout of the exported file, put in its place.
    if (m_uFileType == QTFourCC("MSNV")) {
        // Without video parameters the codec is passed as 0. The choice rests on the file type
        // originally asked for, so other formats skip this step.
        const PSPconvertParams params = MakePSPconvertParams(video ? static_cast<uint32_t>(video->m_iCodecID) : 0, video,
                                                             audio, m_pFmtParamSet);
        // Rewritten beside the destination, so the result is renamed into place, not copied.
        const std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(m_szDestination)).parent_path();
        if (PSPRewriteDestination(m_szDestination, params, folder) < 0) {
            g_log.PrintA(1, kCatWriter, "QuickTimeWriter2Pass: the PSP rewrite of %s failed\n", m_szDestination.c_str());
            ::unlink(m_szDestination.c_str());
            // The exported file has just been deleted, so a failed rewrite leaves no destination
            // behind that lacks the PSP layout.
            return m_iResult = RC_DISK_FULL;
        }
    }
    // Set last, so that a failure in any stage above leaves the thumbnail to be removed by Close.
    m_bCompleted = m_iResult == RC_OK;
    return m_iResult;
}

} // namespace bnx
