#pragma once
// Readers: an opened source (CAVInputFile) with input streams (CAVInputStream) that delivers
// samples (CAVReader).
//
// Contract
// - A reader is made by its engine's CreateReader and destroyed through the same engine's
//   DestroyReader. Life: BeginReading -> samples (ReadNextSample / ReadStreamSample, each
//   followed by ReleaseSample of its stream once the sample was handed on or skipped; Seek;
//   SkipToKeyFrame) -> EndReading.
// - The stream array holds pointers the concrete reader manages; the base never deletes
//   them. Each input stream points at the CSrcStream that describes it (not owned).
// - One thread drives a reader at a time (the generic source's reader thread or the graph's
//   streaming threads); each engine serialises its own state. The base holds no lock. The
//   hosted and read-failed flags are written by the thread that hosts the reader and may be
//   read from any thread.
// - Results are engine result codes (EngineDefs.h): 0 or more success, RC_END_OF_FILE (-11) at
//   the end or on a failed read. Nothing throws: GetStream with an index out of range answers
//   null.
#include "engine/model/MediaSample.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bnx {

class CAVEngine;
class CAVFormat;
class CSrcStream;

class CAVInputStream {
public:
    explicit CAVInputStream(CSrcStream* srcStream = nullptr) : m_pSrcStream(srcStream) {}
    virtual ~CAVInputStream() = default;
    CAVInputStream(const CAVInputStream&) = delete;
    CAVInputStream& operator=(const CAVInputStream&) = delete;

    // The describing stream's type, or -1 without one.
    int32_t GetStreamType() const;
    // Both sample times back to 0 (a new host, after a seek).
    void ResetReadingState() { m_llCurSampleTime = m_llNextSampleTime = 0; }

    CSrcStream* m_pSrcStream;          // the describing source stream; not owned
    int64_t m_llCurSampleTime = 0;     // start of the last sample read (microseconds)
    int64_t m_llNextSampleTime = 0;    // its end: where reading of this stream continues
};

class CAVInputFile {
public:
    explicit CAVInputFile(CAVEngine* engine) : m_pEngine(engine) {}
    virtual ~CAVInputFile() = default;
    CAVInputFile(const CAVInputFile&) = delete;
    CAVInputFile& operator=(const CAVInputFile&) = delete;

    virtual int32_t GetStreamCount() const = 0;
    // The stream at `index`, or null when there is none.
    virtual CAVInputStream* GetStream(int32_t index) const = 0;
    // Microseconds; DURATION_NOT_SET (INT64_MIN) when unknown.
    virtual int64_t GetDuration() const = 0;
    virtual int64_t Reserved4() const { return 0; }
    // Bits per second; 0 when unknown.
    virtual int32_t GetBitRate() const { return 0; }

    CAVFormat* m_pFormat = nullptr;    // the engine input format of the source; null until opened
    std::string m_szPath;              // the source path
    CAVEngine* m_pEngine;              // the engine that made the reader
    std::atomic<int32_t> m_bHosted{0};       // a generic source filter has taken the reader
    std::atomic<int32_t> m_bReadFailed{0};   // a read failed while hosted
};

class CAVReader : public CAVInputFile {
public:
    explicit CAVReader(CAVEngine* engine) : CAVInputFile(engine) {}

    int32_t GetStreamCount() const override { return static_cast<int32_t>(m_Streams.size()); }
    CAVInputStream* GetStream(int32_t index) const override;

    // Negative: the source cannot be read. Base: 0.
    virtual int32_t BeginReading() { return 0; }
    // The next sample of the stream whose next sample is earliest: `stream` receives that
    // stream, `sample` the sample. `extra` is a second record that engines keeping audio and
    // video records apart fill for audio; it may be null.
    virtual int32_t ReadNextSample(CAVInputStream*& stream, MediaSample* extra, MediaSample* sample) = 0;
    // The next sample of one stream. Base: RC_NOT_AVAILABLE (-7).
    virtual int32_t ReadStreamSample(CAVInputStream* stream, MediaSample* sample);
    // Reads on until the next key frame of `videoStream` and leaves that sample in `sample`
    // (not released: it is the caller's). Every other sample read on the way is released.
    // Returns the last read result: 0 or more with a key frame, else the failure (-11 at the
    // end).
    virtual int32_t SkipToKeyFrame(CAVInputStream* videoStream, MediaSample* extra, MediaSample* sample);
    // Position in microseconds.
    virtual int32_t Seek(int64_t position) = 0;
    // The sample last read from `stream` has been handed on or skipped.
    virtual void ReleaseSample(CAVInputStream* stream) = 0;
    virtual int32_t EndReading() { return 0; }

    // Appends a stream; the concrete reader keeps managing it.
    void AddStream(CAVInputStream* stream) { m_Streams.push_back(stream); }
    const std::vector<CAVInputStream*>& GetStreams() const { return m_Streams; }

protected:
    std::vector<CAVInputStream*> m_Streams;
};

} // namespace bnx
