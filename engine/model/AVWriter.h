#pragma once
// Writers: a destination file being written through output streams (CAVWriter, with
// CLegacyAVWriter for writers that take samples pushed to them), the output stream kinds, and
// the two faces a writer meets: the media editor that drives it and, for a writer that pulls
// its samples, the pull muxer's IPullSource.
//
// Contract
// - A writer is made by its engine's CreateWriter and destroyed through the same engine's
//   DestroyWriter. Life: per pass BeginWriting -> samples -> WriteDone; then EndWriting.
// - The writer owns its output streams (the array may hold null entries for definitions a
//   writer does not handle). Streams point at their CDestStreamDef, which the destination file
//   owns. The format, engine, destination file and editor are only pointed at.
// - One thread drives a writer at a time (the push muxer's writer thread, the pulling writer's
//   own thread, or the graph's streaming thread). The stop event field is set by the muxer on
//   that same thread before BeginWriting and again before WriteDone; the event itself may be
//   signalled from any thread. The base holds no lock.
// - Results are engine result codes (EngineDefs.h) or HRESULTs; nothing throws.
#include "engine/model/MediaSample.h"
#include "engine/model/StreamInfo.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CAVEngine;
class CAVFormat;
class CDestFile;
class CDestStreamDef;
class CParamSet;

// The media editor as a writer sees it (the editor of the playback and editing graphs
// implements it). Calls come from the writer's driving thread.
class IWriterEditor {
public:
    // Stores the pass and the progress in the job and notifies the job's observers (code 3).
    virtual void SetProgress(int32_t pass, float progress) = 0;
    // Where writer messages go, and which message id they carry.
    virtual platform::win::WindowRef GetNotifyWindow() const = 0;
    virtual uint32_t GetNotifyMessage() const = 0;

protected:
    ~IWriterEditor() = default;
};

// wParam of the editor message a writer posts when an internal muxing pass ended; lParam is
// the graph's end code (EC_COMPLETE 1, EC_USERABORT 2, EC_ERRORABORT 3).
constexpr uintptr_t MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED = 101;

class CAVOutputStream;

// The pull muxer's face toward a writer that pulls its samples (implemented by the pull muxer
// of the playback and editing graphs). Called on the writer's own thread.
class IPullSource {
public:
    // The next sample of `stream`: S_OK with its type and the sample, which the caller gives
    // back with ReleaseSample; 1 at the stream's end; E_FAIL when the stream has no input or
    // no sample came in time.
    virtual int32_t PullSample(CAVOutputStream* stream, int32_t& streamType, MediaSample*& sample) = 0;
    virtual void ReleaseSample(MediaSample* sample) = 0;
    // The writer is done: PULL_STATE_ABORTED, PULL_STATE_FAILED or PULL_STATE_COMPLETED.
    virtual int32_t EndPulling(int32_t status) = 0;

protected:
    ~IPullSource() = default;
};

constexpr int32_t PULL_STATE_ABORTED = 0;
constexpr int32_t PULL_STATE_FAILED = 1;
constexpr int32_t PULL_STATE_COMPLETED = 2;

// What a pulling writer hands out through Reserved9: the code that builds the conversion gives
// it the pull muxer's source, and the muxer asks it for the writer's state when it is stopped before the
// writer ended pulling.
class IPullClient {
public:
    virtual ~IPullClient() = default;
    virtual void SetPullSource(IPullSource* source) = 0;
    // PULL_STATE_COMPLETED once everything was written; any other value otherwise.
    virtual int32_t GetPullState() const = 0;
    // After PULL_STATE_FAILED: the engine result code of the failure (RC_DISK_FULL ...), so the
    // muxer can tell a full disk from another failure.
    virtual int32_t GetPullError() const { return -1; }
};

class CAVOutputStream {
public:
    explicit CAVOutputStream(CDestStreamDef* def) : m_pStreamDef(def) {}
    virtual ~CAVOutputStream() = default;
    CAVOutputStream(const CAVOutputStream&) = delete;
    CAVOutputStream& operator=(const CAVOutputStream&) = delete;

    CDestStreamDef* GetStreamDef() const { return m_pStreamDef; }
    // The definition's type, or -1 without one.
    int32_t GetStreamType() const;

    int32_t m_iIndex = -1;             // position in the writer's array, where the engine sets it
    int64_t m_llBytesWritten = 0;      // payload bytes
    int64_t m_llExtraBytesWritten = 0; // further bytes the engine counts for the stream
    int64_t m_llPosition = 0;          // microseconds written

protected:
    CDestStreamDef* m_pStreamDef;      // not owned
};

class CAudioOutputStream : public CAVOutputStream {
public:
    using CAVOutputStream::CAVOutputStream;
};

class CVideoOutputStream : public CAVOutputStream {
public:
    using CAVOutputStream::CAVOutputStream;

    // The picture layout the writer wants its samples in; None: as the stream delivers them.
    void SetPicturePixelFormat(PixelFormat format) { m_PicturePixelFormat = format; }
    PixelFormat GetPicturePixelFormat() const { return m_PicturePixelFormat; }

private:
    PixelFormat m_PicturePixelFormat = PixelFormat::None;
};

class C3GTextOutputStream : public CAVOutputStream {
public:
    using CAVOutputStream::CAVOutputStream;

    CBasicTextInfo m_TextInfo;
};

class CAVWriter {
public:
    explicit CAVWriter(CAVEngine* engine) : m_pEngine(engine) {}
    virtual ~CAVWriter();
    CAVWriter(const CAVWriter&) = delete;
    CAVWriter& operator=(const CAVWriter&) = delete;

    virtual int32_t GetStreamCount() const { return static_cast<int32_t>(m_OutputStreams.size()); }
    // Start of a pass. Base: forgets the stop event, 0.
    virtual int32_t BeginWriting();
    // End of a pass (after its last sample). Base: 0.
    virtual int32_t WriteDone() { return 0; }
    virtual int32_t EndWriting() { return 0; }
    virtual int32_t Reserved5(intptr_t first, intptr_t second) = 0;
    // Seconds written on the stream.
    virtual double GetStreamTime(CAVOutputStream* stream) = 0;
    virtual int32_t SetMetaData(const std::string& album, const std::string& author, const std::string& copyright,
                                const std::string& comment) = 0;
    // Both byte counters of every output stream added up.
    virtual int64_t GetBytesWritten() const;
    // A pulling writer's client object (see IPullClient); null for a writer that is pushed to.
    virtual IPullClient* Reserved9() { return nullptr; }

    // False without a size limit (not above 0); else whether the limit is reached once
    // `bytesToAdd` more are written, counting the format's container overhead.
    bool IsSizeLimitReached(int64_t bytesToAdd) const;
    // The engine's id, 0 without an engine.
    int32_t GetEngineID() const;
    // The first output stream whose definition has the type, or null.
    CAVOutputStream* FindOutputStream(int32_t streamType) const;
    // The encoder description of the video (audio) stream's definition, or null.
    CParamSet* GetVideoEncoderParamSet() const;
    CParamSet* GetAudioEncoderParamSet() const;
    // Hands the progress to the attached editor; nothing without one.
    void NotifyProgress(int32_t pass, double value);
    // Posts the editor's notification message with these parameters to its window: 0 when it
    // was posted; E_UNEXPECTED without an editor or when its window no longer takes messages.
    int32_t PostEditorMessage(uintptr_t wParam, intptr_t lParam);

    void SetEditor(IWriterEditor* editor) { m_pEditor = editor; }
    IWriterEditor* GetEditor() const { return m_pEditor; }
    // Appends a stream; the writer owns it. Null keeps a place for an unhandled definition.
    CAVOutputStream* AddOutputStream(std::unique_ptr<CAVOutputStream> stream);
    CAVOutputStream* GetOutputStream(int32_t index) const;
    const std::vector<std::unique_ptr<CAVOutputStream>>& GetOutputStreams() const { return m_OutputStreams; }

    CAVFormat* m_pFormat = nullptr;        // the destination format; the engine sets it
    CAVEngine* m_pEngine;
    int32_t m_bPull = 0;                   // 1: the writer pulls its samples (IPullSource)
    int64_t m_llSizeLimit = 0;             // bytes; 0: none (copied from the destination file)
    int64_t m_llExpectedDuration = 0;      // microseconds (copied from the destination file)
    int32_t m_iExternalPasses = 1;
    int32_t m_iInternalPasses = 1;
    platform::win::Handle m_hStopEvent;    // the muxer's stop event, or null
    CDestFile* m_pDestFile = nullptr;      // set by the writer's creator after CreateWriter

protected:
    std::vector<std::unique_ptr<CAVOutputStream>> m_OutputStreams;
    IWriterEditor* m_pEditor = nullptr;
};

// A writer that samples are pushed to, one at a time.
class CLegacyAVWriter : public CAVWriter {
public:
    using CAVWriter::CAVWriter;

    virtual int32_t Write(CAVOutputStream* stream, MediaSample* sample) = 0;
};

} // namespace bnx
