#pragma once
// The QuickTime writers: a conversion's decoded pictures (planar 4:2:0, or 24-bit BGR for a PSP
// file; top row first) and sound (16-bit little-endian PCM) compressed through the movie-toolbox
// layer's compression sessions and sound compressors into a movie that the layer writes with
// libavformat.
//
// Contract
// - QuickTimeEngine::CreateWriter makes a QuickTimeWriter1Pass for format 24 (a QuickTime movie
//   written straight into the destination) and a QuickTimeWriter2Pass for the other formats: a
//   temporary movie (O_EXCL in a 0700 folder of the user's, deleted at Close) that WriteDone exports
//   into the destination through the exporter of its file type (QuickTimeExport.h); the
//   destination appears only when the export is complete, and a stop during the export (the
//   muxer's stop event) gives -14. A PSP destination is rewritten for the player after the
//   export and gets a 160x120 JPEG thumbnail (".THM") from its first picture. PSP H.264 pictures
//   go to the x264 adapter (PSPx264.h) instead of a track: WriteDone runs it, joins its video with
//   the temporary movie's sound (the shorter track stretched to the longer) and exports that;
//   a stop while it runs kills it at once (-14), a failed, silent or missing adapter gives -2,
//   and its files go at Close. A writer closed before its job completed removes the thumbnail.
//   Open answers E_UNEXPECTED for a format without a
//   file type or an empty path, CO_E_PATHTOOLONG for a path over 255 UTF-16 units (before any
//   file is touched), E_FAIL when the movie file or a stream cannot be made, E_OUTOFMEMORY when
//   a stream object cannot be made.
// - Life: Open -> BeginWriting -> Write ... -> WriteDone (finishes the streams and writes the
//   movie's index) -> EndWriting (finishes what is left, closes). A movie closed before its
//   index was written takes its file with it: a failed or stopped write leaves no destination.
// - Write: 0 written; 1 the writer must stop (the destination's size limit: a picture, sound or
//   text that would pass it is not written, and every later call answers 1; the job ends as
//   done with what was written); -4 a picture without data; -12 sound without data or a
//   destination without rate or channels; -2 a toolbox failure. Timed text (a 3GPP text stream
//   of the formats that carry one) becomes the movie's text track. WriteDone: 0, -2 (no movie,
//   a toolbox failure), -9 (a foreign stream slot). SetMetaData: 0, or -1 without a movie or
//   when the toolbox refuses a text.
// - One thread drives a writer at a time; SetMetaData is called before the samples flow.
#include "engine/model/AVWriter.h"
#include "engines/quicktime/PSPx264.h"
#include "engines/quicktime/QuickTimeExport.h"
#include "platform/quicktime/QTML.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CDestFile;
class CExtAudioInfo;
class CExtVideoInfo;
class QuickTimeEngine;
class QuickTimeWriter;

// A sound compressor of the toolbox: PCM in, the codec's packets out to the media.
class QuickTimeSoundCompressor {
public:
    QuickTimeSoundCompressor() = default;
    ~QuickTimeSoundCompressor();
    QuickTimeSoundCompressor(const QuickTimeSoundCompressor&) = delete;
    QuickTimeSoundCompressor& operator=(const QuickTimeSoundCompressor&) = delete;

    // A toolbox result; the description of the packets in `description`.
    qtml::OSErr Open(uint32_t fourcc, int32_t channels, int32_t sampleRate, int32_t bitRate,
                     qtml::SoundPacketOutputProc output, qtml::SoundDescription& description);
    qtml::OSErr Convert(const uint8_t* pcm, uint32_t bytes);
    qtml::OSErr End();
    bool IsOpen() const { return m_pCompressor != nullptr; }

private:
    qtml::SoundCompressor m_pCompressor = nullptr;
};

// The compression session of a video stream and the track it fills.
class CQTImageCompressor7 {
public:
    explicit CQTImageCompressor7(qtml::Movie movie);
    ~CQTImageCompressor7();
    CQTImageCompressor7(const CQTImageCompressor7&) = delete;
    CQTImageCompressor7& operator=(const CQTImageCompressor7&) = delete;

    // Makes the track (so the movie knows all its tracks before the first sample) and the
    // session. -2 on failure, logged.
    // iPod H.264 (format 43, 'avc1') keeps its pictures uncompressed ('raw ', no options): the
    // iPod exporter encodes them.
    int32_t CreateSession(const CExtVideoInfo& video, uint32_t codec, int32_t formatId, int32_t timeScale,
                          int64_t frameDuration);
    // One picture (the caller's, read during the call), start time in 100-ns units.
    int32_t EncodeFrame(const qtml::ICMSourcePicture& picture, int64_t start);
    // Emits what the session holds; the track's duration in media units in `duration`.
    int32_t Finish(int64_t& duration);
    // Bytes of encoded frames so far.
    int64_t GetBytes() const { return m_llBytes; }
    int64_t GetFrames() const { return m_llFrames; }

private:
    qtml::OSErr WriteEncodedFrame(const uint8_t* data, int64_t size, qtml::TimeValue64 duration, uint32_t flags);

    qtml::Movie m_pMovie;
    qtml::ICMCompressionSession m_pSession = nullptr;
    qtml::Track m_pTrack = nullptr;
    qtml::Media m_pMedia = nullptr;
    bool m_bDescribed = false;
    bool m_bFinished = false;
    int32_t m_iTimeScale = 0;
    int64_t m_llFrameDuration = 0;
    int64_t m_llBytes = 0;
    int64_t m_llFrames = 0;
    int64_t m_llDuration = 0;   // media units written
};

// What every output stream of the writers has: the movie, its track and media, the codec, the
// destination's format, the position in media units and the duration.
class QuickTimeStreamOut {
public:
    QuickTimeStreamOut(QuickTimeWriter& writer, qtml::Movie movie, uint32_t codec, int32_t formatId)
        : m_Writer(writer), m_pMovie(movie), m_uCodec(codec), m_iFormatId(formatId)
    {
    }
    virtual ~QuickTimeStreamOut() = default;
    // Once: later calls do nothing more and answer the first result.
    virtual int32_t Finish() = 0;
    virtual int32_t Open() = 0;
    // Microseconds written (0 without a time scale).
    int64_t GetPosition() const { return m_iTimeScale > 0 ? m_llMediaPosition * 1000000 / m_iTimeScale : 0; }

protected:
    QuickTimeWriter& m_Writer;
    qtml::Movie m_pMovie;
    uint32_t m_uCodec;
    int32_t m_iFormatId;
    int64_t m_iTimeScale = 0;
    int64_t m_llMediaPosition = 0;
    bool m_bFinished = false;
    int32_t m_iFinishResult = 0;
};

class QuickTimeVideoStreamOut : public CVideoOutputStream, public QuickTimeStreamOut {
public:
    QuickTimeVideoStreamOut(QuickTimeWriter& writer, CDestStreamDef* def, qtml::Movie movie, uint32_t codec,
                            int32_t formatId);
    int32_t Open() override;
    int32_t Finish() override;
    // 0, 1 (the size limit is reached), or a negative engine result.
    int32_t WriteSample(const qtml::ICMSourcePicture& picture, int64_t start);
    // The pictures the stream asks the muxer for: planar 4:2:0, as decoders give them and the
    // MPEG family and H.264 code them, so that neither side converts colours; 24-bit BGR for a
    // PSP file, whose thumbnail and x264 job take BGR.
    PixelFormat PictureFormat() const;
    // PSP H.264: the pictures go to the x264 job (the writer's), not to a track of the movie.
    void SetX264Job(CPSPx264Job* job) { m_pX264Job = job; }
    CPSPx264Job* GetX264Job() const { return m_pX264Job; }

private:
    std::unique_ptr<CQTImageCompressor7> m_pCompressor;
    int64_t m_llFrameDuration = 0;
    int64_t m_llLastFrameBytes = 0;   // what the next picture is taken to add
    CPSPx264Job* m_pX264Job = nullptr;   // not owned
    int64_t m_llPictures = 0;            // given to the x264 job
};

class QuickTimeVideoStreamOut1Pass final : public QuickTimeVideoStreamOut {
public:
    using QuickTimeVideoStreamOut::QuickTimeVideoStreamOut;
};

class QuickTimeAudioStreamOut : public CAudioOutputStream, public QuickTimeStreamOut {
public:
    // Asks the muxer for 16-bit samples (the destination's own bits are kept as the output's).
    QuickTimeAudioStreamOut(QuickTimeWriter& writer, CDestStreamDef* def, qtml::Movie movie, uint32_t codec,
                            int32_t formatId);
    int32_t Open() override;
    int32_t Finish() override;
    // 0, 1 (size limit), or a negative engine result.
    int32_t WriteSample(const uint8_t* data, uint32_t bytes);

private:
    int32_t Flush();
    qtml::OSErr AddPacket(const uint8_t* data, int64_t size, qtml::TimeValue64 frames);

    const CExtAudioInfo* m_pInfo = nullptr;
    uint16_t m_nOutputBits = 16;
    qtml::Track m_pTrack = nullptr;
    qtml::Media m_pMedia = nullptr;
    QuickTimeSoundCompressor m_Compressor;
    qtml::SampleDescription m_Description;
    bool m_bDescribed = false;
    bool m_bLimitReached = false;
    std::vector<uint8_t> m_Partial;   // a sample frame cut between two samples
};

class QuickTimeAudioStreamOut1Pass final : public QuickTimeAudioStreamOut {
public:
    using QuickTimeAudioStreamOut::QuickTimeAudioStreamOut;
};

// Timed text: the destination's description ('text' in a QuickTime movie, 'tx3g' in the other
// formats) and its samples as they come, one after the other (a gap is an empty sample of the
// source's), in milliseconds.
class QuickTimeTextStreamOut final : public C3GTextOutputStream, public QuickTimeStreamOut {
public:
    QuickTimeTextStreamOut(QuickTimeWriter& writer, CDestStreamDef* def, qtml::Movie movie, uint32_t descriptionType,
                           int32_t formatId);
    int32_t Open() override;
    // Sets the track's matrix from the description's.
    int32_t Finish() override;
    // 0 (written, or nothing to write), 1 (size limit), -2 (a toolbox failure). `start` and
    // `duration` in microseconds.
    int32_t WriteSample(const uint8_t* data, int32_t size, int64_t start, int64_t duration);

private:
    qtml::Track m_pTrack = nullptr;
    qtml::Media m_pMedia = nullptr;
    qtml::SampleDescription m_Description;
    int64_t m_llWrittenUs = 0;   // the samples' durations added up
};

class QuickTimeWriter : public CLegacyAVWriter {
public:
    explicit QuickTimeWriter(QuickTimeEngine* engine);
    ~QuickTimeWriter() override;

    virtual void Close();
    // An HRESULT (see the contract).
    virtual int32_t Open(CDestFile* destination);
    int32_t FinishStreams();
    virtual std::string OutputPath() { return m_szDestination; }
    // The file type the movie file is written as.
    virtual uint32_t MovieFileType() const { return m_uFileType; }

    int32_t BeginWriting() override;
    int32_t EndWriting() override;
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream* stream) override;
    int32_t SetMetaData(const std::string& album, const std::string& author, const std::string& copyright,
                        const std::string& comment) override;
    int64_t GetBytesWritten() const override { return CAVWriter::GetBytesWritten() + 10000; }
    int32_t Write(CAVOutputStream* stream, MediaSample* sample) override;

    const std::string& GetDestination() const { return m_szDestination; }
    // Whether a write stopped at the destination's size limit.
    bool IsSizeLimitHit() const { return m_bSizeLimitHit; }
    // Called by a stream whose write the size limit refused.
    void SizeLimitHit() { m_bSizeLimitHit = true; }
    uint32_t GetFileType() const { return m_uFileType; }
    qtml::Movie GetMovie() const { return m_pMovie; }

protected:
    virtual std::unique_ptr<CAVOutputStream> CreateAudioStream(CDestStreamDef* def, uint32_t codec);
    virtual std::unique_ptr<CAVOutputStream> CreateVideoStream(CDestStreamDef* def, uint32_t codec);
    int32_t CreateStreams(CDestFile* destination);
    // Writes the movie's index into its file: 0 or -2.
    int32_t AddMovieResource();

    QuickTimeEngine* m_pQuickTime;
    qtml::Movie m_pMovie = nullptr;
    std::string m_szDestination;
    uint32_t m_uFileType = 0;
    int32_t m_iFormatId = 0;
    bool m_bEnded = false;
    bool m_bSizeLimitHit = false;
    bool m_bThumbnailPending = false;
    bool m_bIndexWritten = false;
    bool m_bCompleted = false;              // WriteDone wrote the destination whole
    std::string m_szThumbnail;              // the PSP thumbnail this writer made
    const CParamSet* m_pFmtParamSet = nullptr;   // the destination's, not owned
    std::unique_ptr<CPSPx264Job> m_pX264Job; // PSP H.264 only
};

class QuickTimeWriter1Pass final : public QuickTimeWriter {
public:
    using QuickTimeWriter::QuickTimeWriter;
    int32_t WriteDone() override;
};

class QuickTimeWriter2Pass final : public QuickTimeWriter, private IQuickTimeExportProgress, private IPSPx264Progress {
public:
    using QuickTimeWriter::QuickTimeWriter;
    ~QuickTimeWriter2Pass() override;

    void Close() override;
    std::string OutputPath() override { return GetOutputPath(); }
    uint32_t MovieFileType() const override { return qtml::FourCC("MooV"); }
    int32_t BeginWriting() override;
    // Finishes the temporary movie and exports it: 0, -2, -5 (no exporter), -14 (stopped).
    int32_t WriteDone() override;

    // The temporary movie's path (made on first use), or empty when none can be made. It lies in
    // the user's folder ("zorvan-<uid>", 0700) below the Temp folder for a PSP file, else below
    // the destination's folder, or below the folder that the player's settings name
    // (HKCU\Software\Brennix\OvPlayer\General: "UsingTempFolder" not 0 and "TempFolder" not
    // empty); a named folder that does not exist gives none, and the open fails.
    std::string GetOutputPath();

    // How long x264 may stay silent before it is taken as hung (tests shorten it).
    void SetX264SilenceLimit(std::chrono::milliseconds limit) { m_X264SilenceLimit = limit; }

private:
    // PSP H.264: runs x264 over the collected pictures and makes the movie to export from its
    // video and the temporary movie's sound, the shorter track stretched to the longer one.
    // 0, -2 (x264 failed, fell silent or its movie cannot be joined), -14 (stopped: x264 is
    // killed and reaped at once).
    int32_t EncodeWithX264();
    int32_t X264Progress(Message message, int32_t fraction) override;
    // iPod H.264: the temporary movie read back from its file and exported by the iPod exporter
    // with its own settings.
    int32_t ExportForIPod();
    bool StopRequested() override;
    void ExportStopped() override { m_iResult = RC_USER_ABORT_VALUE; }
    bool TwoStage() const override { return m_bTwoStage; }
    void NotifyProgress(int32_t stage, int32_t percent) override { CAVWriter::NotifyProgress(stage, percent); }

    static constexpr int32_t RC_USER_ABORT_VALUE = -14;
    std::string m_szTempPath;
    int32_t m_iResult = 0;
    bool m_bTwoStage = false;
    std::atomic<bool> m_bX264Stopped{false};   // set on the console's reader thread
    std::chrono::milliseconds m_X264SilenceLimit{60000};
};

} // namespace bnx
