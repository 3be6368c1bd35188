#pragma once
// bnx::QuickTimeReader: a QuickTime-family file opened through the movie-toolbox layer, its
// tracks handed to the engine model as input streams (24-bit BGR video, 16-bit little-endian
// PCM sound, 3GPP timed text).
//
// Contract
// - Made by the QuickTime engine (ProbeFile, CreateReader) and deleted by it. Open (probing) or
//   OpenSource (reading; adds the text-over-video streams the source's stream list asks for)
//   once; results are engine result codes: -12 empty path, -1 no file record or file
//   type, -6 a type that is not accepted, a movie that does not open or no usable track.
// - Reads: -11 at the end of a stream, -1 for a sample the file does not hold whole (a file
//   cut short) or that cannot be decoded, -9 for a foreign stream, -12 for a failed seek. After its last sample a stream's next time is the movie's duration, so a
//   stream that ends early never holds the others back nor ends them.
// - One thread drives a reader at a time; the reader holds no lock.
#include "engine/model/AVReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qtml {
struct MovieRecord;
}

namespace bnx {

class QuickTimeEngine;
class QuickTimeStreamIn;
class CSrcFile;

// The movie holder shared with the writers.
class QuickTimeArchive {
public:
    QuickTimeArchive();
    virtual ~QuickTimeArchive();
    QuickTimeArchive(const QuickTimeArchive&) = delete;
    QuickTimeArchive& operator=(const QuickTimeArchive&) = delete;

    // Closes the movie file when open, disposes the movie when present.
    virtual void Close();

    uint32_t GetFileType() const { return m_uFileType; }
    qtml::MovieRecord* GetMovie() const { return m_pMovie; }

protected:
    qtml::MovieRecord* m_pMovie = nullptr;
    int16_t m_sRefNum = 0;
    std::string m_szArchivePath;
    uint32_t m_uFileType;
};

class QuickTimeReader : public QuickTimeArchive, public CAVReader {
public:
    explicit QuickTimeReader(QuickTimeEngine* engine);
    ~QuickTimeReader() override;

    void Close() override;
    int32_t Open(const std::string& path);
    int32_t OpenSource(CSrcFile* file);

    // The playing length: the movie's duration, or later where a stream played as stored (its
    // edits ignored) ends after it.
    int64_t GetDuration() const override;
    // The duration the movie states.
    int64_t GetMovieDuration() const;
    int32_t BeginReading() override { return m_pMovie ? RC_OK_VALUE : -1; }
    int32_t ReadNextSample(CAVInputStream*& stream, MediaSample* extra, MediaSample* sample) override;
    int32_t ReadStreamSample(CAVInputStream* stream, MediaSample* sample) override;
    int32_t Seek(int64_t position) override;
    void ReleaseSample(CAVInputStream*) override {}
    int32_t EndReading() override { return 0; }

    // Enables the listed tracks (indexes from 0) alone and adds a stream that renders the movie
    // with them: the last listed video track with the enabled text drawn over it.
    bool AddVideoTextStream(const std::vector<uint32_t>& trackIndexes);

    QuickTimeEngine* GetQTEngine() const { return m_pQTEngine; }

private:
    static constexpr int32_t RC_OK_VALUE = 0;
    bool CreateStreams();
    QuickTimeStreamIn* StreamOf(CAVInputStream* stream) const;
    static int32_t ReadResult(QuickTimeStreamIn& stream, MediaSample* sample);

    QuickTimeEngine* m_pQTEngine;
    std::vector<std::unique_ptr<QuickTimeStreamIn>> m_Owned;
    int64_t m_llPlayEnd = 0;
};

} // namespace bnx
